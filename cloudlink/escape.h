// Text from outside printed inside one of the library's result lines.
#pragma once

#include <string>
#include <string_view>

namespace cloudlink {

// `text` with its control bytes in backslash forms, so that it cannot end
// the line it stands in or forge another: "\n", "\r", "\t", "\\" for the
// backslash itself and "\xNN" (two lower-case hexadecimal digits) for every
// other byte below 0x20 and 0x7F. Other bytes, UTF-8 included, stay.
std::string escape_for_line(std::string_view text);

}  // namespace cloudlink
