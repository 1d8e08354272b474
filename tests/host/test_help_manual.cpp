// gateway-host --help, its manual page and docs/gateway-host.md tell the
// same options: the options the usage text lists are the entries of the
// page's OPTIONS section, the options the page names at the start of a
// line anywhere, and the rows of the document's options table.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "process.h"

namespace {

using testing_support::read_file;

// Through the fixtures' runner, so that a cross build's program runs under
// its emulator.
std::string help_output() {
  testing_support::TempDir dir;
  const std::string log = dir.file("help.txt");
  try {
    testing_support::run_program({GATEWAY_HOST_PATH, "--help"}, log);
  } catch (const std::exception &e) {
    ADD_FAILURE() << "gateway-host --help did not exit with 0: " << e.what();
    return "";
  }
  return read_file(log);
}

// Group 1 of `pattern` on every line of `text` that matches it, with the
// page's escaped hyphens (\-) plain.
std::set<std::string> options_on_lines(const std::string &text, const std::regex &pattern) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::smatch match;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, match, pattern)) out.insert(std::regex_replace(match[1].str(), std::regex(R"(\\)"), ""));
  return out;
}

// The page's OPTIONS section: the lines after ".SH OPTIONS" up to the next
// section, each entry a .TP followed by the option in bold.
std::string options_section(const std::string &page) {
  const std::size_t start = page.find("\n.SH OPTIONS\n");
  EXPECT_NE(start, std::string::npos);
  if (start == std::string::npos) return "";
  const std::size_t end = page.find("\n.SH ", start + 1);
  return page.substr(start, end - start);
}

TEST(HelpAndManual, NameTheSameOptions) {
  const std::set<std::string> help = options_on_lines(help_output(), std::regex("^  (--[a-z-]+)"));
  ASSERT_FALSE(help.empty());
  const std::string page = read_file(LINKS_SOURCE_DIR "/docs/gateway-host.1.in");
  // An entry: ".TP" and then the option's line.
  const std::set<std::string> entries =
      options_on_lines(std::regex_replace(options_section(page), std::regex("\\.TP\n"), ".TP "),
                       std::regex(R"(^\.TP \.BI? (\\-\\-[a-z\\-]+))"));
  EXPECT_EQ(entries, help);
  const std::set<std::string> named = options_on_lines(page, std::regex(R"(^\.BI? *(\\-\\-[a-z\\-]*))"));
  EXPECT_EQ(named, help);
  const std::set<std::string> rows =
      options_on_lines(read_file(LINKS_SOURCE_DIR "/docs/gateway-host.md"), std::regex("^\\| `(--[a-z-]+)"));
  EXPECT_EQ(rows, help);
}

}  // namespace
