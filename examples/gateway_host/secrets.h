// The cloud link's secrets from files rather than the environment or the
// command line, where other users of the machine may see them.
//
// Each secret comes from, first, its --*-file option; then the systemd
// credential of its name in $CREDENTIALS_DIRECTORY (LoadCredential=);
// then the environment as before. gateway-host puts what it read into the
// setting the library reads, before any thread starts, so the libraries
// take it as they always have. A secret is never printed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "options.h"

namespace host {

// Why a plain secret file with `status` may not be read by a process of
// `euid`; empty when it may. Group and others must have no access, and the
// file must belong to that user or to root.
std::string secret_file_problem(const struct stat &status, uid_t euid);
// The secret in a file's `text`: one trailing newline (LF or CR LF) taken
// off. False with the reason when nothing is left or it holds a NUL byte.
bool secret_text(std::string &text, std::string &problem);

// Reads every secret that a file or a credential gives and sets its
// setting; false with one line in `error` (naming the file, never its
// content) when one cannot be used.
bool load_secrets(const Options &options, std::string &error);

}  // namespace host
