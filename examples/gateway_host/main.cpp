// gateway-host: the reference host of the three link libraries.
//
// It uses the libraries the way a gateway's main process does: it loads them
// by path with dlopen, registers its handlers, runs each link's blocking start
// function on a thread of its own and bridges the local request topic to the
// cloud data topic and cloud requests to the local broker. Ctrl-C or SIGTERM
// ends every link through its disconnect operation; SIGHUP reloads the
// configuration file (config.h), starting again only the links whose
// options changed, and SIGUSR1 is answered with a line. Under a service
// manager it tells its readiness and the links' states (notify.h).
//
// For fleets it adds what the libraries leave to their host: a run that is
// not back soon after a loss is ended so that the cloud link follows the
// server info to a live node (loss_timer.h), so is a run whose broker has
// left QoS 1 messages unacknowledged too long (ack_watch.h), the cloud
// link's reconnects after a loss and the restarts are spread with jitter
// (backoff.h), and messages for the cloud are stored and forwarded with
// QoS 1 (bridge.h).
//
// The libraries take libmosquitto, libcurl and jsoncpp from the process, so
// this program links all three itself.
#include <curl/curl.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "config.h"
#include "journal.h"
#include "link.h"
#include "link_metrics.h"
#include "loss_timer.h"
#include "notify.h"
#include "metrics.h"
#include "options.h"
#include "secrets.h"

namespace {

using namespace host;

Options options;

// Local before UART: whichever is loaded first defines the shared objects.
// The links are loaded, started and reported in this order.
constexpr Kind kStartOrder[] = {Kind::local, Kind::uart, Kind::cloud};

// ---- Shared state of the handlers and the main thread --------------------

// What each link's thread reads: a copy of the options of its own, and its
// own stop, both replaced only while that link is not running (a reload).
std::array<Options, 3> link_options;
std::array<std::unique_ptr<StopFlag>, 3> link_stops;
const Options &settings(Kind kind) { return link_options[adapter::index(kind)]; }
StopFlag &stop_of(Kind kind) { return *link_stops[adapter::index(kind)]; }
// Whether each link is up, as its handlers last said: the STATUS= line.
std::array<std::atomic<bool>, 3> link_up{};
int wake_fds[2] = {-1, -1};  // self-pipe: signals and ended links wake main

std::unique_ptr<Bridge> bridge;  // set when the cloud link runs

void wake_main(char why) {
  // write(2) is async-signal-safe; a full pipe already holds a wake-up.
  ssize_t ignored = write(wake_fds[1], &why, 1);
  (void)ignored;
}

void link_ended() { wake_main('e'); }

// ---- Signals --------------------------------------------------------------
//
// The handler only records what a signal asks for; the main thread acts on
// it. SIGHUP (a closed terminal, a service manager's reload) and SIGUSR1
// must not end the host: their default action would kill it, and both
// brokers would publish its will, a false "gateway gone".
enum Request : unsigned { kStop = 1, kReload = 2, kStatus = 4 };
std::atomic<unsigned> requests{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "the signal handler needs a lock-free atomic");

void on_signal(int number) {
  int saved = errno;
  requests.fetch_or(number == SIGHUP ? kReload : number == SIGUSR1 ? kStatus : kStop);
  wake_main('s');
  errno = saved;
}

// The signals with a handler. Every thread but main blocks them, so that
// the libraries' pauses and loops are never cut short by one.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, number);
  return set;
}

// First thing in main, before any thread exists: a signal that arrives
// during the start-up waits, blocked, until the main loop takes it, and
// every thread started later inherits the mask. SIGUSR2 is ignored. The
// loss timers interrupt a link's thread with a signal of the host's own
// (link.h), which no thread blocks.
bool set_up_signals() {
  sigset_t handled = handled_signals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGUSR2, SIG_IGN);
  install_interrupt_handler();
  if (pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("gateway-host: pipe2");
    return false;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_mask = handled;  // one handler at a time
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaction(number, &action, nullptr);
  return true;
}

// The shortest pause before the cloud link reconnects after a loss: the
// reconnect delay that libmosquitto's own loop keeps.
constexpr std::chrono::milliseconds kReconnectFloor{1000};

// A number in [0, 1) from a source of this process's own, so that the
// gateways of a fleet draw different pauses.
double random_unit() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}() ^ static_cast<std::uint64_t>(getpid())};
  std::lock_guard<std::mutex> lock(mutex);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// ---- The links' parts in the bridge ----------------------------------------

// Whether the host runs the link of `kind`, by the options.
bool wanted(Kind kind) {
  switch (kind) {
    case Kind::cloud: return !options.cloud_url.empty();
    case Kind::local: return !options.local_host.empty();
    case Kind::uart: return !options.uart_host.empty();
  }
  return false;
}

// The local side is either the local link or, in the serial-side process,
// the UART link; cloud requests go there.
int publish_to_local_side(const std::string &payload) {
  for (Kind kind : {Kind::local, Kind::uart})
    if (link(kind).started) return link(kind).api.publish(payload.c_str(), settings(Kind::cloud).to_local.c_str());
  return -1;
}

// Fetches the server info before each start of the cloud link.
bool fetch_server_info(adapter::StartArgs &args) {
  const Options &options = settings(Kind::cloud);
  std::string params = options.cloud_params.empty() ? "{\"gwID\":\"" + options.gwid + "\"}" : options.cloud_params;
  // The response sink needs a zero-filled area of 65,537 bytes.
  std::vector<char> response(65537, '\0');
  std::vector<char> body(params.begin(), params.end());
  body.push_back('\0');
  int rc = link(Kind::cloud).api.getserver_info(options.cloud_url.c_str(), body.data(), response.data());
  if (rc != 0) {
    std::printf("[cloud] getserver_info: %d (%s)\n", rc, rc == 5 ? "time-out" : "failure");
    return false;
  }
  args.server_info = response.data();
  return true;
}

// What each link does beyond connecting and subscribing: the cloud link
// feeds the bridge and takes its requests to the local side; the local
// links' requests go to the bridge.
void wire(Link &l) {
  const Kind kind = l.api.kind;
  const Options &options = link_options[adapter::index(kind)] = ::options;
  l.on_up = nullptr;
  l.on_down = nullptr;
  l.verbose = options.verbose;
  l.retry = options.retry;
  l.retry_cap = options.retry_cap;
  l.args.gwid = options.gwid.c_str();
  switch (l.api.kind) {
    case Kind::cloud:
      l.publish_qos = 1;
      l.args.will = "{\"cmd\":\"15\",\"gwID\":\"" + options.gwid + "\"}";
      l.prepare = fetch_server_info;
      l.after_run = [] { bridge->run_ended(); };
      l.on_up = [] { bridge->link_up(); };
      l.on_down = [] { bridge->link_down(); };
      // A loss ends the run at once and the host reconnects by itself
      // (link.h): after libmosquitto's own first pause of 1 s plus a draw
      // of this gateway's own up to the jitter, for every attempt, so that
      // a fleet whose broker restarts does not come back in step.
      l.own_reconnects = true;
      l.reconnect_floor = kReconnectFloor;
      l.reconnect_spread = options.reconnect_jitter;
      l.on_request = [](const std::string &payload) {
        int rc = publish_to_local_side(payload);
        std::printf("[bridge] cloud -> local %s: %s\n", settings(Kind::cloud).to_local.c_str(),
                    rc == 0 ? "sent" : rc < 0 ? "dropped, local link down" : mosquitto_strerror(rc));
      };
      l.on_acknowledged = [] { bridge->acknowledged(); };
      l.failover_at_once = true;
      l.timer = std::make_unique<LossTimer>("cloud", options.failover, [&l] { end_run(l); },
                                            options.ack_failover.count() > 0);
      // A node that stops acknowledging is left as one that is not back.
      bridge->watch_acknowledgements(l.publish_qos == 1 ? options.ack_failover : std::chrono::milliseconds(0),
                                     [&l] { l.timer->end_now(); });
      break;
    case Kind::local:
      l.args.host = options.local_host.c_str();
      l.timer = std::make_unique<LossTimer>("local", options.local_failover, [&l] { end_run(l); });
      break;
    case Kind::uart:
      // Returns only when a set-up step fails: it reconnects by itself.
      l.restarts = false;
      l.args.host = options.uart_host.c_str();
      break;
  }
  if (l.api.kind != Kind::cloud) {
    const char *name = l.name();
    l.on_request = [name](const std::string &payload) {
      if (link(Kind::cloud).started)
        bridge->accept(payload);
      else
        std::printf("[bridge] %s -> cloud data topic: dropped, cloud link down\n", name);
    };
  }
  // The STATUS= line follows every change.
  const std::size_t i = adapter::index(kind);
  l.on_up = [i, then = std::move(l.on_up)] {
    if (then) then();
    link_up[i] = true;
    wake_main('l');
  };
  l.on_down = [i, then = std::move(l.on_down)] {
    if (then) then();
    link_up[i] = false;
    wake_main('l');
  };
}

// Starts the link's thread with a stop of its own.
void start_link(Link &l) {
  std::unique_ptr<StopFlag> &flag = link_stops[adapter::index(l.api.kind)];
  flag = std::make_unique<StopFlag>();
  l.done = false;
  start(l, *flag, random_unit, link_ended);
}

// ---- What the main thread answers -----------------------------------------

// The Scope bits of the links that run.
unsigned running_links() {
  return (wanted(Kind::cloud) ? kCloudLink : 0u) | (wanted(Kind::local) ? kLocalLink : 0u) |
         (wanted(Kind::uart) ? kUartLink : 0u);
}

std::string reload_failure;  // after the links' states until a reload succeeds

std::string status_line() {
  std::vector<LinkState> states;
  for (Link &l : links())
    if (l.started)
      states.push_back({l.name(), l.api.row().has_disconnect_slot, link_up[adapter::index(l.api.kind)],
                        l.connects.load()});
  return status_text(states) + reload_failure;
}

// Ends a link and starts it again with the options as they are now.
void restart_link(Link &l) {
  std::printf("gateway-host: reload: the %s link starts again with its new settings\n", l.name());
  stop_of(l.api.kind).raise();
  l.api.disconnect();
  stop(l);
  l.timer.reset();
  // The threads started here (the link's, its loss timer's) inherit the
  // mask: the signals stay the main thread's.
  sigset_t handled = handled_signals(), previous;
  pthread_sigmask(SIG_BLOCK, &handled, &previous);
  wire(l);
  start_link(l);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// SIGHUP: the configuration file again. What changed is applied, a link
// whose options are unchanged carries on connected; a file that cannot be
// used leaves everything as it runs. Returns the STATUS= text it sent.
std::string reload(Notifier &notifier) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  notifier.send(reloading_message(static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                                  static_cast<unsigned long long>(now.tv_nsec) / 1000u));
  if (options.config_file.empty()) {
    std::printf("gateway-host: reload requested (SIGHUP): no configuration file is read, so nothing changes; "
                "the links carry on\n");
  } else {
    std::printf("gateway-host: reload requested (SIGHUP): reading %s\n", options.config_file.c_str());
    Options next;
    std::string error;
    if (!reread(options, next, error)) {
      std::fprintf(stderr, "gateway-host: reload failed, running on as before: %s\n", error.c_str());
      reload_failure = "; reload failed: " + error;
    } else {
      reload_failure.clear();
      ReloadPlan plan = plan_reload(options, next, running_links());
      for (const std::string &name : plan.kept)
        std::printf("gateway-host: reload: %s changed; it takes effect at the next start\n", name.c_str());
      options = std::move(plan.applied);
      for (Link &l : links()) l.verbose = options.verbose;
      for (Kind kind : kStartOrder)
        if (plan.restart & (kind == Kind::cloud ? kCloudLink : kind == Kind::local ? kLocalLink : 0u))
          restart_link(link(kind));
      std::printf("gateway-host: reload done%s\n", plan.restart ? "" : ": no link had to start again");
    }
  }
  std::string status = status_line();
  notifier.send("READY=1\nSTATUS=" + status);
  return status;
}

// One line for SIGUSR1: each link that runs, whether it is up and how often
// it connected, and the bridge's counts. The UART library tells the host of
// no losses, so that link shows its connects only.
void report_status() {
  std::string line = "gateway-host: status:";
  const char *separator = " ";
  for (Link &l : links()) {
    if (!l.started) continue;
    line += separator;
    line += l.name();
    if (l.api.row().has_disconnect_slot) line += l.clock.up() ? " up" : " down";
    line += " (connects: " + std::to_string(l.connects.load()) + ")";
    separator = ", ";
  }
  if (bridge) {
    BridgeCounts c = bridge->counts();
    line += "; cloud messages: " + std::to_string(c.accepted) + " accepted, " + std::to_string(c.delivered) +
            " delivered, " + std::to_string(c.resent) + " sent again, " + std::to_string(c.dropped) +
            " dropped, " + std::to_string(c.waiting) + " waiting, " + std::to_string(c.in_flight) + " in flight";
  }
  std::printf("%s\n", line.c_str());
}

// The exit status once the links have ended: a requested stop (SIGINT,
// SIGTERM) is a success, as service managers count it, even when a link
// never connected; links that ended by themselves fail when one never did.
int exit_status(bool stop_requested, bool a_link_never_connected) {
  return a_link_never_connected && !stop_requested ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (!set_up_signals()) return 1;
  // Line-buffered, so that a log file shows each event as it happens.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before any thread, and before the first line.
  JournalRelay journal;
  journal.start();
  int exit_code = 0;
  if (!parse(argc, argv, options, exit_code)) return exit_code;
  std::string secret_error;
  if (!load_secrets(options, secret_error)) {
    std::fprintf(stderr, "gateway-host: %s\n", secret_error.c_str());
    return kExitConfig;
  }
  Notifier notifier;

  for (Kind kind : kStartOrder)
    if (wanted(kind) && !load(link(kind), options.lib_dir)) return 1;
  // Tried before the bridge takes up its folder, which would report its
  // counts at the end; the thread writes the rest once the links run.
  std::unique_ptr<MetricsFile> metrics;
  if (!options.metrics_file.empty()) {
    metrics = std::make_unique<MetricsFile>(options.metrics_file,
                                            [] { return link_metrics(bridge.get(), GATEWAY_HOST_VERSION); });
    std::string error;
    if (!metrics->write_now(error)) {
      std::fprintf(stderr, "gateway-host: --metrics-file: %s\n", error.c_str());
      return 1;
    }
  }
  if (wanted(Kind::cloud)) {
    bridge = std::make_unique<Bridge>(options.queue_size, options.queue_dir, link(Kind::cloud).api.publish);
    std::string error;
    if (!bridge->open(error)) {
      std::fprintf(stderr, "gateway-host: --queue-dir: %s\n", error.c_str());
      return 1;
    }
  }
  for (Kind kind : kStartOrder)
    if (wanted(kind)) wire(link(kind));

  // libcurl's global set-up is not thread-safe: done once, before any thread.
  curl_global_init(CURL_GLOBAL_ALL);
  if (bridge) bridge->start();
  for (Kind kind : kStartOrder)
    if (wanted(kind)) start_link(link(kind));
  if (metrics) metrics->start();
  // Every thread has started with the signals blocked: from here on the
  // main thread alone takes them, also those that came during the start-up.
  sigset_t handled = handled_signals();
  pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
  std::string told = status_line();
  notifier.send("READY=1\nSTATUS=" + told);

  // The requests are read before each wait: one that comes after the read
  // has written to the pipe, so the wait ends at once.
  bool stop_requested = false;
  for (;;) {
    const unsigned asked = requests.exchange(0);
    if (asked & kReload) told = reload(notifier);
    if (asked & kStatus) report_status();
    if (asked & kStop) {
      stop_requested = true;
      break;
    }
    bool all_done = true;
    for (Link &l : links()) all_done = all_done && (!l.started || l.done);
    if (all_done) break;
    if (std::string now = status_line(); now != told) notifier.send("STATUS=" + (told = now));
    pollfd fd{wake_fds[0], POLLIN, 0};
    if (poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    char why[64];
    while (read(wake_fds[0], why, sizeof why) > 0) {
    }
  }

  notifier.send("STOPPING=1");
  std::printf("gateway-host: stopping\n");
  metrics.reset();
  for (Kind kind : kStartOrder)
    if (link(kind).started) stop_of(kind).raise();
  if (bridge) bridge->drain(std::chrono::seconds(2));
  // The links that return are asked first, so that their ends overlap.
  for (Link &l : links())
    if (l.started && l.restarts) l.api.disconnect();
  for (Link &l : links())
    if (l.started && l.restarts) stop(l);
  if (bridge) bridge->stop();
  for (Link &l : links()) l.timer.reset();
  // A line for each link that ran and never connected, whatever ended it.
  bool never_connected = false;
  for (Kind kind : kStartOrder) {
    if (link(kind).started && link(kind).connects == 0) {
      std::fprintf(stderr, "gateway-host: the %s link ended without ever connecting\n", link(kind).name());
      never_connected = true;
    }
  }
  const int status = exit_status(stop_requested, never_connected);
  Link &uart = link(Kind::uart);
  if (uart.started) {
    // The UART link reconnects after every disconnect and never returns, so
    // the process ends once the link has let its client go (or gives up).
    if (!uart.done) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (uart.api.disconnect() != MOSQ_ERR_INVAL && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("gateway-host: stopped\n");
    journal.finish();
    // _exit: the UART thread is still inside the library, which static
    // destructors must not pull away from under it.
    _exit(status);
  }
  curl_global_cleanup();
  std::printf("gateway-host: stopped\n");
  return status;
}
