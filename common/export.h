// The one export macro: everything else in the libraries is hidden.
#pragma once
#define LINK_EXPORT __attribute__((visibility("default")))
