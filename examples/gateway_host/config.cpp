/*
 * Turns a configuration file into key and value lines, and compares two sets of options to decide
 * what a reload may change while the host runs. The reader collects the whole file under a size
 * cap before the splitter checks it line by line, stopping at the first error. The reload planner
 * works on the options' given texts rather than on parsed fields, and builds the options to run
 * with from a merged map. No state is kept between calls.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace host {

namespace {

// A configuration file is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMostConfigBytes = 1 << 20;

// Also strips a carriage return, so a file with CRLF line ends reads the same.
std::string trimmed(const std::string &text) {
  const char *blanks = " \t\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The text of `name` in `given`; "" when it is not there.
std::string text_of(const std::map<std::string, std::string> &given, const std::string &name) {
  auto found = given.find(name);
  return found == given.end() ? std::string() : found->second;
}

}  // namespace

// Entries are appended as they are found, so after a failure `lines` still holds those before the
// bad line.
bool split_config(const std::string &text, const std::string &file, std::vector<ConfigLine> &lines,
                  std::string &error) {
  std::map<std::string, int> seen;
  std::size_t begin = 0;
  for (int number = 1; begin < text.size(); ++number) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(begin, end - begin));
    // Steps past the newline; a final newline therefore adds no empty last line, and a last line
    // without one is still read.
    begin = end + 1;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    // Comes before the comment test, so a NUL byte inside a comment is refused too.
    if (line.find('\0') != std::string::npos) {
      error = where + "the line holds a NUL byte";
      return false;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      error = where + "no '=' in the line (write key = value)";
      return false;
    }
    // Only the first '=' separates: "body = a=b" gives the key "body" and the value "a=b".
    ConfigLine entry{number, trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1))};
    if (entry.key.empty()) {
      error = where + "no option name before '='";
      return false;
    }
    // When the key is already there, emplace leaves the map alone and `at` points to the first
    // setting, whose line number goes into the error.
    auto [at, added] = seen.emplace(entry.key, number);
    if (!added) {
      error = where + "'" + entry.key + "' is set on line " + std::to_string(at->second) + " already";
      return false;
    }
    lines.push_back(std::move(entry));
  }
  return true;
}

bool read_config(const std::string &path, std::vector<ConfigLine> &lines, std::string &error) {
  // Non-blocking: a FIFO in the file's place must not hang the start.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) error = "the configuration file " + path + " is not a regular file";
  char chunk[4096];
  while (ok) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (text.size() + static_cast<std::size_t>(n) > kMostConfigBytes) {
      error = "the configuration file " + path + " is larger than 1 MiB";
      ok = false;
    } else {
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return ok && split_config(text, path, lines, error);
}

ReloadPlan plan_reload(const Options &running, const Options &next, unsigned running_links) {
  ReloadPlan plan;
  // Starts from the new texts; the loop below puts the running text back for each option that has
  // to wait.
  std::map<std::string, std::string> merged = next.given;
  std::set<std::string> names;
  for (const auto &entry : running.given) names.insert(entry.first);
  for (const auto &entry : next.given) names.insert(entry.first);
  for (const std::string &name : names) {
    const auto before = running.given.find(name), after = next.given.find(name);
    const bool in_before = before != running.given.end(), in_after = after != next.given.end();
    // Unchanged means absent from both or present in both with equal text.
    if (in_before == in_after && (!in_before || before->second == after->second)) continue;
    const unsigned scope = scope_of(name);
    // An unset option and an empty one count alike: going from unset to "x" turns a link on and is
    // kept back, while "x" to "y" is not held by this test.
    const bool turns_link = (scope & kRunsLink) && text_of(running.given, name).empty() != text_of(next.given, name).empty();
    // The UART link reconnects by itself and never ends, so it cannot be
    // started again with other settings.
    const bool uart_reads = (scope & kUartLink) && (running_links & kUartLink);
    if ((scope & kAtStart) || turns_link || uart_reads) {
      plan.kept.push_back(name);
      if (in_before)
        merged[name] = before->second;
      else
        merged.erase(name);
    } else {
      // The mask limits this to links that run now, so a changed option of a stopped link is
      // applied without a restart.
      plan.restart |= scope & running_links & (kCloudLink | kLocalLink);
    }
  }
  plan.applied = from_given(merged);
  // These two come straight from `next`, since the merged map is the only other source of
  // `applied`.
  plan.applied.config_file = next.config_file;
  plan.applied.command_line = next.command_line;
  return plan;
}

}  // namespace host
