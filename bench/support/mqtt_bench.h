// The MQTT half of the benchmarks: one side drives a library through its
// exported operations, the other does the same steps on libmosquitto
// directly, with the same handlers, against the same broker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "link_adapter.h"
#include "records.h"

struct mosquitto;

namespace bench {

constexpr const char *kDataTopic = "bench/data";
constexpr const char *kLatencyTopic = "bench/latency";

// One side of a comparison. The operations are the library's exports or
// their direct libmosquitto equivalents; the state is written by the side's
// handlers, which run on its network loop thread.
struct Side {
  using Publish = int (*)(const char *payload, const char *topic);
  using Subscribe = int (*)(const char *topic, int qos);
  Side(const char *name_, const char *go_topic_, Publish publish_ = nullptr, Subscribe subscribe_ = nullptr,
       int (*disconnect_)() = nullptr, void (*set_qos_)(int) = nullptr, mosquitto *(*client_)() = nullptr)
      : name(name_), go_topic(go_topic_), publish(publish_), subscribe(subscribe_), disconnect(disconnect_),
        set_qos(set_qos_), client(client_) {}

  const char *name;
  const char *go_topic;
  Publish publish;
  Subscribe subscribe;
  int (*disconnect)();
  void (*set_qos)(int qos);
  mosquitto *(*client)();

  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> connected{false};
  std::atomic<bool> subscribed{false};
  std::atomic<bool> subscribe_go{false};
  Clock::time_point call_time, connect_time;

  // The publish run in progress: 0 none, 1 from the loop thread, 2 from
  // another thread.
  std::atomic<int> mode{0};
  long total = 0;
  int window = 0;
  const char *payload = nullptr;
  std::atomic<long> sent{0}, completed{0}, errors{0};
  Clock::time_point started, finished;
  bool done = false;
};

// sides[0] is the library, sides[1] the raw client.
extern Side sides[2];
inline Side &lib_side() { return sides[0]; }
inline Side &raw_side() { return sides[1]; }

// Makes the raw side print publishFromUart's result line after each
// publish, as a host that logs its results would: the rows then compare
// the link with a raw client that does the same work.
void raw_side_prints_result_line(bool on);

// Whether both sides' connect handlers switch Nagle's algorithm off on the
// socket by hand (the default); off, the libraries' setting and the raw
// client's option decide.
void set_nodelay_by_hand(bool on);

// Points the library side at the library's exported operations and
// registers the library side's handlers with it.
void use_library(const adapter::Link &link);

// Makes the library side a second raw client, for measuring the method
// against itself: its ratios show how far from 1 noise alone goes.
void use_raw_library_side();

// The handlers of a side, for the library's registration and the raw
// client alike.
adapter::Handlers handlers_of(int side);

// The raw client's configuration: what the library's start function sets
// up, done by hand.
struct RawConfig {
  std::string id;
  std::string host;
  int port = 1883;
  int keepalive = 60;
  std::string will_topic;
  std::string will_payload;
  int will_qos = 0;
  std::optional<std::string> username, password;
  std::optional<std::string> psk_key, psk_identity;
  // MOSQ_OPT_TCP_NODELAY on the client, as the libraries' setting does;
  // nullopt: not set.
  std::optional<bool> nodelay;
  // Lines the raw side prints before it creates its client, as the link's
  // start prints its progress lines: {stream (1 or 2), text}.
  std::vector<std::pair<int, std::string>> lines;
  // The rest of what the local start must do beside its libmosquitto calls,
  // at every start: ignore SIGCHLD and SIGPIPE, build the client id from
  // `id` (then a prefix), the process id and the host name, and print it
  // after `lines` as the start's "id:" line.
  bool start_work = false;
};
// The raw twin of a local link's client: anonymous, port 1883, keep-alive
// 10 s, the gateway's loss notice as will at QoS 0. With `lines`, it also
// does the local start's own work (see start_work) and prints its progress
// lines.
RawConfig local_raw_config(const std::string &id_prefix, const std::string &host, const std::string &will_topic,
                           bool lines = false);

// Creates, configures, connects and loops, then tears down: the steps of a
// start function, on the handlers of `side` (1: the raw side). Returns when
// the loop ends.
void raw_start(const RawConfig &config, int side = 1);

// A connection held open on a thread of its own for the life of the object.
class Connection {
 public:
  // `returns`: whether `start` returns after the side's disconnect (the
  // UART link connects again instead; its thread is left to the process).
  Connection(Side &side, std::function<void()> start, bool subscribe_go, bool returns = true);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

 private:
  Side &side_;
  bool returns_;
  std::thread thread_;
};

// Seconds from the call of `start` to the connect handler; the connection is
// closed again before this returns.
double connect_latency(Side &side, const std::function<void()> &start, bool returns = true);

// Connect latency side by side over `rounds`, one row. `raw_pause` follows
// each raw round as the library's own pause follows each of its rounds: a
// connect after a second of idle machine took twice as long as one right
// after another, and the order of the sides then decided the ratio.
void latency_benchmark(const Options &options, const std::string &label, const std::function<void()> &lib_start,
                       const std::function<void()> &raw_start, int rounds,
                       std::chrono::milliseconds raw_pause = std::chrono::milliseconds(0));

struct PublishCase {
  int qos;
  std::size_t payload_size;
  bool from_loop;  // from a handler on the loop thread, or from this thread
};
std::string describe(const PublishCase &c);

// Messages a second that `side` completes (written for QoS 0, acknowledged
// for QoS 1), keeping at most `window` outstanding.
double publish_rate(Side &side, const PublishCase &c, long count, int window = 64);

// An observer beside the broker: when each message of a latency series
// arrived.
class Receiver {
 public:
  // `auth`: the credentials of a client of the cloud broker, if it is one.
  Receiver(const std::string &host, int port, const RawConfig *auth = nullptr);
  ~Receiver();
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;
  std::optional<Clock::time_point> arrival(const std::string &payload);

 private:
  mosquitto *client_;
  std::atomic<bool> subscribed_{false};
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> arrivals_;
};

// `p` (0 to 1) of `values`, nearest rank; -1 for none.
double percentile(std::vector<double> values, double p);

// QoS 1 messages, `count` a side, one every `period` from a host thread on
// both sides at once, half a period apart, on open connections; the
// milliseconds from each publish call to its arrival at `receiver`.
// `tag` keeps the payloads of one series apart from another's.
Paired delivery_latency(const std::function<void()> &lib_start, const std::function<void()> &raw_start,
                        Receiver &receiver, int count, std::chrono::milliseconds period, const std::string &tag);

// Rows against a broker on its own defaults (Nagle on its side): connect
// latency over `connect_rounds` and QoS 1 delivery at 50 messages a second,
// the library with its Nagle setting (`setting`) unset against raw
// libmosquitto's default and against raw with MOSQ_OPT_TCP_NODELAY 1.
// `raw`: the raw twin, MOSQ_OPT_TCP_NODELAY not set.
void default_broker_benchmarks(const Options &options, const std::string &connect_label, const std::string &link,
                               const char *setting, const std::function<void()> &lib_start, const RawConfig &raw,
                               Receiver &receiver, int connect_rounds, std::chrono::milliseconds raw_pause);

// Opens one connection per side and measures every case side by side on
// them, one row per case. `label` names the library operation;
// `lib_returns` as for Connection; `noise_floor`: both sides are raw, and
// the rows hold the ratio to 1 ± 0.02 either way.
void publish_benchmarks(const Options &options, const std::string &label, const std::function<void()> &lib_start,
                        const std::function<void()> &raw_start, bool lib_returns = true, bool noise_floor = false);

// Heap and resident set that one open connection adds, library against raw,
// medians over `rounds`.
void connection_memory(const Options &options, const std::string &label, const std::function<void()> &lib_start,
                       const std::function<void()> &raw_start, int rounds);

// Growth of heap and resident set over `cycles` start and stop cycles,
// counted from the end of the first `warmup` cycles, so that caches the
// dependencies fill once do not count.
void cycle_memory(const Options &options, const std::string &label, const std::function<void()> &lib_start,
                  const std::function<void()> &raw_start, int cycles, int warmup);

// The parts every link's program runs, each unless --only names another:
// connect latency, memory per connection, publish throughput and start/stop
// cycles.
struct LinkPlan {
  const char *program;        // prefix of the progress lines: "cloud"
  std::string library;        // "cloudlink"
  std::string connect_label;  // the connect latency row
  std::string publish_label;  // the operation of the publish rows
  int connect_rounds;
  std::chrono::milliseconds raw_pause;  // as for latency_benchmark
  int memory_rounds;
  int cycles, warmup;
};
void link_benchmarks(const Options &options, const LinkPlan &plan, const std::function<void()> &lib_start,
                     const std::function<void()> &raw_start);

}  // namespace bench
