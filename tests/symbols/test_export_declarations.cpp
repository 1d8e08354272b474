// Every exported name is declared in its library's public header and named
// in the tables of docs/interface.md, and nothing is declared or documented
// as an export that the library does not export: the export list, the
// header and the reference can no longer drift apart. Reads the files of
// the source tree, and the dynamic symbols of the built libraries.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "findings.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;

// A file of the source tree; an empty text, after a failure naming it,
// when it is missing.
std::string source_file(const std::string &relative) {
  const fs::path path = fs::path(LINKS_SOURCE_DIR) / relative;
  if (!fs::is_regular_file(path)) {
    ADD_FAILURE() << relative << " is missing from " << LINKS_SOURCE_DIR;
    return {};
  }
  return testing_support::read_file(path.string());
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The identifier that ends just before `end` in `text`.
std::string identifier_before(const std::string &text, std::size_t end) {
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::size_t begin = end;
  while (begin > 0 && identifier_char(text[begin - 1])) --begin;
  return text.substr(begin, end - begin);
}

// True when `name` stands in `text` as a whole word.
bool names(const std::string &text, const std::string &name) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const bool starts = at == 0 || !identifier_char(text[at - 1]);
    const std::size_t end = at + name.size();
    if (starts && (end == text.size() || !identifier_char(text[end]))) return true;
  }
  return false;
}

// The names of an export list: one a line, # starts a comment line.
std::set<std::string> list_names(const std::string &list) {
  std::set<std::string> out;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.insert(line);
  return out;
}

// The name in the source of an exported symbol: a C++ name demangled and
// cut before its argument list, a C name as it is.
std::string source_name(const std::string &symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !demangled) return symbol;
  const std::string text = demangled.get();
  return text.substr(0, text.find('('));
}

bool mangled(const std::string &symbol) { return source_name(symbol) != symbol; }

// A declaration at namespace level of a header: a function, or an object
// declared `extern`; `marked` when it carries LINK_EXPORT, the mark that
// makes it an export.
struct Declaration {
  std::string name;
  bool c_linkage;
  bool object;
  bool marked;
};

// The header without comments and preprocessor lines.
std::string declarations_only(const std::string &header) {
  std::string out;
  std::istringstream in(header);
  for (std::string line; std::getline(in, line);) {
    const std::size_t text = line.find_first_not_of(" \t");
    if (text != std::string::npos && line[text] == '#') continue;
    out += line.substr(0, line.find("//")) + "\n";
  }
  for (std::size_t open = out.find("/*"); open != std::string::npos; open = out.find("/*", open)) {
    const std::size_t close = out.find("*/", open);
    out.erase(open, close == std::string::npos ? std::string::npos : close + 2 - open);
  }
  return out;
}

// A statement of the header as a declaration, or nullopt for the rest
// (types, aliases, constants, assertions).
std::optional<Declaration> declaration_of(std::string statement, bool c_linkage) {
  const std::size_t first = statement.find_first_not_of(" \t\n");
  if (first == std::string::npos) return std::nullopt;
  statement.erase(0, first);
  for (const char *not_a_declaration :
       {"using ", "typedef ", "struct ", "enum", "union ", "class ", "namespace ", "template", "static_assert",
        "constexpr ", "static "})
    if (statement.rfind(not_a_declaration, 0) == 0) return std::nullopt;
  // A declaration of its own in C linkage: extern "C" int f(...);
  if (statement.rfind("extern \"C\" ", 0) == 0) {
    statement.erase(0, 11);
    c_linkage = true;
  }
  const bool marked = statement.rfind("LINK_EXPORT ", 0) == 0;
  if (marked) statement.erase(0, 12);
  // An object; an array's bounds follow its name.
  if (statement.rfind("extern ", 0) == 0)
    return Declaration{identifier_before(statement, std::min(statement.find('['), statement.size())), c_linkage,
                       true, marked};
  const std::size_t paren = statement.find('(');
  if (paren == std::string::npos) return std::nullopt;
  return Declaration{identifier_before(statement, paren), c_linkage, false, marked};
}

// The declarations at namespace level of a public header, each with the
// linkage of the block it stands in.
std::vector<Declaration> declarations(const std::string &header) {
  const std::string text = declarations_only(header);
  std::vector<Declaration> out;
  std::string statement;
  int depth = 0;            // braces of definitions (types), not of extern "C"
  bool in_c_block = false;  // inside extern "C" { ... }
  for (char c : text) {
    if (c == '{' && depth == 0 && !in_c_block && statement.find("extern \"C\"") != std::string::npos) {
      in_c_block = true;
      statement.clear();
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (c == '}') {
      in_c_block = false;
      statement.clear();
    } else if (c == ';' && depth == 0) {
      if (auto declared = declaration_of(statement, in_c_block)) out.push_back(*declared);
      statement.clear();
    } else if (depth == 0) {
      statement += c;
    }
  }
  return out;
}

// An export as docs/interface.md names it in the section of its library:
// a function in the table (marked "(C++ name)" when it is exported under
// its C++ name), or an object of the "Exported objects:" sentence.
struct Documented {
  std::string name;
  bool cpp_name;
  bool object;
};

// The text of the section "### <file>" up to the next heading.
std::string section(const std::string &doc, const std::string &file) {
  const std::string heading = "\n### " + file + "\n";
  const std::size_t at = doc.find(heading);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + heading.size();
  const std::size_t end = std::min(doc.find("\n## ", begin), doc.find("\n### ", begin));
  return doc.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Where the sentence that starts at `from` ends: its first full stop
// followed by a blank (a name such as `liblocallink.so` goes on).
std::size_t sentence_end(const std::string &text, std::size_t from) {
  for (std::size_t stop = text.find('.', from); stop != std::string::npos; stop = text.find('.', stop + 1))
    if (stop + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[stop + 1]))) return stop;
  return text.size();
}

// The names in backticks in `text`.
std::vector<std::string> code_spans(const std::string &text) {
  std::vector<std::string> out;
  for (std::size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    out.push_back(text.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return out;
}

std::vector<Documented> documented(const std::string &doc, const std::string &file) {
  const std::string text = section(doc, file);
  std::vector<Documented> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    const std::string first_cell = line.substr(1, line.find('|', 1) - 1);
    const std::vector<std::string> spans = code_spans(first_cell);
    if (!spans.empty()) out.push_back({spans.front(), first_cell.find("(C++ name)") != std::string::npos, false});
  }
  const std::size_t objects = text.find("Exported objects:");
  if (objects != std::string::npos)
    for (const std::string &name : code_spans(text.substr(objects, sentence_end(text, objects) - objects)))
      out.push_back({name, false, true});
  return out;
}

// Exported for the libraries' own use, not for the host: the public header
// and the reference name them, and no header declares them (their type is
// private to the libraries).
const std::set<std::string> kNamedOnly{"links_local_gate"};

struct Library {
  const char *name;
  const char *list_path;
  const char *header_path;
  const char *built;  // the shared library; empty when not built
};

void PrintTo(const Library &lib, std::ostream *out) { *out << lib.name; }

constexpr const char *kRecords = "include/gateway-links/records.h";
constexpr const char *kInterface = "docs/interface.md";

// What the check reads of one library.
struct Texts {
  std::string list;
  std::string header;
  std::string records;
  std::string interface;
  // The dynamic symbols with nm's type letter; none when not built.
  std::map<std::string, char> dynamic;
};

bool object_type(char nm_type) { return std::string("BbDdGgRrSsVu").find(nm_type) != std::string::npos; }

template <class T>
const T *find_named(const std::vector<T> &items, const std::string &name) {
  for (const T &item : items)
    if (item.name == name) return &item;
  return nullptr;
}

// One library's export list, declarations and documented exports.
struct Sides {
  const Library &lib;
  const Texts &texts;
  std::set<std::string> exports;
  std::vector<Declaration> declared;
  std::vector<Documented> docs;
  std::string so;     // libX.so
  std::string where;  // the headers, for messages
};

Sides sides_of(const Library &lib, const Texts &texts) {
  Sides sides{lib, texts, list_names(texts.list), declarations(texts.header), {}, std::string("lib") + lib.name + ".so",
              std::string(lib.header_path) + " or " + kRecords};
  // The records header is every library's: what it declared would be
  // exported by each.
  for (const Declaration &d : declarations(texts.records)) sides.declared.push_back(d);
  sides.docs = documented(texts.interface, sides.so);
  return sides;
}

const char *kind(bool object) { return object ? "an object" : "a function"; }

// The disagreements about one exported symbol.
void check_export(const Sides &s, const std::string &symbol, std::vector<std::string> &out) {
  const std::string name = source_name(symbol);
  const std::string shown = name == symbol ? symbol : name + " (" + symbol + ")";
  const std::string header = s.lib.header_path;
  if (!s.texts.dynamic.empty() && !s.texts.dynamic.count(symbol))
    out.push_back(s.so + ": " + shown + " is in " + s.lib.list_path + " but not exported");
  if (kNamedOnly.count(name)) {
    if (!names(s.texts.header, name)) out.push_back(header + ": " + shown + " is not named");
    if (!names(s.texts.interface, name)) out.push_back(std::string(kInterface) + ": " + shown + " is not named");
    return;
  }
  const Declaration *declaration = find_named(s.declared, name);
  if (!declaration)
    out.push_back(std::string(s.lib.list_path) + ": " + shown + " is not declared in " + s.where);
  else if (declaration->c_linkage == mangled(symbol))
    out.push_back(s.where + ": " + name + " is declared with " + (declaration->c_linkage ? "C" : "C++") +
                  " linkage but exported as " + symbol);
  // The definitions carry no mark: without the declaration's, the symbol
  // would be hidden, and the header would no longer show it as an export.
  if (declaration && !declaration->marked) out.push_back(s.where + ": " + name + " is declared without LINK_EXPORT");
  const Documented *doc = find_named(s.docs, name);
  if (!doc)
    out.push_back(std::string(kInterface) + ": " + shown + " of " + s.lib.list_path + " is not in the " + s.so +
                  " table or its exported objects");
  else if (doc->cpp_name != mangled(symbol))
    out.push_back(std::string(kInterface) + ": " + name + (doc->cpp_name ? " is marked" : " is not marked") +
                  " (C++ name) but exported as " + symbol);
  if (doc && declaration && doc->object != declaration->object)
    out.push_back(std::string(kInterface) + ": " + name + " is documented as " + kind(doc->object) + " but " +
                  header + " declares " + kind(declaration->object));
  const auto dynamic = s.texts.dynamic.find(symbol);
  if (declaration && dynamic != s.texts.dynamic.end() && object_type(dynamic->second) != declaration->object)
    out.push_back(s.so + ": " + shown + " is declared " + kind(declaration->object) + " but nm types it " +
                  dynamic->second);
}

// What the library, the headers or the reference have beyond the list.
void check_beyond_list(const Sides &s, std::vector<std::string> &out) {
  std::set<std::string> listed_names;
  for (const std::string &symbol : s.exports) listed_names.insert(source_name(symbol));
  for (const auto &entry : s.texts.dynamic)
    if (!s.exports.count(entry.first))
      out.push_back(s.so + ": " + entry.first + " is exported but not in " + s.lib.list_path);
  for (const Declaration &d : s.declared)
    if (!listed_names.count(d.name))
      out.push_back(s.where + ": " + d.name + " is declared but not in " + s.lib.list_path);
  for (const Documented &d : s.docs)
    if (!listed_names.count(d.name))
      out.push_back(std::string(kInterface) + ": " + d.name + " is documented as an export of " + s.so +
                    " but not in " + s.lib.list_path);
}

// Every disagreement between the export list, the header, the reference
// and the built library, one message each naming the file and the symbol.
std::vector<std::string> mismatches(const Library &lib, const Texts &texts) {
  const Sides sides = sides_of(lib, texts);
  std::vector<std::string> out;
  if (sides.docs.empty()) out.push_back(std::string(kInterface) + ": no section \"### " + sides.so + "\" with exports");
  for (const std::string &symbol : sides.exports) check_export(sides, symbol, out);
  check_beyond_list(sides, out);
  return out;
}

// The defined dynamic symbols of a built library and their nm types.
std::map<std::string, char> dynamic_symbols(const std::string &path) {
  std::map<std::string, char> out;
  if (path.empty()) return out;
  testing_support::TempDir dir;
  const std::string listing = dir.file("nm.txt");
  testing_support::run_program({LINKS_NM, "-D", "--defined-only", path}, listing);
  std::istringstream in(testing_support::read_file(listing));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string address, type, symbol;
    if (fields >> address >> type >> symbol) out[symbol] = type[0];
  }
  return out;
}

Texts source_texts(const Library &lib) {
  return {source_file(lib.list_path), source_file(lib.header_path), source_file(kRecords), source_file(kInterface),
          {}};
}

const std::vector<Library> kLibraries{
    {"cloudlink", "cloudlink/cloudlink.exports", "include/gateway-links/cloudlink.h", CLOUDLINK_PATH},
    {"locallink", "locallink/locallink.exports", "include/gateway-links/locallink.h", LOCALLINK_PATH},
    {"uartlink", "uartlink/uartlink.exports", "include/gateway-links/uartlink.h", UARTLINK_PATH},
};

class ExportDeclarations : public ::testing::TestWithParam<Library> {};

TEST_P(ExportDeclarations, ListHeaderReferenceAndLibraryAgree) {
  const Library lib = GetParam();
  Texts texts = source_texts(lib);
  texts.dynamic = dynamic_symbols(lib.built);
  const std::vector<std::string> found = mismatches(lib, texts);
  EXPECT_TRUE(found.empty()) << found.size() << " disagreement(s):" << listed(found);
}

INSTANTIATE_TEST_SUITE_P(Libraries, ExportDeclarations, ::testing::ValuesIn(kLibraries),
                         [](const auto &info) { return std::string(info.param.name); });

// One drift seeded into the real texts and the message that reports it.
struct Seed {
  const char *name;
  std::size_t library;  // index in kLibraries
  std::string Texts::*text;
  const char *from;
  const char *to;
  const char *reported;
};

void PrintTo(const Seed &seed, std::ostream *out) { *out << seed.name; }

const Seed kSeeds[] = {
    {"DeclarationRemoved", 0, &Texts::header, "LINK_EXPORT int unsubscribe(const char *topic);", "",
     "cloudlink/cloudlink.exports: unsubscribe is not declared in include/gateway-links/cloudlink.h"},
    {"DeclarationAdded", 1, &Texts::header, "LINK_EXPORT int subscribe_local(",
     "LINK_EXPORT int reconnect_local(void);\nLINK_EXPORT int subscribe_local(",
     "include/gateway-links/locallink.h or include/gateway-links/records.h: reconnect_local is declared but not in "
     "locallink/locallink.exports"},
    {"ObjectAddedToRecords", 2, &Texts::records, "struct mqttsinfo {", "extern int links_level;\nstruct mqttsinfo {",
     "include/gateway-links/records.h: links_level is declared but not in uartlink/uartlink.exports"},
    {"NameAddedToList", 2, &Texts::list, "publishFromUart\n", "publishFromUart\nreconnect_uart\n",
     "uartlink/uartlink.exports: reconnect_uart is not declared"},
    {"CppNameDeclaredInsideExternC", 0, &Texts::header, "LINK_EXPORT int URLEncode(",
     "extern \"C\" LINK_EXPORT int URLEncode(",
     "URLEncode is declared with C linkage but exported as _Z9URLEncodePKciPci"},
    {"TableRowRenamed", 0, &Texts::interface, "| `unsubscribe` |", "| `unsubscribe_server` |",
     "docs/interface.md: unsubscribe of cloudlink/cloudlink.exports is not in the libcloudlink.so table"},
    {"TableRowExtra", 0, &Texts::interface, "| `unsubscribe` |", "| `unsubscribe_server` |",
     "docs/interface.md: unsubscribe_server is documented as an export of libcloudlink.so"},
    {"CppNameUnmarked", 0, &Texts::interface, "| `get_digest` (C++ name) |", "| `get_digest` |",
     "docs/interface.md: get_digest is not marked (C++ name) but exported as _Z10get_digest"},
    {"ObjectMissingFromObjects", 1, &Texts::interface, "`mosq_local`,\n`ud_local`.", "`ud_local`.",
     "docs/interface.md: mosq_local of locallink/locallink.exports is not in the liblocallink.so table"},
    {"FunctionUnmarked", 0, &Texts::header, "LINK_EXPORT int unsubscribe(", "int unsubscribe(",
     "include/gateway-links/cloudlink.h or include/gateway-links/records.h: unsubscribe is declared without "
     "LINK_EXPORT"},
    {"ObjectUnmarked", 1, &Texts::header, "LINK_EXPORT extern struct userdata ud_local;",
     "extern struct userdata ud_local;",
     "include/gateway-links/locallink.h or include/gateway-links/records.h: ud_local is declared without "
     "LINK_EXPORT"},
    {"GateNoLongerNamed", 2, &Texts::header, "exported beside it as links_local_gate", "exported beside it",
     "include/gateway-links/uartlink.h: links_local_gate is not named"},
};

class ExportDeclarationSeeds : public ::testing::TestWithParam<Seed> {};

// The check itself reports each kind of drift, on today's texts.
TEST_P(ExportDeclarationSeeds, DriftIsReported) {
  const Seed seed = GetParam();
  const Library &lib = kLibraries[seed.library];
  Texts texts = source_texts(lib);
  std::string &text = texts.*seed.text;
  const std::size_t at = text.find(seed.from);
  ASSERT_NE(at, std::string::npos) << "the seed's text \"" << seed.from << "\" is no longer in the files of "
                                   << lib.name << ": update the row";
  text.replace(at, std::strlen(seed.from), seed.to);
  const std::vector<std::string> found = mismatches(lib, texts);
  bool reported = false;
  for (const std::string &line : found) reported = reported || line.find(seed.reported) != std::string::npos;
  EXPECT_TRUE(reported) << "expected \"" << seed.reported << "\"; reported:" << listed(found);
}

// And each kind of drift between the list and the built library.
TEST(ExportDeclarationLibrarySeeds, DriftIsReported) {
  const Library &lib = kLibraries[0];
  Texts texts = source_texts(lib);
  texts.dynamic = dynamic_symbols(lib.built);
  ASSERT_EQ(texts.dynamic.erase("upload_file"), 1u);
  texts.dynamic["reconnect"] = 'T';
  ASSERT_TRUE(texts.dynamic.count("mosq"));
  texts.dynamic["mosq"] = 'T';
  const std::vector<std::string> found = mismatches(lib, texts);
  const std::vector<std::string> expected{
      "libcloudlink.so: upload_file is in cloudlink/cloudlink.exports but not exported",
      "libcloudlink.so: mosq is declared an object but nm types it T",
      "libcloudlink.so: reconnect is exported but not in cloudlink/cloudlink.exports",
  };
  for (const std::string &line : expected)
    EXPECT_NE(std::find(found.begin(), found.end(), line), found.end()) << "expected \"" << line << "\"; reported:"
                                                                         << listed(found);
  EXPECT_EQ(found.size(), expected.size()) << listed(found);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExportDeclarationSeeds, ::testing::ValuesIn(kSeeds),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
