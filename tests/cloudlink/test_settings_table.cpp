// The settings tables against the documents an operator reads: README.md's
// settings table and the manual page's ENVIRONMENT section name exactly the
// tables' rows, so a setting added to the code and not to the documents (or
// the other way round) fails here. And the forms' checks at their bounds.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "settings.h"
#include "process.h"
#include "settings_env.h"

namespace {

using testing_support::read_file;

// The lines of `text` from the one equal to `heading` up to the next line
// that starts with `next` (the end of the section).
std::string section(const std::string &text, const std::string &heading, const std::string &next) {
  std::istringstream in(text);
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (inside && line.rfind(next, 0) == 0) break;
    if (inside) out += line + "\n";
    if (line == heading) inside = true;
  }
  EXPECT_TRUE(inside) << "no " << heading;
  return out;
}

// The first match of `pattern`'s group 1 on each line that has one, in order.
std::vector<std::string> names_on_lines(const std::string &text, const std::regex &pattern) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  std::smatch match;
  while (std::getline(in, line))
    if (std::regex_search(line, match, pattern)) out.push_back(match[1]);
  return out;
}

std::set<std::string> table_names() {
  std::set<std::string> names;
  for (const links::Setting *row : testing_support::all_settings()) names.insert(row->name);
  return names;
}

std::vector<std::string> readme_rows() {
  const std::string settings = section(read_file(LINKS_SOURCE_DIR "/README.md"), "## Settings", "## ");
  return names_on_lines(settings, std::regex("^\\| `([A-Z_]+)` \\|"));
}

TEST(SettingsTable, ReadmeListsExactlyItsRows) {
  const std::vector<std::string> rows = readme_rows();
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), table_names());
  EXPECT_EQ(rows.size(), table_names().size()) << "a setting listed twice";
}

TEST(SettingsTable, ManualPageListsExactlyItsRows) {
  const std::string environment =
      section(read_file(LINKS_SOURCE_DIR "/docs/gateway-host.1.in"), ".SH ENVIRONMENT", ".SH ");
  const std::vector<std::string> entries = names_on_lines(environment, std::regex("^\\.B ([A-Z_]+)$"));
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), table_names());
  EXPECT_EQ(entries.size(), table_names().size()) << "a setting listed twice";
}

// README says that the first three of its rows go into request lines.
TEST(SettingsTable, ReadmeListsTheRequestLineSettingsFirst) {
  const std::vector<std::string> rows = readme_rows();
  std::set<std::string> line_settings;
  for (const links::Setting *row : testing_support::all_settings())
    if (row->request_line) line_settings.insert(row->name);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.begin() + 3), line_settings);
}

// Every row says who reads it, what unset means or why unset is refused,
// and how a value out of its form is refused.
TEST(SettingsTable, EveryRowIsComplete) {
  for (const links::Setting *row : testing_support::all_settings()) {
    SCOPED_TRACE(row->name);
    EXPECT_NE(row->readers[0], nullptr);
    EXPECT_TRUE(row->fallback || row->refusal) << "unset must mean something or be refused";
    EXPECT_TRUE(!row->check || row->refusal) << "a form without a refusal";
    EXPECT_NE(row->form, nullptr);
  }
}

struct FormCase {
  const links::Setting *row;
  const char *value;
  bool accepted;
};

void PrintTo(const FormCase &c, std::ostream *os) { *os << c.row->name << "=" << c.value; }

class SettingForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(SettingForms, AcceptOnlyTheirForm) {
  EXPECT_EQ(links::in_form(*GetParam().row, GetParam().value), GetParam().accepted);
}

const std::string k64Hex(64, 'a'), k65Hex(65, 'F'), k127(127, 'x'), k128(128, 'x');

INSTANTIATE_TEST_SUITE_P(
    Bounds, SettingForms,
    ::testing::Values(FormCase{&cloudlink::kPsk, "0123456789abcdefABCDEF", true},
                      FormCase{&cloudlink::kPsk, k64Hex.c_str(), true},
                      FormCase{&cloudlink::kPsk, k65Hex.c_str(), false},
                      FormCase{&cloudlink::kPsk, "12g4", false},
                      FormCase{&cloudlink::kPskIdentity, k127.c_str(), true},
                      FormCase{&cloudlink::kPskIdentity, k128.c_str(), false},
                      FormCase{&cloudlink::kUploadToken, "908172", true},
                      FormCase{&cloudlink::kUploadToken, "90817", false},
                      FormCase{&cloudlink::kUploadToken, "9081723", false},
                      FormCase{&cloudlink::kUploadToken, "90817a", false},
                      FormCase{&cloudlink::kUploadStall, "1", true},
                      FormCase{&cloudlink::kUploadStall, "999999", true},
                      FormCase{&cloudlink::kUploadStall, "000060", true},
                      FormCase{&cloudlink::kUploadStall, "0", false},
                      FormCase{&cloudlink::kUploadStall, "000000", false},
                      FormCase{&cloudlink::kUploadStall, "1000000", false},
                      FormCase{&cloudlink::kUploadStall, "+5", false},
                      FormCase{&cloudlink::kNodelay, "1", true},
                      FormCase{&cloudlink::kNodelay, "0", true},
                      FormCase{&links::kLocalNodelay, "01", false},
                      FormCase{&links::kLocalNodelay, "yes", false},
                      FormCase{&cloudlink::kCaFile, "/any path\n", true}));

// The fixture: every row unset inside, and as before after.
TEST(CleanSettings, UnsetsEveryRowAndRestoresIt) {
  testing_support::ScopedSetting psk(cloudlink::kPsk, std::string("abc123"));
  testing_support::ScopedSetting nodelay(links::kLocalNodelay, std::string("0"));
  testing_support::ScopedSetting no_token(cloudlink::kUploadToken, std::nullopt);
  {
    testing_support::CleanSettings clean;
    for (const links::Setting *row : testing_support::all_settings()) EXPECT_EQ(std::getenv(row->name), nullptr);
    testing_support::ScopedSetting token(cloudlink::kUploadToken, std::string("908172"));
    EXPECT_STREQ(std::getenv("CLOUDLINK_UPLOAD_TOKEN"), "908172");
  }
  EXPECT_STREQ(std::getenv("CLOUDLINK_PSK"), "abc123");
  EXPECT_STREQ(std::getenv("LOCALLINK_TCP_NODELAY"), "0");
  EXPECT_EQ(std::getenv("CLOUDLINK_UPLOAD_TOKEN"), nullptr);
}

}  // namespace
