// The libraries' interface with the host: exactly the names below are
// exported, and only the standard runtime is linked. The names are written
// here rather than read from the export lists the build uses, so that a
// wrong or extra name in a list fails the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// The tools of the libraries' target (the cross binutils in a cross build).
std::string nm_dynamic(const std::string &path) { return std::string(LINKS_NM " -D --defined-only ") + path; }
std::string readelf_command(const std::string &options, const std::string &path) {
  return std::string(LINKS_READELF " ") + options + " " + path;
}

// e_machine of an ELF file (offset 18; the libraries' targets are all
// little-endian), 0 when it cannot be read.
std::uint16_t elf_machine(const std::string &path) {
  std::ifstream elf(path, std::ios::binary);
  unsigned char header[20] = {};
  if (!elf.read(reinterpret_cast<char *>(header), sizeof header)) return 0;
  return header[18] | header[19] << 8;
}

// The dynamic relocations that bind a word to a symbol by name, on the
// library's own machine: a GOT entry of code that reads the object, or a
// pointer to it in data. Either is resolved through the dynamic symbol
// table, so a definition loaded first wins.
std::set<std::string> symbol_relocations(const std::string &path) {
  const std::uint16_t machine = elf_machine(path);
  switch (machine) {
    case 62: return {"R_X86_64_GLOB_DAT", "R_X86_64_64"};
    case 183: return {"R_AARCH64_GLOB_DAT", "R_AARCH64_ABS64"};
  }
  ADD_FAILURE() << path << ": no relocation types known for ELF machine " << machine;
  return {};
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
  std::set<std::string> exports;
};

void PrintTo(const Library &lib, std::ostream *out) { *out << lib.name; }

// C++ names carry their argument types: mycallback(void *, size_t, size_t,
// void *), URLEncode(const char *, int, char *, int), send_http(const char *,
// char *, char *, char *, int, int), get_digest(mqttsinfo *, std::string &).
const std::set<std::string> kCloudlink{
    "my_connect_callback", "my_message_callback", "my_subscribe_callback", "my_log_callback",
    "my_disconnect_callback", "my_publish_callback", "mosq", "ud",
    "register_collback", "subscribe", "unsubscribe", "data_publish", "setwill", "clearwill",
    "disconnect_server", "start_client", "getserver_info", "getdevice_fileinfo", "upload_file",
    "_Z10get_digestP9mqttsinfoRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
    "_Z9send_httpPKcPcS1_S1_ii", "_Z9URLEncodePKciPci", "_Z10mycallbackPvmmS_",
};

const std::set<std::string> kLocallink{
    "my_connect_callback_local", "my_message_callback_local", "my_subscribe_callback_local",
    "my_log_callback_local", "my_disconnect_callback_local", "my_publish_callback_local",
    "mosq_local", "links_local_gate", "ud_local",
    "register_collback_local", "start_client_local", "data_publish_local", "subscribe_local",
    "unsubscribe_local", "disconnect_local",
};

// The connect, message, subscribe and log slots, the client handle and its
// gate share the local link's names on purpose; the publish slot and the
// record do not.
const std::set<std::string> kUartlink{
    "my_connect_callback_local", "my_message_callback_local", "my_subscribe_callback_local",
    "my_log_callback_local", "my_publish_callback_uart", "mosq_local", "links_local_gate", "ud_uart",
    "register_collback_uart", "start_client_uart", "publishFromUart", "subscribe_uart",
    "unsubscribe_uart", "disconnect_uart",
};

class Exports : public ::testing::TestWithParam<Library> {};

TEST_P(Exports, DynamicSymbolsAreExactlyTheInterface) {
  const Library lib = GetParam();
  ASSERT_STRNE(lib.path, "") << lib.name << " is not built";
  std::istringstream nm(run(nm_dynamic(lib.path) + " | awk '{print $3}'"));
  EXPECT_EQ(lines(nm), lib.exports);
}

// A cross build that picked up a native compiler or native libraries would
// still pass the other checks.
TEST_P(Exports, BuiltForTheTargetMachine) {
  const Library lib = GetParam();
  EXPECT_EQ(elf_machine(lib.path), LINKS_TARGET_ELF_MACHINE) << lib.path;
  EXPECT_EQ(elf_machine("/proc/self/exe"), LINKS_TARGET_ELF_MACHINE) << "the test program itself";
}

TEST_P(Exports, LinksOnlyTheStandardRuntime) {
  const Library lib = GetParam();
  std::istringstream readelf(run(readelf_command("-d", lib.path) +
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
  const std::string relocs = run(readelf_command("-rW", lib.path));
  const std::set<std::string> by_symbol = symbol_relocations(lib.path);
  std::istringstream nm(
      run(nm_dynamic(lib.path) + " | awk '$2 == \"B\" || $2 == \"D\" {print $3}'"));
  std::set<std::string> referenced;
  std::istringstream rel(relocs);
  for (std::string line; std::getline(rel, line);) {
    std::istringstream fields(line);
    std::string offset, info, type, value, symbol;
    if (fields >> offset >> info >> type >> value >> symbol && by_symbol.count(type)) referenced.insert(symbol);
  }
  for (const std::string &object : lines(nm))
    EXPECT_TRUE(referenced.count(object))
        << object << " has no dynamic relocation";
}

std::vector<Library> built() {
  std::vector<Library> libs{{"cloudlink", CLOUDLINK_PATH, kCloudlink}};
  if (*LOCALLINK_PATH) libs.push_back({"locallink", LOCALLINK_PATH, kLocallink});
  if (*UARTLINK_PATH) libs.push_back({"uartlink", UARTLINK_PATH, kUartlink});
  return libs;
}

INSTANTIATE_TEST_SUITE_P(Libraries, Exports, ::testing::ValuesIn(built()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
