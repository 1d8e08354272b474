// gateway-host: the reference host of the three link libraries.
//
// It uses the libraries the way a gateway's main process does: it loads them
// by path with dlopen, registers its handlers, runs each link's blocking start
// function on a thread of its own and bridges the local request topic to the
// cloud data topic and cloud requests to the local broker. Ctrl-C or SIGTERM
// ends every link through its disconnect operation; SIGHUP and SIGUSR1 are
// answered with a line and leave the links as they are.
//
// For fleets it adds what the libraries leave to their host: a run that is
// not back soon after a loss is ended so that the cloud link follows the
// server info to a live node (loss_timer.h), restarts back off with jitter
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
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

#include "backoff.h"
#include "bridge.h"
#include "libraries.h"
#include "loss_timer.h"
#include "options.h"
#include "records.h"

namespace {

using namespace host;
using Clock = std::chrono::steady_clock;

CloudApi cloud_api;
LocalApi local_api;
UartApi uart_api;
Options options;

enum class Side { cloud, local, uart };

const char *side_name(Side side) {
  switch (side) {
    case Side::cloud: return "cloud";
    case Side::local: return "local";
    case Side::uart: return "uart";
  }
  return "?";
}

// ---- Shared state of the handlers and the main thread --------------------

std::atomic<bool> stopping{false};
std::atomic<bool> cloud_started{false};
std::atomic<bool> local_started{false};
std::atomic<bool> uart_started{false};
std::mutex pause_mutex;
std::condition_variable pause_wake;
int wake_fds[2] = {-1, -1};  // self-pipe: signals and ended links wake main

std::unique_ptr<Bridge> bridge;  // set when the cloud link runs
std::unique_ptr<LossTimer> cloud_timer, local_timer;

void wake_main(char why) {
  // write(2) is async-signal-safe; a full pipe already holds a wake-up.
  ssize_t ignored = write(wake_fds[1], &why, 1);
  (void)ignored;
}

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
// every thread started later inherits the mask. SIGUSR2 is ignored.
bool set_up_signals() {
  sigset_t handled = handled_signals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGUSR2, SIG_IGN);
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

// A number in [0, 1) from a source of this process's own, so that the
// gateways of a fleet draw different pauses.
double random_unit() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}() ^ static_cast<std::uint64_t>(getpid())};
  std::lock_guard<std::mutex> lock(mutex);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Waits `pause` or until the host stops; false when it stops.
bool pause_unless_stopping(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(pause_mutex);
  pause_wake.wait_for(lock, pause, [] { return stopping.load(); });
  return !stopping;
}

// Whether one connection of a run lasted long enough for the backoff to
// start again from its base.
class RunClock {
 public:
  void connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    up_ = true;
    since_ = Clock::now();
  }
  void disconnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (up_ && Clock::now() - since_ >= kStableConnection) stable_ = true;
    up_ = false;
  }
  void run_started() {
    std::lock_guard<std::mutex> lock(mutex_);
    up_ = stable_ = false;
  }
  bool run_ended() {
    disconnected();
    std::lock_guard<std::mutex> lock(mutex_);
    return stable_;
  }
  bool up() {
    std::lock_guard<std::mutex> lock(mutex_);
    return up_;
  }

 private:
  std::mutex mutex_;
  bool up_ = false, stable_ = false;
  Clock::time_point since_;
};

RunClock cloud_clock, local_clock;

// The topic the library names for the host's subscription. Every record
// form starts with the topic list, so both forms read it the same way.
template <Side S>
const char *request_topic(void *record) {
  if constexpr (S == Side::uart) {
    auto *ud = static_cast<userdata_short *>(record);
    return ud->topics && ud->topic_count > 0 ? ud->topics[0] : nullptr;
  } else {
    auto *ud = static_cast<userdata *>(record);
    return ud->topics && ud->topic_count > 0 ? ud->topics[0] : nullptr;
  }
}

int subscribe_on(Side side, const char *topic) {
  switch (side) {
    case Side::cloud: return cloud_api.subscribe(topic, 0);
    case Side::local: return local_api.subscribe_local(topic, 0);
    case Side::uart: return uart_api.subscribe_uart(topic, 0);
  }
  return MOSQ_ERR_INVAL;
}

// The local side is either the local link or, in the serial-side process,
// the UART link; cloud requests go there.
int publish_to_local_side(const std::string &payload) {
  if (local_started) return local_api.data_publish_local(payload.c_str(), options.to_local.c_str());
  if (uart_started) return uart_api.publishFromUart(payload.c_str(), options.to_local.c_str());
  return -1;
}

// How often a broker accepted each link (index: Side). The exit status
// tells whether it ever did, since a start function's result cannot
// (start_client returns 0 whatever ended its loop); SIGUSR1 shows it.
std::atomic<unsigned> connects[3];

// ---- Handlers -----------------------------------------------------------

template <Side S>
void on_connect(mosquitto *, void *record, int rc) {
  if (rc != 0) {
    std::printf("[%s] connect refused by the broker: %s\n", side_name(S), mosquitto_connack_string(rc));
    return;
  }
  ++connects[static_cast<int>(S)];
  // data_publish reads the QoS from the record at each call; the start
  // function zeroes it, so it is set for every connection.
  if constexpr (S == Side::cloud) static_cast<userdata *>(record)->topic_qos = 1;
  if constexpr (S == Side::cloud) {
    cloud_clock.connected();
    cloud_timer->connected();
  } else if constexpr (S == Side::local) {
    local_clock.connected();
    local_timer->connected();
  }
  const char *topic = request_topic<S>(record);
  if (topic) {
    int sub = subscribe_on(S, topic);
    std::printf("[%s] connected; subscribing to %s (%s)\n", side_name(S), topic, mosquitto_strerror(sub));
  }
  if constexpr (S == Side::cloud) bridge->link_up();
}

template <Side S>
void on_subscribe(mosquitto *, void *record, int, int count, const int *granted) {
  const char *topic = request_topic<S>(record);
  std::printf("[%s] subscribed to %s (granted qos %d)\n", side_name(S), topic ? topic : "?",
              count > 0 ? granted[0] : -1);
}

template <Side S>
void on_message(mosquitto *, void *record, const mosquitto_message *message) {
  // The libraries publish terminated texts, so the payload is copied into one.
  std::string payload(static_cast<const char *>(message->payload),
                      message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0);
  std::printf("[%s] message on %s: %s\n", side_name(S), message->topic, payload.c_str());
  const char *topic = request_topic<S>(record);
  if (!topic || std::strcmp(topic, message->topic) != 0) return;
  if constexpr (S == Side::cloud) {
    int rc = publish_to_local_side(payload);
    std::printf("[bridge] cloud -> local %s: %s\n", options.to_local.c_str(),
                rc == 0 ? "sent" : rc < 0 ? "dropped, local link down" : mosquitto_strerror(rc));
  } else if (cloud_started) {
    bridge->accept(payload);
  } else {
    std::printf("[bridge] %s -> cloud data topic: dropped, cloud link down\n", side_name(S));
  }
}

template <Side S>
void on_log(mosquitto *, void *, int level, const char *text) {
  if (options.verbose) std::printf("[%s] mosquitto(%d): %s\n", side_name(S), level, text);
}

template <Side S>
void on_disconnect(mosquitto *, void *, int rc) {
  std::printf("[%s] disconnected (%s)\n", side_name(S), rc == 0 ? "requested" : mosquitto_strerror(rc));
  if constexpr (S == Side::cloud) {
    bridge->link_down();
    cloud_clock.disconnected();
    if (rc != 0) {
      cloud_timer->lost();
      // libmosquitto's loop sleeps 1 s after a loss and tries again every
      // second: a fleet that lost one broker would come back in step. A
      // pause of this gateway's own here, before the loop sleeps, shifts all
      // of its later attempts.
      if (options.reconnect_jitter.count() > 0)
        pause_unless_stopping(std::chrono::milliseconds(static_cast<long long>(
            random_unit() * static_cast<double>(options.reconnect_jitter.count()))));
    }
  } else if constexpr (S == Side::local) {
    local_clock.disconnected();
    if (rc != 0) local_timer->lost();
  }
}

void on_cloud_publish(mosquitto *, void *, int) { bridge->acknowledged(); }

// ---- Link threads -------------------------------------------------------

struct Runner {
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};  // the last start or fetch did not succeed
};

Runner cloud_runner, local_runner, uart_runner;

// The pause before the next start; false when the host is stopping or no
// start again was asked for.
bool pause_before_retry(const char *name, Backoff &backoff, bool stayed_connected) {
  if (options.retry.count() <= 0 || stopping) return false;
  std::chrono::milliseconds pause = backoff.next(stayed_connected, random_unit());
  std::printf("[%s] starting again in %.1f s\n", name, static_cast<double>(pause.count()) / 1000.0);
  return pause_unless_stopping(pause);
}

void run_cloud() {
  std::string params = options.cloud_params.empty() ? "{\"gwID\":\"" + options.gwid + "\"}" : options.cloud_params;
  std::string will = "{\"cmd\":\"15\",\"gwID\":\"" + options.gwid + "\"}";
  Backoff backoff(options.retry, options.retry_cap);
  while (!stopping) {
    bool stayed = false;
    // The response sink needs a zero-filled area of 65,537 bytes.
    std::vector<char> response(65537, '\0');
    std::vector<char> body(params.begin(), params.end());
    body.push_back('\0');
    int rc = cloud_api.getserver_info(options.cloud_url.c_str(), body.data(), response.data());
    if (rc != 0) {
      std::printf("[cloud] getserver_info: %d (%s)\n", rc, rc == 5 ? "time-out" : "failure");
      cloud_runner.failed = true;
    } else if (!stopping) {
      std::string document(response.data());
      cloud_clock.run_started();
      rc = cloud_api.start_client(document, will, options.gwid.c_str());
      cloud_timer->run_ended();
      bridge->run_ended();
      stayed = cloud_clock.run_ended();
      std::printf("[cloud] start_client returned %d\n", rc);
      cloud_runner.failed = rc != 0;
    }
    if (!pause_before_retry("cloud", backoff, stayed)) break;
  }
}

void run_local() {
  Backoff backoff(options.retry, options.retry_cap);
  while (!stopping) {
    std::string digest;
    local_clock.run_started();
    int rc = local_api.start_client_local(0, options.gwid.c_str(), options.local_host.c_str(), 0, 0, digest);
    local_timer->run_ended();
    bool stayed = local_clock.run_ended();
    std::printf("[local] start_client_local returned %d\n", rc);
    local_runner.failed = rc != 0;
    if (!pause_before_retry("local", backoff, stayed)) break;
  }
}

void run_uart() {
  // Returns only when a set-up step fails: it reconnects by itself.
  int rc = uart_api.start_client_uart(options.gwid.c_str(), options.uart_host.c_str());
  std::printf("[uart] start_client_uart returned %d\n", rc);
}

void start(Runner &runner, void (*body)()) {
  runner.thread = std::thread([&runner, body] {
    body();
    runner.done = true;
    wake_main('e');
  });
}

// A start may still be setting up its client, or pausing after a run, when
// the host asks it to end: disconnect again until the thread has ended.
void stop(Runner &runner, int (*disconnect)(), const char *name) {
  if (!runner.thread.joinable()) return;
  bool said = false;
  while (!runner.done) {
    disconnect();
    for (int i = 0; i < 10 && !runner.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!said && !runner.done) {
      std::printf("[%s] waiting for the link to end\n", name);
      said = true;
    }
  }
  runner.thread.join();
}

// ---- What the main thread answers -----------------------------------------

void report_reload() {
  std::printf("gateway-host: reload requested (SIGHUP): no configuration file is read, so nothing changes; "
              "the links carry on\n");
}

// One line for SIGUSR1: each link that runs, whether it is up and how often
// it connected, and the bridge's counts. The UART library tells the host of
// no losses, so that link shows its connects only.
void report_status() {
  std::string line = "gateway-host: status:";
  const char *separator = " ";
  auto link = [&](Side side, const char *state) {
    line += separator;
    line += side_name(side);
    if (state) line += std::string(" ") + state;
    line += " (connects: " + std::to_string(connects[static_cast<int>(side)].load()) + ")";
    separator = ", ";
  };
  if (cloud_started) link(Side::cloud, cloud_clock.up() ? "up" : "down");
  if (local_started) link(Side::local, local_clock.up() ? "up" : "down");
  if (uart_started) link(Side::uart, nullptr);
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
  int exit_code = 0;
  if (!parse(argc, argv, options, exit_code)) return exit_code;

  // Local before UART: whichever is loaded first defines the shared objects.
  bool loaded = (options.local_host.empty() || load_local(options.lib_dir, local_api)) &&
                (options.uart_host.empty() || load_uart(options.lib_dir, uart_api)) &&
                (options.cloud_url.empty() || load_cloud(options.lib_dir, cloud_api));
  if (!loaded) return 1;
  if (!options.cloud_url.empty()) {
    bridge = std::make_unique<Bridge>(options.queue_size, options.queue_dir, cloud_api.data_publish);
    std::string error;
    if (!bridge->open(error)) {
      std::fprintf(stderr, "gateway-host: --queue-dir: %s\n", error.c_str());
      return 1;
    }
    cloud_timer = std::make_unique<LossTimer>("cloud", options.failover, cloud_api.disconnect_server);
  }
  if (!options.local_host.empty())
    local_timer = std::make_unique<LossTimer>("local", options.local_failover, local_api.disconnect_local);

  // libcurl's global set-up is not thread-safe: done once, before any thread.
  curl_global_init(CURL_GLOBAL_ALL);
  if (bridge) bridge->start();
  if (!options.local_host.empty()) {
    // The local publish handler stays unset: cloud requests go to the local
    // broker with QoS 0.
    local_api.register_collback_local(on_connect<Side::local>, on_message<Side::local>, on_subscribe<Side::local>,
                                      on_log<Side::local>, on_disconnect<Side::local>, nullptr);
    local_started = true;
    start(local_runner, run_local);
  }
  if (!options.uart_host.empty()) {
    uart_api.register_collback_uart(on_connect<Side::uart>, on_message<Side::uart>, on_subscribe<Side::uart>,
                                    on_log<Side::uart>, nullptr);
    uart_started = true;
    start(uart_runner, run_uart);
  }
  if (!options.cloud_url.empty()) {
    cloud_started = true;
    cloud_api.register_collback(on_connect<Side::cloud>, on_message<Side::cloud>, on_subscribe<Side::cloud>,
                                on_log<Side::cloud>, on_disconnect<Side::cloud>, on_cloud_publish);
    start(cloud_runner, run_cloud);
  }
  // Every thread has started with the signals blocked: from here on the
  // main thread alone takes them, also those that came during the start-up.
  sigset_t handled = handled_signals();
  pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

  // The requests are read before each wait: one that comes after the read
  // has written to the pipe, so the wait ends at once.
  bool stop_requested = false;
  for (;;) {
    const unsigned asked = requests.exchange(0);
    if (asked & kReload) report_reload();
    if (asked & kStatus) report_status();
    if (asked & kStop) {
      stop_requested = true;
      break;
    }
    bool all_done = (!local_started || local_runner.done) && (!uart_started || uart_runner.done) &&
                    (!cloud_started || cloud_runner.done);
    if (all_done) break;
    pollfd fd{wake_fds[0], POLLIN, 0};
    if (poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    char why[64];
    while (read(wake_fds[0], why, sizeof why) > 0) {
    }
  }

  std::printf("gateway-host: stopping\n");
  stopping = true;
  {
    std::lock_guard<std::mutex> lock(pause_mutex);
    pause_wake.notify_all();
  }
  if (bridge) bridge->drain(std::chrono::seconds(2));
  // Both links are asked first, so that their ends overlap.
  if (cloud_started) cloud_api.disconnect_server();
  if (local_started) local_api.disconnect_local();
  if (cloud_started) stop(cloud_runner, cloud_api.disconnect_server, "cloud");
  if (local_started) stop(local_runner, local_api.disconnect_local, "local");
  if (bridge) bridge->stop();
  cloud_timer.reset();
  local_timer.reset();
  // A line for each link that ran and never connected, whatever ended it.
  bool never_connected = false;
  for (Side side : {Side::local, Side::uart, Side::cloud}) {
    const bool ran = side == Side::cloud ? cloud_started.load()
                     : side == Side::local ? local_started.load()
                                           : uart_started.load();
    if (ran && connects[static_cast<int>(side)] == 0) {
      std::fprintf(stderr, "gateway-host: the %s link ended without ever connecting\n", side_name(side));
      never_connected = true;
    }
  }
  const int status = exit_status(stop_requested, never_connected);
  if (uart_started) {
    // The UART link reconnects after every disconnect and never returns, so
    // the process ends once the link has let its client go (or gives up).
    if (!uart_runner.done) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (uart_api.disconnect_uart() != MOSQ_ERR_INVAL && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("gateway-host: stopped\n");
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit: the UART thread is still inside the library, which static
    // destructors must not pull away from under it.
    _exit(status);
  }
  curl_global_cleanup();
  std::printf("gateway-host: stopped\n");
  return status;
}
