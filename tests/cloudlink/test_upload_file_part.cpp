// What upload_file sends of its file and what it refuses: the part as
// libcurl's CURLFORM_FILE would make it, paths that are not regular files,
// a file that grows or shrinks while it goes out, and paths whose bytes
// would break the result line.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudlink.h"
#include "hostile_server.h"
#include "http_server.h"
#include "multipart.h"
#include "process.h"
#include "settings_env.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Checks which bytes of a file upload_file puts into its form and how it reports paths it will not
// send. Expected part headers come from libcurl itself: form_of_file serialises the same path and
// first_part cuts out the piece to compare. For files that change in mid-upload, GatedServer stops
// between request head and body while the test alters the file, then the gate is opened and the
// uploading thread joined. The remaining tables cover kinds of path and the escaping of control
// bytes in the failure line.
constexpr const char *kToken = "908172";
constexpr const char *kDevice = "GW0001";
constexpr std::size_t kMiB = 1024 * 1024;

class UploadFile : public ::testing::Test {
 protected:
  Outcome upload(const std::string &file, const std::string &url) {
    return captured([&] { return upload_file(file.c_str(), kDevice, url.c_str(), buffer_.data()); });
  }

  testing_support::CleanSettings clean_settings_;
  ScopedSetting token_{cloudlink::kUploadToken, std::string(kToken)};
  TempDir dir_;
  std::vector<char> buffer_ = std::vector<char>(CLOUDLINK_RESPONSE_SIZE, 0);
};

// The head and content of the first part of a multipart body.
struct FirstPart {
  std::string head;
  std::string content;
};

// The first line of the body is the delimiter, so no boundary has to be passed in. With "--X" as
// first line the delimiter is CR LF "--X", 5 bytes long; the head starts at 5 as well, since 3
// bytes of line and 2 of CR LF precede it. A body without a head or a closing delimiter gives two
// empty strings.
FirstPart first_part(const std::string &body) {
  const std::string delimiter = "\r\n" + body.substr(0, body.find("\r\n"));
  const std::size_t head_at = delimiter.size();
  const std::size_t head_end = body.find("\r\n\r\n", head_at);
  const std::size_t next = body.find(delimiter, head_end);
  if (head_end == std::string::npos || next == std::string::npos) return {};
  // The 4 is the blank line's CR LF CR LF. An empty file has its delimiter right at head_end + 4,
  // which makes the content length 0.
  return {body.substr(head_at, head_end - head_at), body.substr(head_end + 4, next - head_end - 4)};
}

// The whole form as libcurl serialises it with the file added the plain
// way, CURLFORM_FILE.
std::string form_of_file(const std::string &path) {
  // Both pointers must start as null: curl_formadd builds the list through them, and first is what
  // the later calls need.
  curl_httppost *first = nullptr, *last = nullptr;
  EXPECT_EQ(curl_formadd(&first, &last, CURLFORM_COPYNAME, "filename", CURLFORM_FILE, path.c_str(), CURLFORM_END),
            CURL_FORMADD_OK);
  std::string out;
  curl_formget(first,
               &out, [](void *arg, const char *data, size_t length) -> size_t {
                 // libcurl delivers the form in pieces. Returning anything other than the length
                 // would make curl_formget stop with an error.
                 static_cast<std::string *>(arg)->append(data, length);
                 return length;
               });
  // The list can go now because out holds its own copy of the serialised bytes.
  curl_formfree(first);
  // curl_formget puts the form's own Content-Type line before the body.
  const std::size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// The names and contents libcurl guesses a type for, and some it does not.
class PartHeaders : public UploadFile, public ::testing::WithParamInterface<const char *> {};

// Only the first parts are compared, since the reference form has no other fields. Each side is
// cut at its own delimiter, so the differing boundaries do not matter.
TEST_P(PartHeaders, AreThoseOfAFileAddedByPath) {
  const std::string name = GetParam();
  HttpServer server;
  // The file name also selects the content: a name containing "empty" gets zero bytes, any other
  // name 100000.
  const std::string content = name.find("empty") == std::string::npos ? pattern_body(100000) : "";
  const std::string file = dir_.write(name, content);
  Outcome o = upload(file, server.url("/json"));
  ASSERT_EQ(o.result, 0) << o.out;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const FirstPart sent = first_part(requests[0].body);
  const FirstPart expected = first_part(form_of_file(file));
  EXPECT_EQ(sent.head, expected.head);
  // Guards the comparison above: had first_part failed on both bodies, two empty heads would have
  // counted as equal.
  EXPECT_NE(sent.head.find("filename="), std::string::npos) << sent.head;
  EXPECT_TRUE(sent.content == content) << sent.content.size() << " bytes";
}

// The names vary what ends up in the part's head: upper-case, double and absent extensions, and a
// quote that has to be escaped inside filename.
INSTANTIATE_TEST_SUITE_P(Upload, PartHeaders,
                         ::testing::Values("data.bin", "photo.JPG", "notes.txt", "page.html", "image.jpeg",
                                           "archive.tar.gz", "no-extension", "empty.txt",
                                           "quote\"and space.png"));

struct PathCase {
  const char *name;
  int result;
  const char *error;  // the failure line's error text; nullptr: success
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class UploadPath : public UploadFile, public ::testing::WithParamInterface<PathCase> {};

// Only a regular file is sent. Nothing else is even opened in a way that
// could block: a FIFO without a writer, a device that never ends.
TEST_P(UploadPath, OnlyARegularFileGoesOut) {
  const PathCase &c = GetParam();
  HttpServer server;
  const std::string name = c.name;
  // Stays empty if no name below matches, so a new row in the table needs its own branch here.
  std::string path;
  if (name == "RegularFile") path = dir_.write("data.bin", "payload");
  if (name == "Missing") path = dir_.file("no-such-file");
  if (name == "Directory") path = dir_.path();
  if (name == "Fifo") {
    path = dir_.file("fifo");
    // Nothing opens the FIFO for writing, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  if (name == "CharacterDevice") path = "/dev/zero";
  const std::string url = server.url("/json");
  Outcome o = upload(path, url);
  EXPECT_EQ(o.result, c.result) << o.out;
  EXPECT_LT(o.took, 2s);
  if (c.error) {
    // The whole output is compared, which also shows that no progress line was printed before the
    // refusal.
    EXPECT_EQ(o.out, "HTTP Request failure status code:0 error:" + std::string(c.error) + " url:" + url +
                         " params:" + path + " \n");
    EXPECT_TRUE(server.requests().empty());
  } else {
    EXPECT_EQ(o.out.find("HTTP Request failure"), std::string::npos) << o.out;
    ASSERT_EQ(server.requests().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Upload, UploadPath,
    ::testing::Values(PathCase{"RegularFile", 0, nullptr},
                      PathCase{"Missing", 4, "cannot open the file: No such file or directory"},
                      PathCase{"Directory", 4, "not a regular file"}, PathCase{"Fifo", 4, "not a regular file"},
                      PathCase{"CharacterDevice", 4, "not a regular file"}),
    [](const auto &info) { return std::string(info.param.name); });

// A server that takes the request head, then waits for the test's word
// before it reads the body, keeps it and answers 200: the file can change
// while its upload is under way.
class GatedServer {
 public:
  // The handler captures this, so the object must stay at its address while the server runs. It
  // and the test share no variables: they signal through the files head, gate and body in dir_.
  GatedServer()
      : server_([this](int fd) { serve(fd); }) {}
  std::string url() const { return server_.url("/upload"); }
  bool head_seen() const { return access(dir_.file("head").c_str(), F_OK) == 0; }
  void open_gate() const { dir_.write("gate", ""); }
  std::string body() const { return read_file(dir_.file("body")); }
  // The body file is written even when the client stopped short, so this means that serve has
  // finished reading, not that a 200 went out.
  bool answered() const { return access(dir_.file("body").c_str(), F_OK) == 0; }

 private:
  // Handles one connection: reads to the end of the head, creates "head", waits for "gate", reads
  // the announced number of body bytes, stores them, and answers only if they all came.
  void serve(int fd) const {
    std::string data;
    char chunk[65536];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      // A head can arrive in several pieces, so the search runs again over everything collected.
      // An end of stream or an error before the blank line leaves no file behind.
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, end);
    // Header names are case-insensitive, so the search runs on a lower-case copy.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("\r\ncontent-length:");
    // 17 is the length of the search text, 2 for CR LF and 15 for "content-length:". stoul skips
    // the space that follows and stops at the line's end. Without the header the length is 0.
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
    // Must not be written before the head is complete: its existence is the test's sign that the
    // upload is under way.
    dir_.write("head", head);
    while (access(dir_.file("gate").c_str(), F_OK) != 0) usleep(10000);
    // The last recv may already have brought some of the body along; those bytes count towards the
    // length.
    std::string body = data.substr(end + 4);
    while (body.size() < length) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      body.append(chunk, static_cast<std::size_t>(n));
    }
    dir_.write("body.tmp", body);
    // Renamed once fully written, so that body() and answered() do not meet a half-written file.
    // This also precedes the answer, so a client that has its 200 can rely on the file being
    // there.
    rename(dir_.file("body.tmp").c_str(), dir_.file("body").c_str());
    if (body.size() == length) send_all_bytes(fd, with_length(kJsonBody));
  }
  static std::string with_length(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Declared before server_ so that it exists before the first connection is served and is removed
  // only after the server is gone.
  TempDir dir_;
  HostileServer server_;
};

// The file is larger than what the sockets buffer, so most of it is read
// after it has changed.
constexpr std::size_t kChangingFile = 32 * kMiB;

TEST_F(UploadFile, FileThatGrowsGoesOutWithItsStartingSize) {
  GatedServer server;
  const std::string start = pattern_body(kChangingFile);
  const std::string file = dir_.write("growing.bin", start);
  Outcome o;
  std::thread uploader([&] { o = upload(file, server.url()); });
  // The result is kept and asserted after the join: a fatal assertion here would leave the
  // function with the thread still joinable, which terminates the process.
  const bool seen = poll_until([&] { return server.head_seen(); }, 10000ms);
  {
    // The inner scope closes the stream, so all 8 MiB are flushed to the file before the gate
    // opens.
    std::ofstream grow(file, std::ios::binary | std::ios::app);
    for (int i = 0; i < 8; ++i) grow << std::string(kMiB, 'G');
  }
  server.open_gate();
  uploader.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(o.result, 0) << o.out;
  const auto parts = upload_test::parse_form(server.body());
  ASSERT_EQ(parts.size(), 5u) << "not a well-formed form of five parts";
  EXPECT_EQ(parts[0].name, "filename");
  // The file now has 40 MiB, but the part must be exactly the first 32. A longer part would no
  // longer fit the announced length and would push out the fields checked below.
  EXPECT_TRUE(parts[0].content == start) << parts[0].content.size() << " bytes of the file";
  EXPECT_EQ(parts[2], (upload_test::FormPart{"token", kToken}));
  EXPECT_EQ(parts[3], (upload_test::FormPart{"deviceId", kDevice}));
  EXPECT_EQ(parts[4], (upload_test::FormPart{"submit", "upload"}));
}

TEST_F(UploadFile, FileThatShrinksFailsAtOnce) {
  GatedServer server;
  const std::string file = dir_.write("shrinking.bin", pattern_body(kChangingFile));
  Outcome o;
  std::thread uploader([&] { o = upload(file, server.url()); });
  const bool seen = poll_until([&] { return server.head_seen(); }, 10000ms);
  // Only 1 of the 32 MiB is left, so the length already announced in the request head can no
  // longer be reached.
  ASSERT_EQ(truncate(file.c_str(), kMiB), 0);
  const auto truncated = std::chrono::steady_clock::now();
  server.open_gate();
  uploader.join();
  ASSERT_TRUE(seen);
  // Measured from the truncation, so the time spent waiting for the head does not count. The
  // failure has to come from noticing the short file, not from waiting on the server.
  EXPECT_LT(std::chrono::steady_clock::now() - truncated, 5s);
  EXPECT_EQ(o.result, 4);
  EXPECT_NE(o.out.find("HTTP Request failure status code:0 error:the file shrank during the upload url:" +
                       server.url() + " params:" + file + " \n"),
            std::string::npos)
      << o.out;
}

struct ShownPath {
  const char *name;
  // The raw name as created on disk; shown is the same name as the failure line must print it.
  std::string file_name;
  std::string shown;
};

void PrintTo(const ShownPath &c, std::ostream *os) { *os << c.name; }

class UploadPathLine : public UploadFile, public ::testing::WithParamInterface<ShownPath> {};

// One failure, one line: the path's control bytes are escaped. The file
// still goes out under its name (libcurl escapes it in the form).
TEST_P(UploadPathLine, ShowsThePathEscaped) {
  const ShownPath &c = GetParam();
  HttpServer server;
  const std::string url = server.url("/missing");
  // Both ways to fail print the path: the existing file is sent and gets an error status, the
  // missing one is refused locally.
  for (const bool exists : {true, false}) {
    const std::string file = exists ? dir_.write(c.file_name, "payload") : dir_.file("gone-" + c.file_name);
    Outcome o = upload(file, url);
    EXPECT_EQ(o.result, 4);
    const std::string shown = dir_.path() + "/" + (exists ? "" : "gone-") + c.shown;
    std::istringstream lines(o.out);
    std::vector<std::string> failures;
    for (std::string line; std::getline(lines, line);)
      if (line.find("HTTP Request") != std::string::npos) failures.push_back(line);
    // An unescaped newline would split the message in two. The Newline case plants a forged
    // failure text after its line break, which would then be counted as a second line.
    ASSERT_EQ(failures.size(), 1u) << o.out;
    // Ends in the space that closes the failure line; getline has already removed the newline.
    const std::string tail = " url:" + url + " params:" + shown + " ";
    // Fatal, because the subtraction in the next check would wrap on a shorter line.
    ASSERT_GE(failures[0].size(), tail.size());
    EXPECT_EQ(failures[0].substr(failures[0].size() - tail.size()), tail);
    EXPECT_EQ(failures[0].rfind("HTTP Request failure status code:", 0), 0u) << failures[0];
  }
  EXPECT_EQ(server.requests().size(), 1u) << "the existing file goes out";
}

// Backslashes are doubled to keep the output unambiguous: a real newline is shown as one backslash
// and n, while a name that contains a backslash and n is shown with two backslashes.
INSTANTIATE_TEST_SUITE_P(
    Upload, UploadPathLine,
    ::testing::Values(
        ShownPath{"Newline", "a\nHTTP Request failure status code:200 error: url:x params:y ",
                  "a\\nHTTP Request failure status code:200 error: url:x params:y "},
        ShownPath{"CarriageReturn", "a\rb", "a\\rb"}, ShownPath{"Tab", "a\tb", "a\\tb"},
        ShownPath{"Escape", "a\x1b[2Kb", "a\\x1b[2Kb"}, ShownPath{"Backslash", "a\\nb", "a\\\\nb"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
