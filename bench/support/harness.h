// What every benchmark program shares: options, servers on loopback started
// and stopped by pid, the quiet standard streams, medians and the result
// rows that bench/run.sh turns into the table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "lighttpd.h"
#include "loopback.h"
#include "process.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_between(Clock::time_point from, Clock::time_point to);

struct Options {
  bool smoke = false;
  std::string results;  // file that receives the table rows
  std::string bin_dir;  // folder of this program and its helpers
  std::string only;     // --only NAME: just that part of the program
  bool raw_line = false;  // --raw-line: the raw side prints publishFromUart's result line too
  // Whether the part named `name` runs: all of them unless --only names one.
  bool runs(const char *name) const { return only.empty() || only == name; }
};
Options parse_options(int argc, char **argv);

// Fixed processors for the broker, the network loop threads of both sides
// and the publishing host thread. Left to the scheduler, each connection's
// threads land wherever they first ran, and one side may keep a luckier
// placement for the whole run (a shared cache with the broker, a quieter
// processor) than the other: that showed as ratios far from 1 with nothing
// in the code to explain them. -1: not pinned (too few processors).
struct Placement {
  int broker = -1, loop = -1, host = -1;
};
const Placement &placement();
// Binds the calling thread to `cpu` (nothing for -1); back to every allowed
// processor with unpin_thread().
void pin_thread(int cpu);
void unpin_thread();

// Progress lines for the person running the benchmarks: standard error as
// it was before QuietOutput took it.
void progress(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Sends standard output and standard error to /dev/null (or to the file in
// BENCH_LOG) for the life of the object, so the libraries' progress lines and
// libcurl's trace cost the same on both sides and stay off the terminal.
class QuietOutput {
 public:
  QuietOutput();
  ~QuietOutput();
  QuietOutput(const QuietOutput &) = delete;
  QuietOutput &operator=(const QuietOutput &) = delete;

 private:
  int saved_out_, saved_err_;
};

// Temporary folders, files, programs and servers as the tests have them;
// their errors end the program with the message (see parse_options).
using testing_support::Broker;
using testing_support::BrokerOptions;
using testing_support::find_program;
using testing_support::free_loopback_address;
using testing_support::free_port;
using testing_support::port_open;
using testing_support::read_file;
using testing_support::restore_sigchld;
using testing_support::TempDir;

// The options of the brokers of both sides: few log lines, Nagle's
// algorithm off, the broker's processor, no observers.
BrokerOptions broker_options(const std::string &address, int port);

// Runs `argv` to its end; the exit code (-1 on a signal) and its peak RSS.
struct ExitInfo {
  int code;
  long max_rss_kib;
  double seconds;
};
ExitInfo run_to_end(const std::vector<std::string> &argv, const std::string &log);

// The benchmarks' readiness checks (testing_support::poll_until) look
// every 5 ms.
using testing_support::poll_until;
constexpr std::chrono::milliseconds kPollStep = 5ms;

// lighttpd demanding HTTP Digest for everything and passing what passes to
// bench_sink, which reads and discards the body and answers 200 with a
// server-info document that also tells how many body bytes it read.
class SinkServer {
 public:
  // lighttpd on `address` (a server host's own address in the network
  // benchmark); the sink stays on that host's loopback.
  SinkServer(const std::string &bin_dir, const std::string &user, const std::string &password,
             const std::string &address = "127.0.0.1");
  ~SinkServer();
  SinkServer(const SinkServer &) = delete;
  SinkServer &operator=(const SinkServer &) = delete;
  std::string url(const std::string &path) const { return lighttpd_->url(path); }

 private:
  TempDir dir_;
  pid_t sink_ = -1;
  std::unique_ptr<testing_support::Lighttpd> lighttpd_;
};

double median(std::vector<double> values);

// Runs `lib` and `raw` `rounds` times each, alternating which goes first,
// and collects one value per round and side.
struct Paired {
  std::vector<double> lib, raw;
};
Paired alternate(int rounds, const std::function<double()> &lib, const std::function<double()> &raw);

// One line of the table. `higher_is_better` decides how the ratio
// lib/raw is held against `target`.
struct Row {
  std::string benchmark;
  double lib;
  double raw;
  std::string unit;
  bool higher_is_better;
  double target;
  // Non-zero: the ratio should stay within 1 ± band either way (the noise
  // floor, where both sides run the same code); `target` is then unused.
  double band = 0;
};
void write_row(const Options &options, const Row &row);
// A row whose values are not compared as a ratio (memory and the like);
// `verdict` fills the last column.
void write_note(const Options &options, const std::string &benchmark, const std::string &lib,
                const std::string &raw, const std::string &target, const std::string &verdict);

// Memory of this process: resident set, and heap bytes in use over all
// malloc arenas.
long rss_kib();
long heap_bytes();

}  // namespace bench
