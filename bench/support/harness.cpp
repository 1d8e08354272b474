/*
 * Provides the process control, output and statistics that the benchmark programs build on.
 * parse_options comes first: it keeps a copy of the original standard error and installs the
 * handler that reports uncaught exceptions there, before QuietOutput redirects the streams. Child
 * processes are started on the processors the program began with, and SIGCHLD is restored first so
 * that they can be waited for. Measured values flow from alternate through median into write_row,
 * which judges the ratio and appends one table line to the results file.
 */
#include "harness.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

// Standard error as it was when the program started; QuietOutput moves
// fd 2 away, progress lines keep going here.
int progress_fd() {
  // The copy is made on the first call only, so that call has to come before standard error is
  // redirected; parse_options sees to it.
  static int fd = dup(2);
  return fd;
}

void vprint(const char *format, va_list args) {
  char line[1024];
  int n = std::vsnprintf(line, sizeof line, format, args);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had. A text of 2000 characters is cut to
  // the 1023 that fit beside the terminator.
  std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1);
  if (write(progress_fd(), line, length) < 0) return;
  if (write(progress_fd(), "\n", 1) < 0) return;
}

// What an exception from the fixture code says, where progress lines go:
// standard error is often /dev/null by then.
[[noreturn]] void report_exception() {
  // Rethrowing the current exception is the way to get at its type and message inside a terminate
  // handler, which must not return.
  try {
    if (std::current_exception()) std::rethrow_exception(std::current_exception());
    progress("terminated");
  } catch (const std::exception &e) {
    progress("%s", e.what());
  } catch (...) {
    progress("terminated by an unknown exception");
  }
  std::_Exit(1);
}

}  // namespace

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Options parse_options(int argc, char **argv) {
  // The descriptor is saved before the handler is installed, since the handler prints through it.
  progress_fd();
  std::set_terminate(report_exception);
  Options options;
  // An option that takes a value matches only when another argument follows; as the last argument
  // it ends in the usage message.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--smoke")
      options.smoke = true;
    else if (arg == "--results" && i + 1 < argc)
      options.results = argv[++i];
    else if (arg == "--only" && i + 1 < argc)
      options.only = argv[++i];
    else if (arg == "--raw-line")
      options.raw_line = true;
    else
      fail("usage: %s [--smoke] [--results FILE] [--only PART] [--raw-line]", argv[0]);
  }
  // Resolved through /proc, so the helper programs are found whatever the working directory is.
  options.bin_dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  return options;
}

namespace {

// The set is read once, from the calling thread, so the first call must precede any pinning. That
// holds because pin_thread is given a processor from placement(), which reads this set before it
// chooses one.
cpu_set_t &allowed_cpus() {
  static cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    if (sched_getaffinity(0, sizeof s, &s) != 0) CPU_ZERO(&s);
    return s;
  }();
  return set;
}

}  // namespace

const Placement &placement() {
  static const Placement chosen = [] {
    Placement p;
    // BENCH_PIN=0 leaves placement to the scheduler.
    const char *pin = std::getenv("BENCH_PIN");
    if (pin && std::string(pin) == "0") return p;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed_cpus())) cpus.push_back(cpu);
    // Processor 0 takes more of the machine's interrupts: the last ones.
    if (cpus.size() >= 4) {
      // With processors 0 to 7 allowed, the broker gets 5, the loop threads 6 and the host thread
      // 7. With fewer than four, the fields stay at -1 and pin_thread does nothing.
      p.broker = cpus[cpus.size() - 3];
      p.loop = cpus[cpus.size() - 2];
      p.host = cpus[cpus.size() - 1];
    }
    return p;
  }();
  return chosen;
}

void pin_thread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void unpin_thread() { pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &allowed_cpus()); }

void progress(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
}

void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
  // Children (brokers, servers) die with our process group in run.sh; exit
  // without running destructors that might wait on a stuck library thread.
  std::_Exit(1);
}

QuietOutput::QuietOutput() {
  const char *log = std::getenv("BENCH_LOG");
  // An empty BENCH_LOG counts as unset. Appending lets several QuietOutput objects, or several
  // programs, share one log without overwriting each other.
  int fd = log && *log ? open(log, O_WRONLY | O_CREAT | O_APPEND, 0644) : open("/dev/null", O_WRONLY);
  testing_support::redirect_output(fd, fd, saved_out_, saved_err_);
}

QuietOutput::~QuietOutput() { testing_support::restore_output(saved_out_, saved_err_); }

namespace {

// On every processor this program started with: children do not inherit a
// pinned caller's processor. SIGCHLD back first, so that they can be reaped.
pid_t spawn_unpinned(const std::vector<std::string> &argv, const std::string &log) {
  restore_sigchld();
  return testing_support::spawn(argv, log, &allowed_cpus());
}

}  // namespace

ExitInfo run_to_end(const std::vector<std::string> &argv, const std::string &log) {
  // Taken before the spawn, so the cost of starting the process is part of the result.
  Clock::time_point start = Clock::now();
  pid_t pid = spawn_unpinned(argv, log);
  int status = 0;
  rusage usage{};
  // wait4 yields the resource usage of this one child, where getrusage would mix in children
  // reaped earlier. It would fail with ECHILD if SIGCHLD were still ignored.
  if (wait4(pid, &status, 0, &usage) != pid) fail("wait4 failed: %s", std::strerror(errno));
  double seconds = seconds_between(start, Clock::now());
  // On Linux ru_maxrss is already in KiB.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss, seconds};
}

BrokerOptions broker_options(const std::string &address, int port) {
  BrokerOptions options;
  options.address = address;
  options.port = port;
  options.observer = false;
  options.log_everything = false;
  // Acknowledgements held back by Nagle's algorithm stalled QoS 1 runs;
  // the broker is the same for both sides.
  options.tcp_nodelay = true;
  options.cpu = placement().broker;
  return options;
}

SinkServer::SinkServer(const std::string &bin_dir, const std::string &user, const std::string &password,
                       const std::string &address) {
  // The sink has to listen before lighttpd is created, since lighttpd is given its port as the
  // backend.
  const int sink_port = free_port();
  sink_ = spawn_unpinned({bin_dir + "/bench_sink", std::to_string(sink_port)}, dir_.file("sink.log"));
  if (!poll_until([&] { return port_open("127.0.0.1", sink_port); }, 10000ms, kPollStep))
    fail("bench_sink did not start: %s", read_file(dir_.file("sink.log")).c_str());
  lighttpd_ = std::make_unique<testing_support::Lighttpd>(user, password, false, sink_port, address);
}

SinkServer::~SinkServer() {
  // The front goes first, so that it no longer passes requests on while its backend stops.
  lighttpd_.reset();
  // A client start may have left SIGCHLD ignored, and then the kernel discards a child's exit
  // status before it can be waited for.
  restore_sigchld();
  testing_support::stop_process(sink_, 5000ms, kPollStep);
}

// Works on a copy, so the caller's values keep their round order. {3, 1, 2} gives 2, {1, 2, 3, 10}
// gives 2.5, and an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Both vectors get one value per round, so lib[i] and raw[i] were measured next to each other. The
// callbacks never overlap.
Paired alternate(int rounds, const std::function<double()> &lib, const std::function<double()> &raw) {
  Paired paired;
  for (int round = 0; round < rounds; ++round) {
    // Alternating the order spreads warm caches and drifting load evenly.
    if (round % 2 == 0) {
      paired.lib.push_back(lib());
      paired.raw.push_back(raw());
    } else {
      paired.raw.push_back(raw());
      paired.lib.push_back(lib());
    }
  }
  return paired;
}

namespace {

// Shows three significant digits, but whole numbers from 100 up to a million, where %.3g would
// turn 117000 into 1.17e+05. 12.345 becomes 12.3 and 1234567 becomes 1.23e+06.
std::string number(double value) {
  char text[64];
  if (value != 0 && (value >= 1e6 || value < 0.01))
    std::snprintf(text, sizeof text, "%.3g", value);
  else if (value >= 100)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

void append_line(const Options &options, const std::string &line) {
  progress("%s", line.c_str());
  if (options.results.empty()) return;
  // The temporary stream is closed at the end of the statement, so rows already written survive a
  // later fail(), which exits without flushing streams.
  std::ofstream(options.results, std::ios::app) << line << "\n";
}

}  // namespace

void write_row(const Options &options, const Row &row) {
  // A raw value of 0 gives a ratio of 0 instead of a division by zero.
  double ratio = row.raw != 0 ? row.lib / row.raw : 0;
  // A band takes precedence over the target. With a band of 0.02, 0.985 is met and 0.97 is not;
  // with a target of 0.98 and higher being better, 575 against 600 gives 0.958 and is not met.
  bool met = row.band != 0                ? std::abs(ratio - 1) <= row.band
             : row.higher_is_better ? ratio >= row.target
                                    : ratio <= row.target;
  char ratio_text[32], target_text[32];
  std::snprintf(ratio_text, sizeof ratio_text, "%.3f", ratio);
  if (row.band != 0)
    std::snprintf(target_text, sizeof target_text, "1 ± %.2f", row.band);
  else
    std::snprintf(target_text, sizeof target_text, "%s %.2f", row.higher_is_better ? ">=" : "<=", row.target);
  append_line(options, "| " + row.benchmark + " | " + ratio_text + " | " + number(row.lib) + " " + row.unit +
                           " | " + number(row.raw) + " " + row.unit + " | " + target_text + " | " +
                           (met ? "yes" : "**no**") + " |");
}

void write_note(const Options &options, const std::string &benchmark, const std::string &lib,
                const std::string &raw, const std::string &target, const std::string &verdict) {
  append_line(options, "| " + benchmark + " | - | " + lib + " | " + raw + " | " + target + " | " + verdict + " |");
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts in pages: with pages of 4096 bytes, each resident page adds 4 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long heap_bytes() {
  struct mallinfo2 info = mallinfo2();
  // Large blocks that malloc maps directly are missing from uordblks, so hblkhd is added.
  return static_cast<long>(info.uordblks + info.hblkhd);
}

}  // namespace bench
