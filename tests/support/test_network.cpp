/*
 * Builds a gateway and a server joined by a wire with chosen faults, out of three network
 * namespaces, veth pairs, two bridges, vde_switch and wirefilter. The constructor clears what dead
 * test processes left, sets up the devices, starts both programs, tries TCP connects across the
 * wire and measures the round trip. Delay, jitter, bandwidth and buffer are fixed then, as
 * wirefilter arguments. Loss and partition can change at any later time, since they are nftables
 * rules on the gateway's bridge. teardown() serves both the destructor and a constructor that
 * fails half-way.
 */
#include "test_network.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "loopback.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// Starts the name of each namespace made here, and is what the sweep for stale ones looks for, so
// both must use the same text.
constexpr const char *kPrefix = "lnw-";

std::string error_text() { return std::strerror(errno); }

// Forks, moves the child into `ns` and runs `argv` there with its output in
// `log`; `input` becomes its standard input when >= 0.
pid_t start_in(const std::string &ns, const std::vector<std::string> &argv, const std::string &log,
               int input = -1) {
  // Built before the fork: in a process with several threads the child may only make
  // async-signal-safe calls until it execs, and allocating memory is not one. The pointers lead
  // into `argv`, which outlives their use.
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const std::string path = "/run/netns/" + ns;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed: " + error_text());
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // setns() moves only the child, so the caller stays in its own namespace. The exit codes
    // follow the shell's habit: 126 when the setting up failed, 127 when the program could not be
    // run.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // The copy made by dup2 does not carry the close-on-exec flag, so standard input survives the
    // exec while the original descriptor closes.
    if (input >= 0) dup2(input, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Runs a command to its end; throws with its output when it fails.
void run(const std::vector<std::string> &argv, const std::string &log) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  {
    // Emptied for each command, so the text thrown below is this command's output alone. It also
    // creates the file, which the child opens without O_CREAT.
    std::ofstream truncate(log, std::ios::trunc);
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed: " + error_text());
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_APPEND);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave `status` unset and the child
  // unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure too, not just a non-zero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto &a : argv) command += a + " ";
    throw std::runtime_error("test network: '" + command + "' failed: " + read_file(log));
  }
}

// Signal 0 only checks that the process exists. A refusal such as EPERM means it does, so only
// ESRCH counts as dead.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Namespaces of test processes that died before their destructor ran.
void remove_stale_namespaces(const std::string &ip, const std::string &log) {
  DIR *dir = opendir("/run/netns");
  // No such folder means that no named namespace exists, so there is nothing to clear.
  if (!dir) return;
  // Names are gathered first and deleted after closedir(), so the folder does not change while it
  // is being read.
  std::vector<std::string> stale;
  while (dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // The number stops at the next dash: "lnw-1234-0-g" gives 1234, the pid of the process that
    // made it. A name without a number gives 0 and is left alone.
    const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
    if (pid > 0 && !alive(static_cast<pid_t>(pid))) stale.push_back(name);
  }
  closedir(dir);
  for (const auto &name : stale) {
    try {
      run({ip, "netns", "del", name}, log);
    } catch (const std::exception &) {
      // Another test process removed it first.
    }
  }
}

// Numbers the networks of this process, so that several can exist at once without sharing names.
std::atomic<int> networks{0};

// Tries a real connection, since the socket's file alone does not show that anyone listens.
bool unix_listening(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Returns a connected socket that the caller must close, or -1. The connection starts in the
// network namespace of the calling thread.
int connect_to(const std::string &address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = endpoint(address, port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TestNetwork::TestNetwork(const WireShape &shape) {
  if (geteuid() != 0) throw std::runtime_error("the test network needs root (network namespaces)");
  // The first network of process 1234 gets "lnw-1234-0-g", "-s" and "-w". The names are set before
  // build(), so teardown() can find whatever was made.
  const std::string base = kPrefix + std::to_string(getpid()) + "-" + std::to_string(networks++);
  gateway_ = base + "-g";
  server_ = base + "-s";
  wire_ = base + "-w";
  try {
    build(shape);
  } catch (...) {
    // The destructor does not run when the constructor throws, so a half-built network is removed
    // here.
    teardown();
    throw;
  }
}

TestNetwork::~TestNetwork() { teardown(); }

void TestNetwork::build(const WireShape &shape) {
  const std::string ip = find_program("ip"), log = dir_.file("ip.log");
  remove_stale_namespaces(ip, log);
  for (const auto &ns : {gateway_, server_, wire_}) {
    run({ip, "netns", "add", ns}, log);
    // A new namespace starts with its loopback device down.
    run({ip, "-n", ns, "link", "set", "lo", "up"}, log);
  }
  // Runs one ip command inside the wire's namespace, where the bridges, the taps and the near ends
  // of the veths live.
  auto wire = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {ip, "-n", wire_});
    run(args, log);
  };
  // gateway gw0 = g1 [bridge brg] ta = hub - wirefilter = tb [bridge brs] s1 = sv0 server
  wire({"link", "add", "g1", "type", "veth", "peer", "name", "gw0", "netns", gateway_});
  wire({"link", "add", "s1", "type", "veth", "peer", "name", "sv0", "netns", server_});
  // The two bridges share no device. Frames get from one to the other only through the taps, and
  // so through the hub and wirefilter.
  wire({"tuntap", "add", "dev", "ta", "mode", "tap"});
  wire({"tuntap", "add", "dev", "tb", "mode", "tap"});
  wire({"link", "add", "brg", "type", "bridge"});
  wire({"link", "add", "brs", "type", "bridge"});
  for (const auto &[port, bridge] : {std::pair{"g1", "brg"}, {"ta", "brg"}, {"s1", "brs"}, {"tb", "brs"}})
    wire({"link", "set", port, "master", bridge});
  for (const char *device : {"g1", "ta", "s1", "tb", "brg", "brs"}) wire({"link", "set", device, "up"});
  // Fixed hardware addresses and static neighbours: no ARP crosses the wire,
  // so a lost or delayed ARP frame never stands in for the condition.
  const std::string gateway_mac = "02:00:a9:fe:0a:01", server_mac = "02:00:a9:fe:0a:02";
  for (const auto &[ns, device, mac, address, peer, peer_mac] :
       {std::tuple{gateway_, "gw0", gateway_mac, kGatewayAddress, kServerAddress, server_mac},
        std::tuple{server_, "sv0", server_mac, kServerAddress, kGatewayAddress, gateway_mac}}) {
    run({ip, "-n", ns, "link", "set", device, "address", mac}, log);
    // Both addresses lie in the same /24, so the kernel's connected route is enough and no gateway
    // has to be set.
    run({ip, "-n", ns, "addr", "add", std::string(address) + "/24", "dev", device}, log);
    run({ip, "-n", ns, "link", "set", device, "up"}, log);
    run({ip, "-n", ns, "neigh", "replace", peer, "lladdr", peer_mac, "dev", device, "nud", "permanent"}, log);
  }

  // Both programs end when their standard input ends, so a pipe whose
  // writing end only this process holds also stops them if it dies.
  int pipe_fds[2];
  // Close-on-exec keeps the writing end out of the programs started below. If one of them held it,
  // closing it here would not end their input.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed: " + error_text());
  // Kept in the member at once, so that teardown() closes it if a later step throws.
  input_ = pipe_fds[1];
  const std::string sock = dir_.file("hub");
  switch_ = start_in(wire_, {find_program("vde_switch"), "--hub", "--tap", "ta", "--sock", sock},
                     dir_.file("switch.log"), pipe_fds[0]);
  // The hub's control socket exists a moment before it listens: until it
  // takes a connection, a wirefilter would be refused and end.
  const bool hub_ready = poll_until([&] { return unix_listening(sock + "/ctl"); }, 10s, 10ms);
  if (!hub_ready) {
    close(pipe_fds[0]);
    throw std::runtime_error("vde_switch did not start: " + read_file(dir_.file("switch.log")));
  }
  std::vector<std::string> filter{find_program("wirefilter"), "-v", sock + ":tap://tb"};
  if (shape.delay_ms > 0) {
    // A delay of 50 with a jitter of 10 becomes "50+10U". Jitter without a delay is ignored.
    std::string delay = std::to_string(shape.delay_ms);
    if (shape.jitter_ms > 0) delay += "+" + std::to_string(shape.jitter_ms) + "U";
    filter.insert(filter.end(), {"-d", delay});
  }
  if (shape.bandwidth > 0) filter.insert(filter.end(), {"-b", std::to_string(shape.bandwidth)});
  if (shape.buffer > 0) filter.insert(filter.end(), {"-c", std::to_string(shape.buffer)});
  // Loaded before the first connect below, so the wire carries the current loss and partition from
  // the start.
  apply_rules();

  // Ready when a TCP connection crosses the wire: a listener on the server,
  // connects from the gateway until one gets through. A wirefilter that
  // ended meanwhile is started again.
  int port = 0;
  // The socket stays in the server's namespace whichever thread holds it. Nobody accepts: the
  // kernel completes the handshake for a listening socket, which is all that connect() waits for.
  const int listener = on_server([&] { return listen_tcp(kServerAddress, port); });
  bool crossed = false;
  for (int attempt = 0; attempt < 5 && !crossed; ++attempt) {
    if (filter_ > 0) stop_process(filter_, 1s, 20ms);
    filter_ = start_in(wire_, filter, dir_.file("filter.log"), pipe_fds[0]);
    crossed = on_gateway([&] {
      return poll_until(
          [&] {
            int status = 0;
            if (waitpid(filter_, &status, WNOHANG) == filter_) return true;
            int fd = connect_to(kServerAddress, port);
            if (fd >= 0) close(fd);
            return fd >= 0;
          },
          10s, 20ms);
    });
    int status = 0;
    if (crossed && waitpid(filter_, &status, WNOHANG) == filter_) {
      filter_ = -1;
      crossed = false;
    }
  }
  // Kept until now because each wirefilter started above needs it as its input. The running
  // programs hold their own copies.
  close(pipe_fds[0]);
  if (!crossed) {
    close(listener);
    throw std::runtime_error("no TCP connection crossed the test wire: " + read_file(dir_.file("switch.log")) +
                             read_file(dir_.file("filter.log")));
  }
  std::vector<std::chrono::microseconds> trips;
  on_gateway([&] {
    for (int i = 0; i < 3; ++i) {
      // connect() returns when the answer to its SYN arrives, so its duration is about one round
      // trip.
      const auto start = std::chrono::steady_clock::now();
      int fd = connect_to(kServerAddress, port);
      trips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
      if (fd >= 0) close(fd);
    }
  });
  close(listener);
  std::sort(trips.begin(), trips.end());
  // The middle of three, so one slow connect does not distort it: 101, 103 and 140 ms give 103.
  round_trip_ = trips[1];
}

void TestNetwork::teardown() {
  // Closed before the programs are stopped, so they see their input end and can leave by
  // themselves.
  if (input_ >= 0) close(input_);
  input_ = -1;
  stop_process(filter_, 5s, 20ms);
  stop_process(switch_, 5s, 20ms);
  filter_ = switch_ = -1;
  std::string ip;
  try {
    ip = find_program("ip");
  } catch (const std::exception &) {
    // Without ip nothing can be deleted. The error is swallowed because this also runs from the
    // destructor, which must not throw.
    return;
  }
  // The veths, taps and bridges go with their namespaces.
  for (const auto &ns : {gateway_, server_, wire_}) {
    // After a failed build some names may have no namespace yet; those are skipped.
    if (ns.empty() || access(("/run/netns/" + ns).c_str(), F_OK) != 0) continue;
    try {
      run({ip, "netns", "del", ns}, dir_.file("teardown.log"));
    } catch (const std::exception &) {
    }
  }
}

void TestNetwork::enter(const std::string &ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open network namespace " + ns + ": " + error_text());
  // Changes only the calling thread, for good. Threads it starts later inherit the new namespace,
  // and sockets it opened before stay in the old one.
  const int rc = setns(fd, CLONE_NEWNET);
  // Saved before close(), which may overwrite errno.
  const std::string why = error_text();
  close(fd);
  if (rc != 0) throw std::runtime_error("cannot enter network namespace " + ns + ": " + why);
}

void TestNetwork::enter_gateway() const { enter(gateway_); }
void TestNetwork::enter_server() const { enter(server_); }

// The percentage applies to each frame in each direction. At 10, a request and its answer of one
// frame each both arrive in 0.9 * 0.9 = 81% of cases.
void TestNetwork::set_loss(int percent) {
  loss_ = percent;
  apply_rules();
}

void TestNetwork::set_partition(bool on) {
  // The loss is kept apart, so ending a partition brings back the percentage set earlier.
  partition_ = on;
  apply_rules();
}

// One table in the wire's namespace, replaced whole: frames crossing the
// gateway's bridge, either way.
void TestNetwork::apply_rules() const {
  std::ostringstream rules;
  // The first line creates the table if it is absent, so that the delete cannot fail on the first
  // load. nft applies a file as one transaction, so no frame passes between the old rules and the
  // new.
  rules << "table bridge wire\n"
        << "delete table bridge wire\n"
        << "table bridge wire {\n"
        << "  chain forward {\n"
        << "    type filter hook forward priority 0; policy accept;\n";
  // Frames from the gateway enter by g1 and those from the server by ta, so the pair covers both
  // directions and each frame is tested once.
  if (partition_) rules << "    iifname { \"g1\", \"ta\" } drop\n";
  // Draws a number from 0 to 99 for each frame: a loss of 30 drops it on 0 to 29.
  if (loss_ > 0) rules << "    iifname { \"g1\", \"ta\" } numgen random mod 100 < " << loss_ << " drop\n";
  rules << "  }\n}\n";
  const std::string file = dir_.write("rules.nft", rules.str());
  run({find_program("ip"), "netns", "exec", wire_, find_program("nft"), "-f", file}, dir_.file("nft.log"));
}

// Reads the kernel's counter for gw0, so headers and retransmissions count as well as payload. It
// runs from the device's creation, so a caller measures a span by the difference of two readings;
// -1 means the device was not found.
long long TestNetwork::gateway_sent_bytes() const {
  return on_gateway([] {
    // The calling thread's own namespace, not the process's.
    std::ifstream dev("/proc/thread-self/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
      const auto colon = line.find(':');
      // The two heading lines have no colon and are skipped here.
      if (colon == std::string::npos || line.substr(0, colon).find("gw0") == std::string::npos) continue;
      std::istringstream fields(line.substr(colon + 1));
      long long value = 0;
      // receive: bytes packets errs drop fifo frame compressed multicast; then transmit bytes
      for (int i = 0; i < 9; ++i) fields >> value;
      return value;
    }
    return -1LL;
  });
}

}  // namespace testing_support
