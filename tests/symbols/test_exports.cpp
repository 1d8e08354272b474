// The libraries' interface with the host: exactly the checked-in symbols
// are exported, and only the standard runtime is linked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string run(const std::string &command) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  return output;
}

std::set<std::string> lines(std::istream &in) {
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.insert(line);
  return out;
}

struct Library {
  const char *name;
  const char *path;
};

class Exports : public ::testing::TestWithParam<Library> {};

TEST_P(Exports, DynamicSymbolsMatchTheCheckedInList) {
  const Library lib = GetParam();
  ASSERT_STRNE(lib.path, "") << lib.name << " is not built";
  std::istringstream nm(run(std::string("nm -D --defined-only ") + lib.path + " | awk '{print $3}'"));
  std::ifstream expected(std::string(LINKS_SOURCE_DIR "/tests/symbols/") + lib.name + ".txt");
  ASSERT_TRUE(expected) << "no checked-in list for " << lib.name;
  EXPECT_EQ(lines(nm), lines(expected));
}

TEST_P(Exports, LinksOnlyTheStandardRuntime) {
  const Library lib = GetParam();
  std::istringstream readelf(run(std::string("readelf -d ") + lib.path +
                                 " | sed -n 's/.*Shared library: \\[\\(.*\\)\\]/\\1/p'"));
  const std::set<std::string> allowed{"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6"};
  // Sanitizer builds add their own runtimes, and nothing else.
  auto sanitizer_runtime = [](const std::string &name) {
    for (const char *prefix : {"libasan.so.", "libubsan.so.", "libtsan.so."})
      if (name.rfind(prefix, 0) == 0) return true;
    return false;
  };
  for (const std::string &needed : lines(readelf))
    EXPECT_TRUE(allowed.count(needed) || (LINKS_SANITIZED && sanitizer_runtime(needed))) << needed;
}

// The exported objects are reached through the dynamic symbol table, so a
// library loaded first can interpose them.
TEST_P(Exports, ExportedObjectsArePreemptible) {
  const Library lib = GetParam();
  const std::string relocs = run(std::string("readelf -rW ") + lib.path);
  std::istringstream nm(
      run(std::string("nm -D --defined-only ") + lib.path + " | awk '$2 == \"B\" || $2 == \"D\" {print $3}'"));
  std::set<std::string> referenced;
  std::istringstream rel(relocs);
  for (std::string line; std::getline(rel, line);) {
    std::istringstream fields(line);
    std::string offset, info, type, value, symbol;
    if (fields >> offset >> info >> type >> value >> symbol && type == "R_X86_64_GLOB_DAT") referenced.insert(symbol);
  }
  for (const std::string &object : lines(nm))
    EXPECT_TRUE(referenced.count(object))
        << object << " has no dynamic relocation";
}

std::vector<Library> built() {
  std::vector<Library> libs{{"cloudlink", CLOUDLINK_PATH}};
  if (*LOCALLINK_PATH) libs.push_back({"locallink", LOCALLINK_PATH});
  if (*UARTLINK_PATH) libs.push_back({"uartlink", UARTLINK_PATH});
  return libs;
}

INSTANTIATE_TEST_SUITE_P(Libraries, Exports, ::testing::ValuesIn(built()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
