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

#include "mosquitto_conf.h"

namespace bench {

namespace {

// Standard error as it was when the program started; QuietOutput moves
// fd 2 away, progress lines keep going here.
int progress_fd() {
  static int fd = dup(2);
  return fd;
}

void vprint(const char *format, va_list args) {
  char line[1024];
  int n = std::vsnprintf(line, sizeof line, format, args);
  if (n < 0) return;
  std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1);
  if (write(progress_fd(), line, length) < 0) return;
  if (write(progress_fd(), "\n", 1) < 0) return;
}

// What an exception from the fixture code says, where progress lines go:
// standard error is often /dev/null by then.
[[noreturn]] void report_exception() {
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
  progress_fd();
  std::set_terminate(report_exception);
  Options options;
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
  options.bin_dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  return options;
}

namespace {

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
  int fd = log && *log ? open(log, O_WRONLY | O_CREAT | O_APPEND, 0644) : open("/dev/null", O_WRONLY);
  fixture::redirect_output(fd, fd, saved_out_, saved_err_);
}

QuietOutput::~QuietOutput() { fixture::restore_output(saved_out_, saved_err_); }

pid_t spawn(const std::vector<std::string> &argv, const std::string &log, int cpu) {
  restore_sigchld();
  // Children do not inherit a pinned caller's processor unless asked.
  cpu_set_t set = allowed_cpus();
  if (cpu >= 0) {
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  }
  return fixture::spawn(argv, log, &set);
}

void stop_process(pid_t pid, std::chrono::milliseconds grace) {
  restore_sigchld();
  fixture::stop_process(pid, grace, 5ms);
}

ExitInfo run_to_end(const std::vector<std::string> &argv, const std::string &log) {
  Clock::time_point start = Clock::now();
  pid_t pid = spawn(argv, log);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) fail("wait4 failed: %s", std::strerror(errno));
  double seconds = seconds_between(start, Clock::now());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss, seconds};
}

bool poll_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout) {
  return fixture::poll_until(ready, timeout, 5ms);
}

void restore_sigchld() { signal(SIGCHLD, SIG_DFL); }

Broker::Broker(BrokerOptions options) : options_(std::move(options)) {
  if (options_.port == 0) options_.port = free_port(options_.address);
  std::ostringstream conf;
  conf << fixture::mosquitto_conf_head(dir_, false)
       // Acknowledgements held back by Nagle's algorithm stalled QoS 1
       // runs for whole timer ticks; the broker is the same for both sides.
       << "set_tcp_nodelay true\n"
       << "listener " << options_.port << " " << options_.address << "\n";
  if (!options_.psk_keys.empty()) {
    std::string keys;
    for (const auto &[identity, key] : options_.psk_keys) keys += identity + ":" + key + "\n";
    conf << "psk_hint gateway\n"
         << "psk_file " << dir_.write("psk", keys) << "\n";
  }
  if (!options_.users.empty()) {
    restore_sigchld();  // for mosquitto_passwd's exit status
    conf << "allow_anonymous false\n"
         << "password_file " << fixture::mosquitto_password_file(dir_, options_.users) << "\n";
  } else {
    conf << "allow_anonymous true\n";
  }
  dir_.write("mosquitto.conf", conf.str());
  pid_ = spawn({find_program("mosquitto"), "-c", dir_.file("mosquitto.conf")}, dir_.file("stdout.log"),
               options_.cpu);
  if (!poll_until([&] { return port_open(options_.address, options_.port); }, 10000ms))
    fail("mosquitto did not start: %s%s", read_file(dir_.file("stdout.log")).c_str(),
         read_file(dir_.file("broker.log")).c_str());
}

Broker::~Broker() { stop_process(pid_); }

HttpServer::HttpServer(const std::string &bin_dir, const std::string &user, const std::string &password) {
  const std::string dir = dir_.path();
  const char *realm = "gateway";
  // htdigest reads the password twice from its input when that is no terminal.
  const std::string command =
      find_program("htdigest") + " -c '" + dir + "/htdigest' " + realm + " '" + user + "' >/dev/null 2>&1";
  FILE *htdigest = popen(command.c_str(), "w");
  if (!htdigest) fail("cannot run htdigest");
  std::fprintf(htdigest, "%s\n%s\n", password.c_str(), password.c_str());
  if (pclose(htdigest) != 0) fail("htdigest failed");

  const int sink_port = free_port();
  sink_ = spawn({bin_dir + "/bench_sink", std::to_string(sink_port)}, dir + "/sink.log");
  if (!poll_until([&] { return port_open("127.0.0.1", sink_port); }, 10000ms))
    fail("bench_sink did not start: %s", read_file(dir + "/sink.log").c_str());

  port_ = free_port();
  std::ofstream conf(dir + "/lighttpd.conf");
  // Request bodies stream to the backend as they arrive: buffering them
  // (the default) would put 256 MiB through temporary files.
  conf << "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_proxy\")\n"
       << "server.document-root = \"" << dir << "\"\n"
       << "server.bind = \"127.0.0.1\"\n"
       << "server.port = " << port_ << "\n"
       << "server.errorlog = \"" << dir << "/error.log\"\n"
       << "server.stream-request-body = 2\n"
       << "server.stream-response-body = 2\n"
       << "auth.backend = \"htdigest\"\n"
       << "auth.backend.htdigest.userfile = \"" << dir << "/htdigest\"\n"
       << "auth.require = (\"/\" => (\"method\" => \"digest\", \"realm\" => \"" << realm
       << "\", \"require\" => \"valid-user\"))\n"
       << "proxy.server = (\"\" => ((\"host\" => \"127.0.0.1\", \"port\" => " << sink_port << ")))\n";
  conf.close();
  lighttpd_ = spawn({find_program("lighttpd"), "-D", "-f", dir + "/lighttpd.conf"}, dir + "/lighttpd.log");
  if (!poll_until([&] { return port_open("127.0.0.1", port_); }, 10000ms))
    fail("lighttpd did not start: %s%s", read_file(dir + "/lighttpd.log").c_str(),
         read_file(dir + "/error.log").c_str());
}

HttpServer::~HttpServer() {
  stop_process(lighttpd_);
  stop_process(sink_);
}

std::string HttpServer::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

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
  std::ofstream(options.results, std::ios::app) << line << "\n";
}

}  // namespace

void write_row(const Options &options, const Row &row) {
  double ratio = row.raw != 0 ? row.lib / row.raw : 0;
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
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long heap_bytes() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

}  // namespace bench
