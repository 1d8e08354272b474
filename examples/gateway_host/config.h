// gateway-host's configuration file and what a reload of it changes.
//
// The file holds one `key = value` a line, the keys being the long names
// of the command line's options; blank lines and lines whose first
// character (after blanks) is '#' are skipped. A '#' elsewhere is part of
// the value, which may be a URL or a JSON body. The options table
// (options.cpp) takes each line as it takes the command line's options.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace host {

struct ConfigLine {
  int number;  // from 1
  std::string key;
  std::string value;
};

// The lines of `text`, the file named `file`; false with "FILE:N: reason"
// in `error` for a line without '=' or name, a key set twice or a NUL
// byte. The reason never quotes the line, which may be a pasted secret.
bool split_config(const std::string &text, const std::string &file, std::vector<ConfigLine> &lines,
                  std::string &error);
// Reads and splits the file at `path`; false with one line in `error`.
bool read_config(const std::string &path, std::vector<ConfigLine> &lines, std::string &error);

// What a reload does, from the running options to those read anew.
struct ReloadPlan {
  // The options to run with: those read anew, but with the running value
  // of each option in `kept`.
  Options applied;
  // The links (kCloudLink, kLocalLink) that are ended and started again.
  unsigned restart = 0;
  // The options that changed but take effect at the next start only.
  std::vector<std::string> kept;
};
// `running_links`: the Scope bits of the links that run.
ReloadPlan plan_reload(const Options &running, const Options &next, unsigned running_links);

}  // namespace host
