// gateway-host's lines for the journal: each with its syslog priority when
// standard output and error are the journal's stream (the test plays the
// journal: a socket whose device and inode JOURNAL_STREAM names), the
// libraries' own lines included; today's lines exactly everywhere else.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_nodes.h"
#include "journal.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using host::LineRelay;
using host::Stream;

struct PriorityCase {
  Stream stream;
  const char *line;
  int priority;
};

const PriorityCase kPriorityCases[] = {
    // The libraries' lines on standard error: failures, but for the cloud
    // library's topic line and its HTTP trace.
    {Stream::err, "Error: Connection refused", 3},
    {Stream::err, "Unable to connect (14).", 3},
    {Stream::err, "start_client: refused: the gateway id is missing (null).", 3},
    {Stream::err, "topic = kt/dev/gw/DK42/req!!!!!!!!!!!", 6},
    {Stream::err, "* Connected to 127.0.0.1 (127.0.0.1) port 8080 (#0)", 7},
    {Stream::err, "> POST /answer.cgi HTTP/1.1", 7},
    {Stream::err, "< HTTP/1.1 401 Unauthorized", 7},
    // gateway-host's own lines on standard error.
    {Stream::err, "gateway-host: the cloud link ended without ever connecting", 3},
    {Stream::err, "gateway-host: --queue-dir: /q can be written by others than its owner (mode 0777); it must not be",
     3},
    // The libraries' lines on standard output.
    {Stream::out, "res_topic:kt/dev/gw/GW0001/data", 6},
    {Stream::out, "params:{\"gwID\":\"GW0001\"}", 6},
    {Stream::out, "HTTP Request failure status code:401 error: url:http://127.0.0.1/ params:{} ", 3},
    {Stream::out, "HTTP Request timeout url: http://127.0.0.1/ params:{} ", 3},
    {Stream::out, "server info unusable, do nothing.", 3},
    {Stream::out, "port is out of range, do nothing.", 3},
    {Stream::out, "couldn't init curl", 3},
    {Stream::out, "please call the register_collback function first.", 3},
    // gateway-host's own lines on standard output.
    {Stream::out, "[local] connected; subscribing to gw/tesmorcc (No error.)", 6},
    {Stream::out, "[cloud] getserver_info: 5 (time-out)", 3},
    {Stream::out, "[cloud] connect refused by the broker: Connection Refused: not authorised.", 3},
    {Stream::out, "[cloud] disconnected (requested)", 6},
    {Stream::out, "[cloud] disconnected (The connection was lost.)", 4},
    {Stream::out, "[cloud] not back 2.0 s after the loss: ending the run", 4},
    {Stream::out,
     "[bridge] no acknowledgement from the cloud for 10.0 s with 16 messages outstanding: the node is taken as gone", 4},
    {Stream::out, "[local] start_client_local returned 0", 6},
    {Stream::out, "[cloud] start_client returned -1", 4},
    {Stream::out, "[uart] start_client_uart returned 1", 4},
    {Stream::out, "[cloud] starting again in 0.7 s", 6},
    {Stream::out, "[local] mosquitto(16): Client mosqsub/1 sending PINGREQ", 7},
    {Stream::out, "[bridge] dropped a message for the cloud: the queue is full, the oldest goes (1 dropped in all)", 3},
    {Stream::out, "[bridge] dropped 3 messages not yet delivered: no queue folder (3 dropped in all)", 3},
    {Stream::out, "[bridge] local -> cloud data topic: dropped, cloud link down", 3},
    {Stream::out, "[bridge] local -> cloud data topic: sent", 6},
    {Stream::out, "[bridge] local -> cloud data topic: queued, cloud link down (2 waiting)", 6},
    {Stream::out, "[bridge] cloud -> local gw/cloud/req: sent", 6},
    {Stream::out, "[bridge] cloud -> local gw/cloud/req: dropped, local link down", 3},
    {Stream::out, "[bridge] cloud -> local gw/cloud/req: The client is not currently connected.", 3},
    {Stream::out, "[bridge] not kept on disk: /q: No space left on device (kept in memory)", 4},
    {Stream::out, "[bridge] set aside /q/00000000000000000042.msg as 00000000000000000042.msg.bad (empty): it is not sent",
     4},
    {Stream::out, "[bridge] cannot read /q/00000000000000000042.msg (Input/output error): left in place, not sent", 3},
    {Stream::out, "gateway-host: stopping", 6},
    {Stream::out, "gateway-host: status: local up (connects: 1)", 6},
    // A device's payload is shown as it came: it cannot raise its line.
    {Stream::out, "[local] message on gw/tesmorcc: [bridge] dropped, do nothing.", 6},
    {Stream::out, "", 6},
    {Stream::err, "", 3},
};

TEST(GatewayHostJournal, EachLineHasThePriorityOfWhatItTells) {
  for (const PriorityCase &c : kPriorityCases)
    EXPECT_EQ(host::journal_priority(c.stream, c.line), c.priority)
        << (c.stream == Stream::err ? "stderr: " : "stdout: ") << c.line;
}

TEST(GatewayHostJournal, TheRelayCutsTheStreamIntoLinesWithTheirPriority) {
  LineRelay out(Stream::out);
  EXPECT_EQ(out.feed("gateway-host: sto"), "");
  EXPECT_EQ(out.feed("pping\n[cloud] getserver_info: 1 (failure)\n\nres_"), "<6>gateway-host: stopping\n"
                                                                              "<3>[cloud] getserver_info: 1 (failure)\n"
                                                                              "<6>\n");
  EXPECT_EQ(out.feed("topic:x\n"), "<6>res_topic:x\n");
  EXPECT_EQ(out.finish(), "");
  // The last line, cut short by the end of the stream, still goes.
  LineRelay err(Stream::err);
  EXPECT_EQ(err.feed("Error: Connection refused\nError: Conn"), "<3>Error: Connection refused\n");
  EXPECT_EQ(err.finish(), "<3>Error: Conn\n");
  EXPECT_EQ(err.finish(), "");
}

// The trace of a transfer writes the block of headers sent at once, its
// lines after the first unmarked; the block ends with a blank line.
TEST(GatewayHostJournal, TheHeaderBlockOfTheHttpTraceIsDebugThroughout) {
  LineRelay err(Stream::err);
  EXPECT_EQ(err.feed("* Connected to 127.0.0.1\n> POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"
                     "< HTTP/1.1 200 OK\r\nError: Connection refused\n"),
            "<7>* Connected to 127.0.0.1\n<7>> POST /a HTTP/1.1\r\n<7>Host: 127.0.0.1\r\n<7>Accept: */*\r\n<7>\r\n"
            "<7>< HTTP/1.1 200 OK\r\n<3>Error: Connection refused\n");
  // On standard output "> " marks nothing.
  LineRelay out(Stream::out);
  EXPECT_EQ(out.feed("> x\nHTTP Request timeout url: u params:p \n"), "<6>> x\n<3>HTTP Request timeout url: u params:p \n");
}

TEST(GatewayHostJournal, ALineLongerThanTheLongestGoesInPieces) {
  const struct {
    std::vector<std::string> pieces;
    std::string out;
  } cases[] = {
      {{"abcd\n"}, "<6>abcd\n"},
      {{"abcdefghij\n"}, "<6>abcd\n<6>efgh\n<6>ij\n"},
      {{"ab", "cd", "\n"}, "<6>abcd\n"},
      {{"ab", "cdef", "\n"}, "<6>abcd\n<6>ef\n"},
      {{"abcdefgh\n"}, "<6>abcd\n<6>efgh\n"},
  };
  for (const auto &c : cases) {
    LineRelay relay(Stream::out, 4);
    std::string out;
    for (const std::string &piece : c.pieces) out += relay.feed(piece);
    out += relay.finish();
    EXPECT_EQ(out, c.out) << c.pieces[0];
  }
}

std::string stream_id(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(GatewayHostJournal, OnlyTheStreamThatTheVariableNamesIsTheJournal) {
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  struct stat st {};
  ASSERT_EQ(fstat(a[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(host::is_journal_stream(a[1], stream_id(a[1]).c_str()));
  EXPECT_TRUE(host::is_journal_stream(a[0], stream_id(a[1]).c_str())) << "the same pipe";
  EXPECT_FALSE(host::is_journal_stream(b[1], stream_id(a[1]).c_str()));
  for (const std::string &value : {dev + ":" + std::to_string(st.st_ino + 1), dev + ":", ":" + ino, dev + ":" + ino + "x",
                                   dev + ":" + ino + ":1", std::string("x:y"), std::string(""), dev + " " + ino})
    EXPECT_FALSE(host::is_journal_stream(a[1], value.c_str())) << value;
  EXPECT_FALSE(host::is_journal_stream(a[1], nullptr));
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

// ---- gateway-host with the test as its journal -----------------------------

// gateway-host with standard output and error on one stream socket, as
// systemd gives a service; the test reads the other end.
class JournalRun {
 public:
  // `journal_stream`: JOURNAL_STREAM's value; "self" names the socket
  // itself, nullopt leaves it unset.
  JournalRun(const std::vector<std::string> &arguments, const std::optional<std::string> &journal_stream) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    reader_fd_ = pair[1];
    std::optional<std::string> value = journal_stream;
    if (value == std::string("self")) value = stream_id(pair[0]);
    std::vector<std::string> argv{GATEWAY_HOST_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    {
      testing_support::ScopedEnv env("JOURNAL_STREAM", value);
      pid_ = testing_support::spawn(argv, "", nullptr, -1, pair[0]);
    }
    close(pair[0]);
    reader_ = std::thread([this] { read(); });
  }
  ~JournalRun() {
    if (pid_ > 0) testing_support::stop_process(pid_);
    quit_ = true;
    reader_.join();
    close(reader_fd_);
  }

  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool wait_for(const std::string &needle) const {
    return testing_support::poll_until([&] { return text().find(needle) != std::string::npos; }, 30000ms);
  }
  // SIGTERM (or `signal`); the exit status (-1 after a signal's death),
  // then every line once the stream has ended (the relay has passed on
  // all and ended).
  int stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    int status = 0;
    const bool ended = testing_support::poll_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20000ms);
    pid_ = -1;
    EXPECT_TRUE(testing_support::poll_until([&] { return ended_.load(); }, 10000ms)) << "the stream did not end";
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void read() {
    char chunk[4096];
    while (!quit_) {
      pollfd p{reader_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(reader_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(chunk, static_cast<std::size_t>(n));
    }
    ended_ = true;
  }
  int reader_fd_ = -1;
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<bool> quit_{false}, ended_{false};
  std::thread reader_;
};

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool prefixed(const std::string &line) {
  return line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>';
}

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The last line that starts with `start`. Standard output and error each
// keep their order; lines of the two written in the same instant may pass
// each other in the relay.
std::string last_line(const std::string &text, const std::string &start) {
  std::string last;
  for (const std::string &line : lines_of(text))
    if (line.rfind(start, 0) == 0) last = line;
  return last;
}

// The cloud link's connect is refused (the server info names a port where
// nothing listens) while the local link runs.
struct RefusedCloud {
  host_test::ServerInfo info;
  std::unique_ptr<testing_support::Broker> local = host_test::local_broker();
  RefusedCloud() { info.point_at(testing_support::free_port()); }
  std::vector<std::string> arguments() const {
    return {"--local", local->address(), "--cloud", info.url(), "--gwid", "JOURNAL1", "--retry", "0.5",
            "--retry-cap", "1"};
  }
};

TEST(GatewayHostJournal, EveryLineOnTheJournalCarriesItsPriorityTheLibrariesLinesToo) {
  testing_support::RestoreSigchld restore;
  RefusedCloud servers;
  JournalRun host(servers.arguments(), "self");
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.text();
  ASSERT_TRUE(host.wait_for("Error: Connection refused\n")) << host.text();
  EXPECT_EQ(host.stop(), 0) << host.text();
  const std::string text = host.text();
  for (const std::string &line : lines_of(text)) EXPECT_TRUE(prefixed(line)) << line;
  // The HTTP trace of the server-info request is debug, header lines too.
  EXPECT_TRUE(has_line(text, "<7>> POST /answer.cgi HTTP/1.1\r")) << text;
  EXPECT_TRUE(has_line(text, "<7>Accept: */*\r")) << text;
  EXPECT_TRUE(has_line(text, "<7>< HTTP/1.1 200 OK\r")) << text;
  EXPECT_TRUE(has_line(text, "<3>Error: Connection refused")) << text;
  EXPECT_TRUE(has_line(text, "<6>[local] subscribed to gw/tesmorcc (granted qos 0)")) << text;
  EXPECT_NE(text.find("\n<6>topic = kt/dev/gw/"), std::string::npos) << text;
  EXPECT_NE(text.find("\n<6>res_topic:"), std::string::npos) << text;
  EXPECT_TRUE(has_line(text, "<3>gateway-host: the cloud link ended without ever connecting")) << text;
  EXPECT_TRUE(has_line(text, "<6>gateway-host: stopping")) << text;
  // Nothing is lost at the end: the last line of standard output is there.
  EXPECT_EQ(last_line(text, "<6>"), "<6>gateway-host: stopped") << text;
}

// The relay is a process of its own: what the host wrote before it died
// still comes, and the relay ends with it.
TEST(GatewayHostJournal, AHostKilledLeavesNoRelayAndItsLastLinesArrive) {
  testing_support::RestoreSigchld restore;
  RefusedCloud servers;
  JournalRun host(servers.arguments(), "self");
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.text();
  EXPECT_EQ(host.stop(SIGKILL), -1) << host.text();
  EXPECT_TRUE(has_line(host.text(), "<6>[local] subscribed to gw/tesmorcc (granted qos 0)")) << host.text();
}

// The UART link's stop ends the process with _exit: the relay is emptied
// before it too.
TEST(GatewayHostJournal, TheUartStopLosesNoLine) {
  testing_support::RestoreSigchld restore;
  JournalRun host({"--uart", testing_support::free_loopback_address(1883)}, "self");
  ASSERT_TRUE(host.wait_for("Error: Connection refused\n")) << host.text();
  EXPECT_EQ(host.stop(), 0) << host.text();
  const std::string text = host.text();
  EXPECT_TRUE(has_line(text, "<3>Error: Connection refused")) << text;
  EXPECT_TRUE(has_line(text, "<3>gateway-host: the uart link ended without ever connecting")) << text;
  EXPECT_EQ(last_line(text, "<6>"), "<6>gateway-host: stopped") << text;
}

// Not the journal: the variable unset, naming another stream, or a stream
// with the same device and another inode. The lines are today's.
TEST(GatewayHostJournal, AnywhereElseTheLinesStayAsTheyAre) {
  testing_support::RestoreSigchld restore;
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  struct stat st {};
  ASSERT_EQ(fstat(other[0], &st), 0);
  const std::optional<std::string> values[] = {
      std::nullopt, stream_id(other[0]), std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), "garbage"};
  for (const auto &value : values) {
    SCOPED_TRACE(value.value_or("unset"));
    RefusedCloud servers;
    JournalRun host(servers.arguments(), value);
    ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.text();
    ASSERT_TRUE(host.wait_for("Error: Connection refused\n")) << host.text();
    EXPECT_EQ(host.stop(), 0) << host.text();
    const std::string text = host.text();
    for (const std::string &line : lines_of(text)) EXPECT_FALSE(prefixed(line)) << line;
    EXPECT_TRUE(has_line(text, "Error: Connection refused")) << text;
    EXPECT_TRUE(has_line(text, "[local] subscribed to gw/tesmorcc (granted qos 0)")) << text;
    EXPECT_TRUE(has_line(text, "gateway-host: the cloud link ended without ever connecting")) << text;
    ASSERT_FALSE(lines_of(text).empty());
    EXPECT_EQ(lines_of(text).back(), "gateway-host: stopped") << text;
  }
  close(other[0]);
  close(other[1]);
}

}  // namespace
