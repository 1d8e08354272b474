// Every repository path that README.md, docs/*.md and bench/RESULTS.md
// name exists: a path in backticks (or in a code block) that starts with a
// top-level folder of the tree, and every relative link. A file moved or
// renamed without its mentions fails here, naming the document, the line
// and the path.
#include <glob.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "findings.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;

// A path as a document writes it, and the line it stands on.
struct Mention {
  std::string path;
  int line;
};

// The top-level folders of the tree at `root`: not hidden, and not a build
// folder (one with a CMakeCache.txt).
std::set<std::string> top_folders(const fs::path &root) {
  std::set<std::string> out;
  for (const fs::directory_entry &entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name[0] != '.' && !fs::exists(entry.path() / "CMakeCache.txt")) out.insert(name);
  }
  return out;
}

int line_at(const std::string &text, std::size_t at) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// The words of every code block and inline code span, with their lines. A
// span may run over a line break, never over a blank line; a backtick
// without its match is text.
std::vector<Mention> code_words(const std::string &text) {
  std::vector<Mention> chunks;
  // The text outside code blocks, blocks blanked so that lines still count.
  std::string prose;
  bool fenced = false;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::size_t indent = line.find_first_not_of(' ');
    const bool fence = indent != std::string::npos && line.compare(indent, 3, "```") == 0;
    if (fence) fenced = !fenced;
    if (fenced && !fence) chunks.push_back({line, number});
    prose += (fenced || fence ? std::string() : line) + "\n";
  }
  for (std::size_t open = prose.find('`'); open != std::string::npos;) {
    const std::size_t run = std::min(prose.find_first_not_of('`', open), prose.size()) - open;
    const std::size_t close = prose.find(std::string(run, '`'), open + run);
    if (close == std::string::npos) break;
    if (close > prose.find("\n\n", open)) {
      open = prose.find('`', open + run);
      continue;
    }
    chunks.push_back({prose.substr(open + run, close - open - run), line_at(prose, open)});
    open = prose.find('`', close + run);
  }
  std::vector<Mention> words;
  for (const Mention &chunk : chunks) {
    std::istringstream in(chunk.path);
    for (std::string word; in >> word;) words.push_back({word, chunk.line});
  }
  return words;
}

// The targets of the Markdown links, "](target)" or "](target "title")",
// with their lines.
std::vector<Mention> link_targets(const std::string &text) {
  std::vector<Mention> out;
  for (std::size_t open = text.find("]("); open != std::string::npos; open = text.find("](", open + 2)) {
    const std::size_t begin = open + 2;
    const std::size_t end = text.find_first_of(") \t\n", begin);
    if (end == std::string::npos || end == begin) continue;
    out.push_back({text.substr(begin, end - begin), line_at(text, open)});
  }
  return out;
}

// A word of code as a repository path: as the document writes it (the
// punctuation around it dropped) and as a pattern, with placeholders
// ("...", "…", "<name>") made into a wildcard. Empty when it is none.
struct RepositoryPath {
  std::string shown;
  std::string pattern;
};

RepositoryPath repository_path(std::string word, const std::set<std::string> &folders) {
  const std::size_t first = word.find_first_not_of("(\"'");
  if (first == std::string::npos) return {};
  word.erase(0, first);
  while (!word.empty() && std::string(",;:)\"'").find(word.back()) != std::string::npos) word.pop_back();
  // A full stop ends the sentence; an ellipsis stays.
  const bool ellipsis = word.size() >= 3 && word.compare(word.size() - 3, 3, "...") == 0;
  if (!word.empty() && word.back() == '.' && !ellipsis) word.pop_back();
  std::string pattern = word;
  for (const char *placeholder : {"...", "\u2026", "<"}) {
    const std::size_t at = pattern.find(placeholder);
    if (at != std::string::npos) pattern = pattern.substr(0, at) + "*";
  }
  const std::size_t slash = pattern.find('/');
  if (slash == std::string::npos || !folders.count(pattern.substr(0, slash))) return {};
  return {word, pattern};
}

// True when `pattern` (relative to `root`, wildcards and braces allowed)
// names at least one file or folder.
bool exists_under(const fs::path &root, const std::string &pattern) {
  if (pattern.find_first_of("*?[{") == std::string::npos) return fs::exists(root / pattern);
  glob_t found{};
  const bool any = glob((root / pattern).c_str(), GLOB_BRACE | GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

// "<document>:<line>: <path> ..." for every path of `text` (the document
// `document`, relative to `root`) that names nothing in the tree.
std::vector<std::string> stale_paths(const fs::path &root, const std::string &document, const std::string &text) {
  const std::set<std::string> folders = top_folders(root);
  std::vector<std::string> out;
  auto where = [&](const Mention &m) { return document + ":" + std::to_string(m.line) + ": "; };
  for (const Mention &word : code_words(text)) {
    const RepositoryPath path = repository_path(word.path, folders);
    if (!path.pattern.empty() && !exists_under(root, path.pattern))
      out.push_back(where(word) + path.shown + " does not exist");
  }
  const fs::path folder = fs::path(document).parent_path();
  for (const Mention &link : link_targets(text)) {
    const std::string &target = link.path;
    if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0 || target[0] == '#') continue;
    const std::string path = (folder / target.substr(0, target.find('#'))).lexically_normal().string();
    if (path.rfind("..", 0) == 0)
      out.push_back(where(link) + "the link " + target + " leads out of the tree");
    else if (!exists_under(root, path))
      out.push_back(where(link) + "the link " + target + " leads to " + path + ", which does not exist");
  }
  return out;
}

// The documents whose paths are checked, relative to the tree.
std::vector<std::string> documents() {
  std::vector<std::string> out{"README.md", "bench/RESULTS.md"};
  std::vector<std::string> docs;
  for (const fs::directory_entry &entry : fs::directory_iterator(fs::path(LINKS_SOURCE_DIR) / "docs"))
    if (entry.path().extension() == ".md") docs.push_back("docs/" + entry.path().filename().string());
  std::sort(docs.begin(), docs.end());
  out.insert(out.end(), docs.begin(), docs.end());
  return out;
}

class DocumentedPaths : public ::testing::TestWithParam<std::string> {};

TEST_P(DocumentedPaths, EveryNamedPathExists) {
  const fs::path root(LINKS_SOURCE_DIR);
  const std::string &document = GetParam();
  ASSERT_TRUE(fs::is_regular_file(root / document)) << document << " is missing";
  const std::vector<std::string> stale =
      stale_paths(root, document, testing_support::read_file((root / document).string()));
  EXPECT_TRUE(stale.empty()) << stale.size() << " stale path(s):" << listed(stale);
}

INSTANTIATE_TEST_SUITE_P(Documents, DocumentedPaths, ::testing::ValuesIn(documents()), [](const auto &info) {
  std::string name = info.param;
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// What the check finds in a document, against a small tree.
struct Case {
  const char *name;
  const char *document;
  const char *text;
  std::vector<std::string> stale;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

const Case kCases[] = {
    {"PathInBackticks", "docs/a.md", "See `tests/support/conditions.h` and `tests/support/core/conditions.h`.",
     {"docs/a.md:1: tests/support/core/conditions.h does not exist"}},
    {"CommandWithArguments", "README.md", "Run `scripts/test.sh --tsan` or\n`scripts/run.sh [seconds]`.",
     {"README.md:2: scripts/run.sh does not exist"}},
    {"FolderAndEllipsis", "docs/a.md", "`tests/support/` holds `tests/support/...`; not `tests/core/...`",
     {"docs/a.md:1: tests/core/... does not exist"}},
    {"PlaceholderAndWildcard", "docs/a.md", "`common/client.*`, `common/<name>.h` and `common/gate.*`",
     {"docs/a.md:1: common/gate.* does not exist"}},
    {"SpanOverALineBreak", "docs/a.md", "one\nthe `scripts/test.sh\nscripts/gone.sh` two\n\nthree `tests/x`",
     {"docs/a.md:2: scripts/gone.sh does not exist", "docs/a.md:5: tests/x does not exist"}},
    {"CodeBlock", "bench/RESULTS.md", "text\n```\nscripts/test.sh --slow\nscripts/old.sh\n```\n",
     {"bench/RESULTS.md:4: scripts/old.sh does not exist"}},
    {"NotRepositoryPaths", "docs/a.md",
     "`build/tests/x`, `lib/cmake/X/`, `/usr/bin/x`, `a/b` and `CMakeLists.txt`, `http://tests/x`", {}},
    {"RelativeLinks", "docs/a.md",
     "[m](maintaining.md \"the guide\"), [r](../README.md#settings), [gone](gone.md), [s](#section),\n"
     "[w](https://x.org/a.md)",
     {"docs/a.md:1: the link gone.md leads to docs/gone.md, which does not exist"}},
    {"LinkOutOfTheTree", "README.md", "[x](../elsewhere/README.md)",
     {"README.md:1: the link ../elsewhere/README.md leads out of the tree"}},
};

class DocumentedPathCases : public ::testing::TestWithParam<Case> {};

TEST_P(DocumentedPathCases, StalePathsAreFound) {
  const Case c = GetParam();
  testing_support::TempDir tree;
  const fs::path root(tree.path());
  for (const char *folder : {"tests/support", "scripts", "docs", "common", "build"})
    fs::create_directories(root / folder);
  for (const char *file : {"tests/support/conditions.h", "scripts/test.sh", "docs/maintaining.md", "README.md",
                           "common/client.h", "common/records.h", "build/CMakeCache.txt"})
    std::ofstream(root / file) << "\n";
  EXPECT_EQ(stale_paths(root, c.document, c.text), c.stale);
}

INSTANTIATE_TEST_SUITE_P(Cases, DocumentedPathCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
