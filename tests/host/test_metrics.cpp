// gateway-host's --metrics-file: the text, byte for byte; its atomic
// writes; and the file as Debian's real node exporter serves it while the
// links connect, the cloud fails over and the outbox delivers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cloud_nodes.h"
#include "host_run.h"
#include "metrics.h"
#include "node_exporter.h"

namespace {

using namespace std::chrono_literals;
using host::LinkMetrics;
using host::MetricsSnapshot;
using host::OutboxMetrics;
using testing_support::poll_until;
using testing_support::TempDir;

// The outbox numbers add up: 120 accepted are 100 delivered, 5 dropped, 12 waiting and 3 in
// flight. The six differ from one another, so two outbox values swapped in the output would show
// in the expected text.
MetricsSnapshot full_snapshot() {
  MetricsSnapshot s;
  s.version = "1.0.1";
  // The fields go by position: name, up, connects, losses. A nullopt leaves out that link's line
  // but not the link: uart has no up or losses line, yet its 4 connects are expected.
  s.links = {LinkMetrics{"cloud", true, 3, 2}, LinkMetrics{"local", false, 1, 0}, LinkMetrics{"uart", std::nullopt, 4, std::nullopt}};
  s.failovers = 1;
  s.outbox = OutboxMetrics{120, 100, 7, 5, 12, 3};
  return s;
}

// The whole text is compared at once, so the order of the families, the order of the links within
// a family and the help wording are fixed too. A reworded help line has to be changed here as
// well.
TEST(GatewayHostMetrics, TheTextHasHelpAndTypeForEveryFamilyAndNoTimestamps) {
  EXPECT_EQ(host::render_metrics(full_snapshot()),
            "# HELP gateway_build_info The version of gateway-host, as a label; always 1.\n"
            "# TYPE gateway_build_info gauge\n"
            "gateway_build_info{version=\"1.0.1\"} 1\n"
            "# HELP gateway_link_up Whether the link is connected to its broker (1) or not (0).\n"
            "# TYPE gateway_link_up gauge\n"
            "gateway_link_up{link=\"cloud\"} 1\n"
            "gateway_link_up{link=\"local\"} 0\n"
            "# HELP gateway_link_connects_total Connections of the link that its broker accepted.\n"
            "# TYPE gateway_link_connects_total counter\n"
            "gateway_link_connects_total{link=\"cloud\"} 3\n"
            "gateway_link_connects_total{link=\"local\"} 1\n"
            "gateway_link_connects_total{link=\"uart\"} 4\n"
            "# HELP gateway_link_losses_total Connections of the link that ended without the host asking for it.\n"
            "# TYPE gateway_link_losses_total counter\n"
            "gateway_link_losses_total{link=\"cloud\"} 2\n"
            "gateway_link_losses_total{link=\"local\"} 0\n"
            "# HELP gateway_failovers_total Cloud runs ended because the connection was not back in time "
            "(--failover), so that the server info is fetched again.\n"
            "# TYPE gateway_failovers_total counter\n"
            "gateway_failovers_total 1\n"
            "# HELP gateway_outbox_waiting Messages for the cloud waiting to be sent.\n"
            "# TYPE gateway_outbox_waiting gauge\n"
            "gateway_outbox_waiting 12\n"
            "# HELP gateway_outbox_in_flight Messages for the cloud sent and not yet acknowledged by the broker.\n"
            "# TYPE gateway_outbox_in_flight gauge\n"
            "gateway_outbox_in_flight 3\n"
            "# HELP gateway_messages_accepted_total Messages accepted for the cloud data topic.\n"
            "# TYPE gateway_messages_accepted_total counter\n"
            "gateway_messages_accepted_total 120\n"
            "# HELP gateway_messages_delivered_total Messages for the cloud acknowledged by the broker.\n"
            "# TYPE gateway_messages_delivered_total counter\n"
            "gateway_messages_delivered_total 100\n"
            "# HELP gateway_messages_resent_total Messages for the cloud sent again after a hand-over that may "
            "have reached the broker.\n"
            "# TYPE gateway_messages_resent_total counter\n"
            "gateway_messages_resent_total 7\n"
            "# HELP gateway_messages_dropped_total Messages for the cloud dropped: the queue was full, "
            "libmosquitto refused them, or the host stopped without a queue folder.\n"
            "# TYPE gateway_messages_dropped_total counter\n"
            "gateway_messages_dropped_total 5\n");
}

// Without a cloud link there is no outbox and no failover: those families
// are left out, as is a family whose only link cannot tell (UART).
TEST(GatewayHostMetrics, PartsThatDoNotRunHaveNoSeries) {
  // Failovers and outbox stay unset. That is different from zero: a failover count of 0 is still
  // served as a series, as the node exporter test below expects before its failover.
  MetricsSnapshot s;
  s.version = "1.0.1";
  s.links = {LinkMetrics{"uart", std::nullopt, 2, std::nullopt}};
  EXPECT_EQ(host::render_metrics(s),
            "# HELP gateway_build_info The version of gateway-host, as a label; always 1.\n"
            "# TYPE gateway_build_info gauge\n"
            "gateway_build_info{version=\"1.0.1\"} 1\n"
            "# HELP gateway_link_connects_total Connections of the link that its broker accepted.\n"
            "# TYPE gateway_link_connects_total counter\n"
            "gateway_link_connects_total{link=\"uart\"} 2\n");
}

// Three characters are escaped: backslash, double quote and newline. In the mixed case these three
// characters become six, which also shows that a backslash added for the quote or the newline is
// not itself doubled.
TEST(GatewayHostMetrics, LabelValuesAreEscaped) {
  const struct {
    const char *value, *escaped;
  } cases[] = {
      {"1.0.1", "1.0.1"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(host::escape_label_value(c.value), c.escaped) << c.value;
    MetricsSnapshot s;
    s.version = c.value;
    // Checks that the rendered text really goes through the escaping; a raw quote or newline in
    // the version would end the label or the line early and spoil the file for its reader.
    EXPECT_NE(host::render_metrics(s).find(std::string("gateway_build_info{version=\"") + c.escaped + "\"} 1\n"),
              std::string::npos)
        << c.value;
  }
}

// The folder is kept because a rename replaces a file in one step only within one file system. The
// ending .tmp keeps a half-written file out of the exporter's *.prom pattern. A bare name such as
// gateway.prom stays bare, with no folder put before it.
TEST(GatewayHostMetrics, TheTemporaryNameIsHiddenInTheSameFolderAndNotAPromFile) {
  EXPECT_EQ(host::temporary_path("/run/gateway-host/gateway-host.prom"), "/run/gateway-host/.gateway-host.prom.tmp");
  EXPECT_EQ(host::temporary_path("gateway.prom"), ".gateway.prom.tmp");
  EXPECT_EQ(host::temporary_path("./a/b.prom"), "./a/.b.prom.tmp");
}

// Uses lstat, so a symbolic link is reported as a link and not as the file it leads to. A path
// that cannot be examined gives 0, which passes neither the mode checks nor the regular-file
// check.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(GatewayHostMetrics, AWriteIsRenamedIntoPlaceWithMode0644WhateverTheUmask) {
  TempDir dir;
  const std::string path = dir.file("gateway-host.prom");
  // With this umask a file created with 0644 would come out as 0600, unreadable to an exporter
  // running as another user. The umask belongs to the whole process, so it is put back before the
  // first assertion that can leave the test.
  const mode_t old = umask(077);
  std::string error;
  const bool written = host::write_atomically(path, "first\n", error);
  umask(old);
  ASSERT_TRUE(written) << error;
  EXPECT_EQ(testing_support::read_file(path), "first\n");
  EXPECT_EQ(mode_of(path) & 07777, 0644u);
  EXPECT_EQ(access(host::temporary_path(path).c_str(), F_OK), -1) << "the temporary file is left";
  // The second write finds the target already there and must replace it, as every refresh in the
  // host does.
  ASSERT_TRUE(host::write_atomically(path, "second\n", error)) << error;
  EXPECT_EQ(testing_support::read_file(path), "second\n");
}

// In a folder that others may write to, a link left under the temporary
// name must not carry the write elsewhere.
TEST(GatewayHostMetrics, ALinkUnderTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  const std::string path = dir.file("gateway-host.prom");
  const std::string elsewhere = dir.write("elsewhere", "untouched\n");
  // Opening this name for writing in the ordinary way would follow the link and overwrite the
  // other file, so the contents of both files are compared below.
  ASSERT_EQ(symlink(elsewhere.c_str(), host::temporary_path(path).c_str()), 0);
  std::string error;
  ASSERT_TRUE(host::write_atomically(path, "metrics\n", error)) << error;
  EXPECT_EQ(testing_support::read_file(elsewhere), "untouched\n");
  EXPECT_EQ(testing_support::read_file(path), "metrics\n");
  // Reading the path follows links, so the right contents alone would not show that the path is a
  // file of its own. The mode from lstat does.
  EXPECT_TRUE(S_ISREG(mode_of(path)));
}

TEST(GatewayHostMetrics, AFolderThatIsMissingIsAnErrorNamingTheFile) {
  TempDir dir;
  const std::string path = dir.file("missing/gateway-host.prom");
  std::string error;
  EXPECT_FALSE(host::write_atomically(path, "x\n", error));
  // The error names the temporary file, since that is the one created first, and the missing
  // folder is not made on the way.
  EXPECT_EQ(error, "cannot create " + host::temporary_path(path) + ": No such file or directory");
}

// The writer follows a change within its check interval, rewrites an
// unchanged file at each refresh (a new file each time: the exporter's
// mtime shows it is alive) and removes the file when it ends.
TEST(GatewayHostMetrics, HostThreadsChangeTheCountsAndTheFileFollowsIsRefreshedAndGoesAtTheEnd) {
  TempDir dir;
  const std::string path = dir.file("gateway-host.prom");
  // Atomic because the writer's thread calls take while the test changes the count.
  std::atomic<unsigned> connects{0};
  auto take = [&] {
    MetricsSnapshot s;
    s.version = "t";
    s.links = {LinkMetrics{"local", connects > 0, connects, 0}};
    return s;
  };
  const std::string up = "gateway_link_up{link=\"local\"} 1\n";
  {
    // Checks for a change at 20 ms and refreshes at 300 ms, short enough for the waits below. The
    // inner scope ends the writer before the last check, while the count and the function it uses
    // still exist.
    host::MetricsFile file(path, take, 20ms, 300ms);
    std::string error;
    // The first write is made on the calling thread before start, so the file is there at once and
    // a failure is reported to the caller.
    ASSERT_TRUE(file.write_now(error)) << error;
    EXPECT_EQ(testing_support::read_file(path), host::render_metrics(take()));
    file.start();
    connects = 1;
    EXPECT_TRUE(poll_until([&] { return testing_support::read_file(path).find(up) != std::string::npos; }, 2000ms));
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    // The contents no longer change here, so the inode is what tells a rewrite. The temporary file
    // is created while the old one still exists, so the two cannot share an inode number.
    EXPECT_TRUE(poll_until(
        [&] {
          struct stat now {};
          return stat(path.c_str(), &now) == 0 && now.st_ino != first.st_ino;
        },
        3000ms))
        << "not written again at the refresh";
    EXPECT_EQ(testing_support::read_file(path), host::render_metrics(take()));
  }
  EXPECT_EQ(access(path.c_str(), F_OK), -1) << "the file outlived its writer";
}

// ---- With gateway-host and the node exporter ------------------------------

class Scrapes {
 public:
  // Keeps a reference, so the exporter has to outlive this object.
  explicit Scrapes(const testing_support::NodeExporter &exporter) : exporter_(exporter) {}
  // Scrapes until `series` has `value`; every scrape must be one without
  // a textfile error.
  bool wait_for(const std::string &series, double value, std::chrono::milliseconds timeout = 30000ms) {
    return poll_until(
        [&] {
          last_ = exporter_.scrape();
          const auto error = testing_support::sample_value(last_, "node_textfile_scrape_error");
          // A missing sample compares unequal to 0.0 and so counts as an error too. Errors are
          // added up here and checked once at the end of the test, so one between two waits is not
          // lost.
          if (error != 0.0) errors_ += 1;
          return testing_support::sample_value(last_, series) == value;
        },
        timeout, 50ms);
  }
  // Answers from the last scrape that wait_for made and does not scrape again. Values read after
  // one wait therefore belong to the same moment and can be compared with each other.
  std::optional<double> value(const std::string &series) const { return testing_support::sample_value(last_, series); }
  const std::string &last() const { return last_; }
  int errors() const { return errors_; }

 private:
  const testing_support::NodeExporter &exporter_;
  std::string last_;
  int errors_ = 0;
};

TEST(GatewayHostMetrics, TheNodeExporterServesTheCountsAcrossAFailover) {
  testing_support::RestoreSigchld restore;
  TempDir dir;
  testing_support::NodeExporter exporter(dir.path());
  host_test::Cloud cloud;
  auto local = host_test::local_broker();
  const std::string file = dir.file("gateway-host.prom");
  host_test::HostRun host({"--local", local->address(), "--cloud", cloud.url(), "--gwid", "METRICS1", "--failover",
                           "2", "--retry", "0.5", "--retry-cap", "1", "--metrics-file", file});
  Scrapes scrapes(exporter);
  const std::string cloud_up = "gateway_link_up{link=\"cloud\"}";
  ASSERT_TRUE(scrapes.wait_for(cloud_up, 1)) << scrapes.last() << host.log();
  ASSERT_TRUE(scrapes.wait_for("gateway_link_up{link=\"local\"}", 1)) << scrapes.last() << host.log();
  // A link that is up has not necessarily subscribed yet, and readings published before the
  // subscription would not reach the host.
  ASSERT_TRUE(host.wait_for("[local] subscribed to gw/tesmorcc")) << host.log();
  EXPECT_EQ(scrapes.value("gateway_link_connects_total{link=\"cloud\"}"), 1);
  EXPECT_EQ(scrapes.value("gateway_link_connects_total{link=\"local\"}"), 1);
  EXPECT_EQ(scrapes.value("gateway_link_losses_total{link=\"cloud\"}"), 0);
  EXPECT_EQ(scrapes.value("gateway_failovers_total"), 0);
  EXPECT_EQ(scrapes.value("gateway_build_info{version=\"" GATEWAY_HOST_VERSION "\"}"), 1) << scrapes.last();
  EXPECT_EQ(mode_of(file) & 07777, 0644u);

  testing_support::Observer device(local->address(), 1883, "device/unused");
  for (int i = 1; i <= 20; ++i) device.publish("gw/tesmorcc", "reading " + std::to_string(i), 1);
  ASSERT_TRUE(scrapes.wait_for("gateway_messages_delivered_total", 20)) << scrapes.last() << host.log();
  EXPECT_EQ(scrapes.value("gateway_messages_accepted_total"), 20);

  // The node dies, and the server info names no live one until the
  // messages accepted meanwhile have been seen waiting.
  cloud.kill_node(0);
  cloud.point_nowhere();
  // The loss has to be seen before more is published; otherwise some of the ten readings could
  // still be handed to the dying node and the count waiting might not reach 10.
  ASSERT_TRUE(scrapes.wait_for(cloud_up, 0)) << scrapes.last() << host.log();
  for (int i = 21; i <= 30; ++i) device.publish("gw/tesmorcc", "reading " + std::to_string(i), 1);
  ASSERT_TRUE(scrapes.wait_for("gateway_outbox_waiting", 10)) << scrapes.last() << host.log();
  EXPECT_EQ(scrapes.value("gateway_messages_accepted_total"), 30);
  ASSERT_TRUE(scrapes.wait_for("gateway_failovers_total", 1)) << scrapes.last() << host.log();
  cloud.point_at(1);
  ASSERT_TRUE(scrapes.wait_for(cloud_up, 1)) << scrapes.last() << host.log();
  EXPECT_EQ(scrapes.value("gateway_link_connects_total{link=\"cloud\"}"), 2) << scrapes.last();
  // A series that is missing becomes 0 and fails the check.
  EXPECT_GE(scrapes.value("gateway_link_losses_total{link=\"cloud\"}").value_or(0), 1) << scrapes.last();
  ASSERT_TRUE(scrapes.wait_for("gateway_messages_delivered_total", 30)) << scrapes.last() << host.log();
  EXPECT_EQ(scrapes.value("gateway_messages_accepted_total"), 30);
  // The account closes: 30 accepted, 30 delivered, and none waiting, in flight or dropped.
  EXPECT_EQ(scrapes.value("gateway_outbox_waiting"), 0);
  EXPECT_EQ(scrapes.value("gateway_outbox_in_flight"), 0);
  EXPECT_EQ(scrapes.value("gateway_messages_dropped_total"), 0);
  // Still the first connection: the cloud's failover must not restart the local link.
  EXPECT_EQ(scrapes.value("gateway_link_connects_total{link=\"local\"}"), 1);
  EXPECT_EQ(scrapes.value("node_textfile_scrape_error"), 0);
  EXPECT_EQ(scrapes.errors(), 0) << "a scrape had a textfile error";
  // The host's line about a metrics file it cannot write begins this way, as the next test shows,
  // so none may appear in a good run.
  EXPECT_EQ(host.count("gateway-host: --metrics-file"), 0u) << host.log();

  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(access(file.c_str(), F_OK), -1) << "the file outlived the host";
  // The exporter reads the folder at each scrape: the host's series are gone.
  const std::string after = exporter.scrape();
  // The series must be absent, not 0: a stopped host makes no statement about its links.
  EXPECT_FALSE(testing_support::sample_value(after, cloud_up)) << after;
  EXPECT_EQ(testing_support::sample_value(after, "node_textfile_scrape_error"), 0) << after;
}

TEST(GatewayHostMetrics, AMetricsFileThatCannotBeWrittenStopsTheStartWithALine) {
  TempDir dir;
  const std::string file = dir.file("missing/gateway-host.prom");
  host_test::HostRun host(
      {"--local", "127.0.0.1", "--cloud", "http://127.0.0.1:1/info", "--metrics-file", file});
  EXPECT_EQ(host.wait(10000ms), 1) << host.log();
  // The whole log is compared, so the host must stop before any link has written a line. The text
  // after the option's name is the error that write_atomically gives for a missing folder.
  EXPECT_EQ(host.log(), "gateway-host: --metrics-file: cannot create " + host::temporary_path(file) +
                            ": No such file or directory\n");
}

}  // namespace
