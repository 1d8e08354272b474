// A disconnect that the host asks for while the connect call still waits
// for the broker's answer. The silence is made in a network namespace of the
// test's own: the link's SYNs to port 1883 are dropped there until the test
// lets them through, and the kernel's next SYN retry connects.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local_host.h"
#include "locallink.h"
#include "server_config.h"
#include "process.h"

namespace {

using namespace local_test;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::poll_until;
using Clock = std::chrono::steady_clock;

// Runs a command to its end; its exit code.
int run(const std::vector<std::string> &argv, const std::string &log) {
  const pid_t pid = testing_support::spawn(argv, log);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A namespace with loopback up and an nftables table that drops SYNs to
// port 1883; removed with everything in it, also when the test fails.
class SilentNamespace {
 public:
  explicit SilentNamespace(const testing_support::TempDir &dir)
      : name_("links-silent-" + std::to_string(getpid())), log_(dir.file("netns.log")),
        ip_(testing_support::find_program("ip")), nft_(testing_support::find_program("nft")) {
    if (run({ip_, "netns", "add", name_}, log_) != 0)
      throw std::runtime_error("cannot create network namespace " + name_ + ": " + testing_support::read_file(log_));
    const std::string rules = dir.write("silence.nft",
                                        "table inet silence {\n"
                                        "  chain out {\n"
                                        "    type filter hook output priority 0;\n"
                                        "    tcp dport 1883 tcp flags & (syn | ack) == syn counter drop\n"
                                        "  }\n"
                                        "}\n");
    if (run({ip_, "-n", name_, "link", "set", "lo", "up"}, log_) != 0 ||
        run({ip_, "netns", "exec", name_, nft_, "-f", rules}, log_) != 0)
      throw std::runtime_error("cannot set up " + name_ + ": " + testing_support::read_file(log_));
  }
  ~SilentNamespace() { run({ip_, "netns", "del", name_}, log_); }
  const std::string &name() const { return name_; }
  std::string path() const { return "/var/run/netns/" + name_; }
  std::vector<std::string> exec(const std::vector<std::string> &argv) const {
    std::vector<std::string> full{ip_, "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  bool dropped_a_syn() const {
    // A file of its own for each listing: the log collects every command's
    // output, and an early listing's "packets 0" would stay in it.
    const std::string file = log_ + ".listing";
    std::remove(file.c_str());
    run(exec({nft_, "list", "table", "inet", "silence"}), file);
    const std::string listing = testing_support::read_file(file);
    return listing.find("counter packets ") != std::string::npos &&
           listing.find("counter packets 0 ") == std::string::npos;
  }
  void let_through() const {
    if (run(exec({nft_, "delete", "table", "inet", "silence"}), log_) != 0)
      ADD_FAILURE() << "cannot remove the rule: " << testing_support::read_file(log_);
  }

 private:
  std::string name_, log_, ip_, nft_;
};

void on_connect(mosquitto *, void *, int rc) { std::printf("connected %d\n", rc); }
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

TEST(LocalSetUp, DisconnectDuringASilentConnectEndsTheRunOnceItReturns) {
  testing_support::RestoreSigchld restore;
  testing_support::TempDir dir;
  SilentNamespace ns(dir);
  testing_support::BrokerFiles files;
  files.port = 1883;
  testing_support::write_broker_files(dir.path(), files);
  const pid_t broker = testing_support::spawn(
      ns.exec({testing_support::find_program("mosquitto"), "-c", dir.file("mosquitto.conf")}), dir.file("broker.out"));
  struct Stop {
    pid_t pid;
    ~Stop() { testing_support::stop_process(pid); }
  } stop{broker};
  ASSERT_TRUE(poll_until(
      [&] {
        return testing_support::read_file(dir.file("broker.log")).find("listen socket on port 1883") !=
               std::string::npos;
      },
      10s))
      << testing_support::read_file(dir.file("broker.out"));

  const std::string go = dir.file("go");
  Child child([&] {
    const int netns = open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0 || setns(netns, CLONE_NEWNET) != 0) return 100;
    register_collback_local(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
    std::thread host([&] {
      struct stat st;
      while (stat(go.c_str(), &st) != 0) std::this_thread::sleep_for(10ms);
      std::printf("disconnect %d\n", disconnect_local());
    });
    std::string digest;
    const int rc = start_client_local(0, kGateway, "127.0.0.1", 0, 0, digest);
    host.join();
    std::printf("returned %d\n", rc);
    return 0;
  });
  // The connect call waits for an answer to its SYN.
  ASSERT_TRUE(poll_until([&] { return ns.dropped_a_syn(); }, 10s));
  dir.write("go", "");
  ASSERT_TRUE(child.wait_out("disconnect 0\n")) << child.out() << child.err();
  ns.let_through();
  const auto through = Clock::now();
  // The kernel tries the SYN again after 1, 2 and 4 more seconds.
  ASSERT_TRUE(child.wait_out("returned 0\n", 15s)) << child.out() << child.err();
  EXPECT_LT(Clock::now() - through, 10s);
  const pid_t pid = child.pid();
  EXPECT_EQ(child.wait(), 0);
  const std::string log = testing_support::read_file(dir.file("broker.log"));
  EXPECT_EQ(count_of(log, connection_log(pid)), 1u) << log;
  EXPECT_NE(log.find(" disconnected.\n"), std::string::npos) << log;
}

}  // namespace
