// gateway-host: the reference host of the three link libraries.
//
// It uses the libraries the way a gateway's main process does: it loads them
// by path with dlopen, registers its handlers, runs each link's blocking start
// function on a thread of its own and bridges the local request topic to the
// cloud data topic and cloud requests to the local broker. Ctrl-C ends every
// link through its disconnect operation.
//
// The libraries take libmosquitto, libcurl and jsoncpp from the process, so
// this program links all three itself.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records.h"

namespace {

// ---- The libraries' exported functions, as the host binds them ----------

struct CloudApi {
  void (*register_collback)(connect_handler, message_handler, subscribe_handler, log_handler,
                            disconnect_handler, publish_handler);
  int (*start_client)(std::string &, std::string &, const char *);
  int (*getserver_info)(const char *, char *, char *);
  int (*subscribe)(const char *, int);
  int (*data_publish)(const char *, const char *);
  int (*disconnect_server)();
};

struct LocalApi {
  void (*register_collback_local)(connect_handler, message_handler, subscribe_handler, log_handler,
                                  disconnect_handler, publish_handler);
  int (*start_client_local)(intptr_t, const char *, const char *, intptr_t, intptr_t, std::string &);
  int (*data_publish_local)(const char *, const char *);
  int (*subscribe_local)(const char *, int);
  int (*disconnect_local)();
};

struct UartApi {
  void (*register_collback_uart)(connect_handler, message_handler, subscribe_handler, log_handler,
                                 publish_handler);
  int (*start_client_uart)(const char *, const char *);
  int (*publishFromUart)(const char *, const char *);
  int (*subscribe_uart)(const char *, int);
  int (*disconnect_uart)();
};

CloudApi cloud_api;
LocalApi local_api;
UartApi uart_api;

enum class Side { cloud, local, uart };

const char *side_name(Side side) {
  switch (side) {
    case Side::cloud: return "cloud";
    case Side::local: return "local";
    case Side::uart: return "uart";
  }
  return "?";
}

// ---- Options ------------------------------------------------------------

struct Options {
  std::string local_host;
  std::string uart_host;
  std::string cloud_url;
  std::string gwid = "GW0001";
  std::string cloud_params;  // empty: {"gwID":"<gwid>"}
  std::string to_local = "gw/cloud/req";
  std::string lib_dir;  // empty: next to the program, as installed
  int retry_s = 5;
  bool verbose = false;
};

Options options;

// ---- Shared state of the handlers and the main thread --------------------

std::atomic<bool> stopping{false};
std::atomic<bool> cloud_started{false};
std::atomic<bool> local_started{false};
std::atomic<bool> uart_started{false};
std::mutex retry_mutex;
std::condition_variable retry_wake;
int wake_fds[2] = {-1, -1};  // self-pipe: signals and ended links wake main

void wake_main(char why) {
  // write(2) is async-signal-safe; a full pipe already holds a wake-up.
  ssize_t ignored = write(wake_fds[1], &why, 1);
  (void)ignored;
}

void on_signal(int) {
  int saved = errno;
  wake_main('s');
  errno = saved;
}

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

// ---- Handlers -----------------------------------------------------------

template <Side S>
void on_connect(mosquitto *, void *record, int rc) {
  if (rc != 0) {
    std::printf("[%s] connect refused by the broker: %s\n", side_name(S), mosquitto_connack_string(rc));
    return;
  }
  const char *topic = request_topic<S>(record);
  if (!topic) return;
  int sub = subscribe_on(S, topic);
  std::printf("[%s] connected; subscribing to %s (%s)\n", side_name(S), topic, mosquitto_strerror(sub));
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
  } else {
    int rc = cloud_started ? cloud_api.data_publish(payload.c_str(), nullptr) : -1;
    std::printf("[bridge] %s -> cloud data topic: %s\n", side_name(S),
                rc == 0 ? "sent" : rc < 0 ? "dropped, cloud link down" : mosquitto_strerror(rc));
  }
}

template <Side S>
void on_log(mosquitto *, void *, int level, const char *text) {
  if (options.verbose) std::printf("[%s] mosquitto(%d): %s\n", side_name(S), level, text);
}

template <Side S>
void on_disconnect(mosquitto *, void *, int rc) {
  std::printf("[%s] disconnected (%s)\n", side_name(S), rc == 0 ? "requested" : mosquitto_strerror(rc));
}

// ---- Loading ------------------------------------------------------------

template <typename F>
bool bind(void *library, const char *path, const char *name, F &function) {
  void *symbol = dlsym(library, name);
  if (!symbol) {
    std::fprintf(stderr, "gateway-host: %s has no %s\n", path, name);
    return false;
  }
  function = reinterpret_cast<F>(symbol);
  return true;
}

std::string program_dir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string dir(path);
  return dir.substr(0, dir.rfind('/'));
}

void *load(const char *file) {
  // The same relative path as between the install's bin and lib folders;
  // the build tree mirrors it.
  std::string dir = options.lib_dir;
  if (dir.empty()) dir = GATEWAY_HOST_LIB_FROM_BIN[0] == '/' ? GATEWAY_HOST_LIB_FROM_BIN
                                                             : program_dir() + "/" GATEWAY_HOST_LIB_FROM_BIN;
  std::string path = dir + "/" + file;
  // RTLD_GLOBAL: the local and UART links reach their objects through the
  // global symbol scope, where the first one loaded defines them.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library) std::fprintf(stderr, "gateway-host: cannot load %s: %s\n", path.c_str(), dlerror());
  return library;
}

bool load_cloud() {
  const char *file = "libcloudlink.so";
  void *lib = load(file);
  return lib && bind(lib, file, "register_collback", cloud_api.register_collback) &&
         bind(lib, file, "start_client", cloud_api.start_client) &&
         bind(lib, file, "getserver_info", cloud_api.getserver_info) &&
         bind(lib, file, "subscribe", cloud_api.subscribe) &&
         bind(lib, file, "data_publish", cloud_api.data_publish) &&
         bind(lib, file, "disconnect_server", cloud_api.disconnect_server);
}

bool load_local() {
  const char *file = "liblocallink.so";
  void *lib = load(file);
  return lib && bind(lib, file, "register_collback_local", local_api.register_collback_local) &&
         bind(lib, file, "start_client_local", local_api.start_client_local) &&
         bind(lib, file, "data_publish_local", local_api.data_publish_local) &&
         bind(lib, file, "subscribe_local", local_api.subscribe_local) &&
         bind(lib, file, "disconnect_local", local_api.disconnect_local);
}

bool load_uart() {
  const char *file = "libuartlink.so";
  void *lib = load(file);
  return lib && bind(lib, file, "register_collback_uart", uart_api.register_collback_uart) &&
         bind(lib, file, "start_client_uart", uart_api.start_client_uart) &&
         bind(lib, file, "publishFromUart", uart_api.publishFromUart) &&
         bind(lib, file, "subscribe_uart", uart_api.subscribe_uart) &&
         bind(lib, file, "disconnect_uart", uart_api.disconnect_uart);
}

// ---- Link threads -------------------------------------------------------

struct Runner {
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};  // the last start or fetch did not succeed
};

Runner cloud_runner, local_runner, uart_runner;

// Waits out the pause between two starts; false when the host is stopping
// or no retry was asked for.
bool pause_before_retry() {
  if (options.retry_s <= 0) return false;
  std::unique_lock<std::mutex> lock(retry_mutex);
  retry_wake.wait_for(lock, std::chrono::seconds(options.retry_s), [] { return stopping.load(); });
  return !stopping;
}

void run_cloud() {
  std::string params = options.cloud_params.empty() ? "{\"gwID\":\"" + options.gwid + "\"}" : options.cloud_params;
  std::string will = "{\"cmd\":\"15\",\"gwID\":\"" + options.gwid + "\"}";
  while (!stopping) {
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
      rc = cloud_api.start_client(document, will, options.gwid.c_str());
      std::printf("[cloud] start_client returned %d\n", rc);
      cloud_runner.failed = rc != 0;
    }
    if (!pause_before_retry()) break;
  }
}

void run_local() {
  while (!stopping) {
    std::string digest;
    int rc = local_api.start_client_local(0, options.gwid.c_str(), options.local_host.c_str(), 0, 0, digest);
    std::printf("[local] start_client_local returned %d\n", rc);
    local_runner.failed = rc != 0;
    if (!pause_before_retry()) break;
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

// ---- Main ---------------------------------------------------------------

void usage(FILE *to) {
  std::fprintf(to,
               "Usage: gateway-host [OPTIONS]\n"
               "Reference host of libcloudlink, liblocallink and libuartlink.\n"
               "\n"
               "  --local HOST        run the local link to the broker on port 1883 of HOST\n"
               "  --uart HOST         run as the serial-side process: the UART link to HOST\n"
               "                      (not together with --local: the two share their objects)\n"
               "  --cloud URL         fetch the server info from URL, then run the cloud link\n"
               "  --gwid ID           gateway id, at most 23 characters (default GW0001)\n"
               "  --cloud-params JSON body of the server-info request (default {\"gwID\":\"<gwid>\"})\n"
               "  --to-local TOPIC    local topic that cloud requests go to (default gw/cloud/req)\n"
               "  --lib-dir DIR       folder of the libraries (default: the installed one)\n"
               "  --retry SECONDS     pause before a link starts again; 0: never (default 5)\n"
               "  --verbose           print libmosquitto's log lines\n"
               "  --help              print this and exit\n"
               "\n"
               "Messages on the local request topic go to the cloud data topic; cloud requests\n"
               "go to the local broker on --to-local. Ctrl-C or SIGTERM ends every link.\n"
               "The cloud link reads CLOUDLINK_HTTP_CREDENTIAL (user:password for the Digest-\n"
               "authenticated server-info request), CLOUDLINK_PSK and CLOUDLINK_PSK_IDENTITY\n"
               "(default: the process id) and CLOUDLINK_CA_FILE from the environment.\n");
}

bool parse(int argc, char **argv, int &exit_code) {
  enum { kLocal = 1, kUart, kCloud, kGwid, kParams, kToLocal, kLibDir, kRetry, kVerbose, kHelp };
  static const option longopts[] = {
      {"local", required_argument, nullptr, kLocal},        {"uart", required_argument, nullptr, kUart},
      {"cloud", required_argument, nullptr, kCloud},        {"gwid", required_argument, nullptr, kGwid},
      {"cloud-params", required_argument, nullptr, kParams}, {"to-local", required_argument, nullptr, kToLocal},
      {"lib-dir", required_argument, nullptr, kLibDir},     {"retry", required_argument, nullptr, kRetry},
      {"verbose", no_argument, nullptr, kVerbose},          {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (c) {
      case kLocal: options.local_host = optarg; break;
      case kUart: options.uart_host = optarg; break;
      case kCloud: options.cloud_url = optarg; break;
      case kGwid: options.gwid = optarg; break;
      case kParams: options.cloud_params = optarg; break;
      case kToLocal: options.to_local = optarg; break;
      case kLibDir: options.lib_dir = optarg; break;
      case kRetry: {
        char *end = nullptr;
        long value = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || value < 0 || value > 3600) {
          std::fprintf(stderr, "gateway-host: --retry takes 0 to 3600 seconds\n");
          exit_code = 2;
          return false;
        }
        options.retry_s = static_cast<int>(value);
        break;
      }
      case kVerbose: options.verbose = true; break;
      case kHelp: usage(stdout); exit_code = 0; return false;
      default: usage(stderr); exit_code = 2; return false;
    }
  }
  const char *problem = nullptr;
  if (optind < argc) problem = "unexpected argument";
  else if (options.local_host.empty() && options.uart_host.empty() && options.cloud_url.empty())
    problem = "name at least one of --local, --uart and --cloud";
  else if (!options.local_host.empty() && !options.uart_host.empty())
    problem = "--local and --uart run in separate processes";
  else if (options.gwid.empty() || options.gwid.size() > kMaxGatewayId)
    problem = "--gwid takes 1 to 23 characters";
  else if (options.local_host.size() > kMaxBrokerHost || options.uart_host.size() > kMaxBrokerHost)
    problem = "a broker host takes at most 99 characters";
  else if (options.to_local == "gw/tesmorcc")
    problem = "--to-local must differ from the local request topic, or requests would loop";
  if (problem) {
    std::fprintf(stderr, "gateway-host: %s (see --help)\n", problem);
    exit_code = 2;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // Line-buffered, so that a log file shows each event as it happens.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int exit_code = 0;
  if (!parse(argc, argv, exit_code)) return exit_code;

  // Local before UART: whichever is loaded first defines the shared objects.
  bool loaded = (options.local_host.empty() || load_local()) && (options.uart_host.empty() || load_uart()) &&
                (options.cloud_url.empty() || load_cloud());
  if (!loaded) return 1;

  // libcurl's global set-up is not thread-safe: done once, before any thread.
  curl_global_init(CURL_GLOBAL_ALL);
  if (pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("gateway-host: pipe2");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // The link threads never take SIGINT or SIGTERM, so the libraries' pauses
  // and loops are not cut short; the main thread handles them.
  sigset_t stop_signals, previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  // The publish handlers stay unset: the host does not track message ids.
  if (!options.local_host.empty()) {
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
    cloud_api.register_collback(on_connect<Side::cloud>, on_message<Side::cloud>, on_subscribe<Side::cloud>,
                                on_log<Side::cloud>, on_disconnect<Side::cloud>, nullptr);
    cloud_started = true;
    start(cloud_runner, run_cloud);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  bool signalled = false;
  for (;;) {
    pollfd fd{wake_fds[0], POLLIN, 0};
    if (poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    char why[64];
    ssize_t n;
    while ((n = read(wake_fds[0], why, sizeof why)) > 0)
      signalled = signalled || std::memchr(why, 's', static_cast<std::size_t>(n)) != nullptr;
    bool all_done = (!local_started || local_runner.done) && (!uart_started || uart_runner.done) &&
                    (!cloud_started || cloud_runner.done);
    if (signalled || all_done) break;
  }

  std::printf("gateway-host: stopping\n");
  stopping = true;
  {
    std::lock_guard<std::mutex> lock(retry_mutex);
    retry_wake.notify_all();
  }
  // Both links are asked first, so that their ends overlap.
  if (cloud_started) cloud_api.disconnect_server();
  if (local_started) local_api.disconnect_local();
  if (cloud_started) stop(cloud_runner, cloud_api.disconnect_server, "cloud");
  if (local_started) stop(local_runner, local_api.disconnect_local, "local");
  // A stop that was asked for ends well; links that ended by themselves end
  // well only if their last start did.
  bool failed = !signalled && ((cloud_started && cloud_runner.failed) || (local_started && local_runner.failed) ||
                               (uart_started && uart_runner.done));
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
    _exit(failed ? 1 : 0);
  }
  curl_global_cleanup();
  std::printf("gateway-host: stopped\n");
  return failed ? 1 : 0;
}
