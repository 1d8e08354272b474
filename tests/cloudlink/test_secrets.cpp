// Secrets stay secret: a whole cloud run with known secrets prints none of
// them, and redirects neither carry credentials to another host nor reach
// a local file or another protocol.
#include <mosquitto.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "cloud_fixture.h"
#include "cloudlink.h"
#include "hostile_server.h"
#include "http_checks.h"
#include "http_server.h"
#include "lighttpd.h"
#include "process.h"
#include "settings_env.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr const char *kHttpUser = "gw-user";
constexpr const char *kHttpPassword = "http-secret-5772";
// Six digits, the form the upload token setting accepts.
constexpr const char *kToken = "470139";
constexpr const char *kParams = R"({"gwid":"GW0001","version":"1.2"})";

// One redirect and its outcome. A target that challenges gets no credential, so the failure line
// carries its 401; a refused protocol leaves the redirect's own 302 or 307 there.
struct Redirect {
  const char *name;
  int status;        // 302 or 307
  const char *kind;  // "other host", "other host, open", "file", "ftp"
  int result;
  int failure_status;  // in the failure line; -1: success
  const char *error;   // the start of the error text
};

void PrintTo(const Redirect &c, std::ostream *os) { *os << c.name; }

class Redirects : public ::testing::TestWithParam<Redirect> {};

// The first server demands Digest and, once the credential came, sends
// the client elsewhere.
TEST_P(Redirects, KeepCredentialsAndFilesAtHome) {
  const Redirect &c = GetParam();
  testing_support::CleanSettings clean;
  // Has to follow CleanSettings, which unsets every setting and would take this one with it.
  ScopedSetting credential(cloudlink::kHttpCredential, std::string(kHttpUser) + ":" + kHttpPassword);
  HttpServer home;
  HttpServer other(free_loopback_address(free_port()));
  HostileServer ftp(answer("220 ready\r\n"));
  TempDir dir;
  // The file really exists, so a client that did follow the file URL would have this text to
  // deliver, and the check on the buffer would find it.
  const std::string secret_file = dir.write("secret.txt", "file-content-never-sent");
  // As a std::string the comparisons below compare text, not pointers.
  const std::string kind = c.kind;
  // "other host" leads to a page that asks for Digest itself; "other host, open" falls through to
  // the plain page, which must succeed without credentials.
  const std::string target = kind == "file"  ? "file://" + secret_file
                             : kind == "ftp" ? ftp.url("/secret.txt", "ftp")
                                             : other.url(kind == "other host" ? "/digest/json" : "/json");
  const std::string url = home.url("/digest/redirect/" + std::to_string(c.status) + "?to=" + target);
  std::string params = kParams;
  std::vector<char> buffer(CLOUDLINK_RESPONSE_SIZE, 0);
  Capture capture;
  const int result = getserver_info(url.c_str(), params.data(), buffer.data());
  const std::string out = capture.out();
  EXPECT_EQ(result, c.result) << out;
  if (c.failure_status < 0) {
    EXPECT_STREQ(buffer.data(), kJsonBody);
  } else {
    const std::string line = "HTTP Request failure status code:" + std::to_string(c.failure_status) + " error:";
    const std::size_t at = out.find(line);
    // Must stop the test here: npos plus the line's length would wrap round to a small offset, and
    // the comparison below would look at unrelated text.
    ASSERT_NE(at, std::string::npos) << out;
    // Compares just the first strlen(c.error) characters, so an empty error accepts whatever text
    // follows.
    EXPECT_EQ(out.compare(at + line.size(), std::strlen(c.error), c.error), 0) << out;
  }
  EXPECT_EQ(std::string(buffer.data()).find("file-content-never-sent"), std::string::npos);
  // Holds for every row: even the FTP redirect has to be refused before a connection is opened.
  EXPECT_EQ(ftp.connections(), 0);
  // Home saw the probe and the authorised request; the other host never
  // an Authorization line, not even after its own challenge.
  expect_digest_passes(home.requests(), kHttpUser);
  const auto elsewhere = other.requests();
  // Also proves that the other host was reached in its own rows; with no requests the loop below
  // would check nothing.
  EXPECT_EQ(elsewhere.empty(), kind == "file" || kind == "ftp");
  for (const auto &request : elsewhere) {
    // The message, and with it the dereference, is evaluated only when the header is present.
    EXPECT_FALSE(request.header("Authorization")) << *request.header("Authorization");
    // Searches every header line, so the user name is also caught under a header other than
    // Authorization.
    for (const auto &line : request.header_lines) EXPECT_EQ(line.find(kHttpUser), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, Redirects,
    ::testing::Values(
        Redirect{"Found307OtherHostAsksToo", 307, "other host", 4, 401, ""},
        Redirect{"Found302OtherHostAsksToo", 302, "other host", 4, 401, ""},
        Redirect{"Found307OtherHostOpen", 307, "other host, open", 0, -1, ""},
        Redirect{"FoundFile", 302, "file", 4, 302, "Protocol \"file\" not supported"},
        Redirect{"TemporaryFile", 307, "file", 4, 307, "Protocol \"file\" not supported"},
        // libcurl would follow to FTP by default.
        Redirect{"FoundFtp", 302, "ftp", 4, 302, "Protocol \"ftp\" not supported"}),
    [](const auto &info) { return std::string(info.param.name); });

std::atomic<int> connected{0};

void on_connect(mosquitto *, void *, int rc) {
  if (rc == 0) ++connected;
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
// A host that prints everything the MQTT library tells it.
void on_log(mosquitto *, void *, int, const char *line) { std::printf("log: %s\n", line); }

// Runs the cloud side the way a host does; 0, or the number of the step
// that failed.
int cloud_run(const Lighttpd &server, const std::string &document, const std::string &file) {
  const std::string url = server.url();
  std::vector<char> response(CLOUDLINK_RESPONSE_SIZE, 0);
  std::string params = kParams;
  // The server first hands out the cloud document, which must come back unchanged. Later steps
  // expect the ordinary body, so the answer is switched once the document has been fetched.
  server.set_answer(document);
  if (getserver_info(url.c_str(), params.data(), response.data()) != 0) return 1;
  std::string info_text = response.data();
  if (info_text != document) return 2;
  server.set_answer(kLighttpdBody);
  mqttsinfo info{};
  if (get_digest(&info, info_text) != 0) return 3;

  register_collback(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
  std::string will = "gone";
  int started = -1;
  std::thread runner([&] { started = start_client(info_text, will, cloud_test::kGateway); });
  // Until here a failed step returns at once. From now on the runner thread is alive, so failures
  // are only noted, later steps are skipped, and control still reaches the disconnect and the
  // join.
  int failed = 0;
  if (!poll_until([] { return connected > 0; }, 10s)) failed = 4;
  // The null topic must end up on the gateway's data topic, where the test's observer waits for
  // this payload.
  if (!failed && data_publish("hello", nullptr) != MOSQ_ERR_SUCCESS) failed = 5;
  std::vector<char> answer(CLOUDLINK_RESPONSE_SIZE, 0);
  if (!failed && send_http(url.c_str(), params.data(), answer.data(), nullptr, 2, 1) != 0) failed = 6;
  // Cleared between calls, so that text left by one request cannot pass for the answer of the
  // next.
  std::fill(answer.begin(), answer.end(), 0);
  // A bare file name, resolved against the resource base URL that the test sets to this server's
  // directory.
  if (!failed && getdevice_fileinfo("answer.cgi", params.data(), answer.data()) != 0) failed = 7;
  std::fill(answer.begin(), answer.end(), 0);
  if (!failed && upload_file(file.c_str(), cloud_test::kGateway, url.c_str(), answer.data()) != 0) failed = 8;
  if (!failed && std::string(answer.data()) != kLighttpdBody) failed = 9;
  disconnect_server();
  runner.join();
  // The result may be read only after the join, and it counts only if no earlier step failed, so
  // the first failure's number is kept.
  if (!failed && started != 0) failed = 10;
  return failed;
}

TEST(Secrets, NoneInTheOutputOfAWholeCloudRun) {
  auto broker = cloud_test::cloud_broker();
  testing_support::RestoreSigchld restore;
  Lighttpd server(kHttpUser, kHttpPassword);
  // Created before the child runs, so that it is there when the message is published.
  Observer observer("127.0.0.1", broker->observer_port(), "kt/dev/gw/GW0001/data");
  TempDir dir;
  const std::string file = dir.write("log.bin", pattern_body(100000));
  const std::string document = cloud_test::document("127.0.0.1", broker->port());
  std::string base = server.url();
  // Cuts the URL after its last slash: a path /a/b becomes /a/.
  base.erase(base.rfind('/') + 1);

  // Runs in a child so that everything written to both streams is collected, with the failed
  // step's number as the exit code.
  ChildResult run = run_child([&] {
    CleanSettings clean;
    ScopedSetting credential(cloudlink::kHttpCredential, std::string(kHttpUser) + ":" + kHttpPassword);
    ScopedSetting psk(cloudlink::kPsk, cloud_test::kPsk);
    ScopedSetting identity(cloudlink::kPskIdentity, cloud_test::kPskIdentity);
    ScopedSetting token(cloudlink::kUploadToken, kToken);
    ScopedSetting resource_base(cloudlink::kResourceBaseUrl, base);
    return cloud_run(server, document, file);
  });
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  auto published = observer.next();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->payload, "hello");

  // The run did print: settings, progress, results and the trace.
  EXPECT_NE(run.out.find("password:********"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("running: 0!"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("log: "), std::string::npos) << run.out;
  // The Digest header must appear masked in the trace, which shows that an authorised request was
  // logged and that the search below covers it.
  EXPECT_NE(run.err.find("\r\nAuthorization: Digest ********\r\n"), std::string::npos) << run.err;
  // The Digest response is computed afresh, so its value is unknown here; the search is for the
  // field's opening text instead.
  const std::pair<const char *, std::string> secrets[] = {{"broker password", cloud_test::kPassword},
                                                          {"HTTP password", kHttpPassword},
                                                          {"pre-shared key", cloud_test::kPsk},
                                                          {"upload token", kToken},
                                                          {"Digest response", "response=\""}};
  for (const auto &[what, secret] : secrets) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << what << " on standard output:\n" << run.out;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << what << " on standard error:\n" << run.err;
  }
}

}  // namespace
