/*
 * Measures two MQTT clients against each other, each with a Side record and the same set of
 * libmosquitto handlers: index 0 is the library or a second raw client, index 1 the raw client.
 * use_library or use_raw_library_side must fill in the operations of index 0 before a benchmark
 * starts. A start function runs its client's network loop in a thread of its own, where the
 * handlers write flags, counters and times into the Side, and the benchmark thread waits for them
 * on its condition variable. The mode of a Side tells who sends: 1 the loop thread, 2 the host
 * thread, 0 no measured run.
 */
#include "mqtt_bench.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

namespace {

// One raw client per side: the library side is a raw client too when the
// method measures itself (use_raw_library_side).
std::atomic<mosquitto *> raw_clients[2] = {{nullptr}, {nullptr}};
// Atomic because the benchmark thread changes the value while a loop thread may be publishing.
std::atomic<int> raw_qos[2] = {{0}, {0}};
// Plain integers do here, since a side publishes from one thread at a time: its loop thread in
// mode 1, the host thread otherwise.
int raw_mid[2];
std::atomic<bool> raw_result_line{false};
std::atomic<bool> nodelay_by_hand{true};
// Whether the library on the library side switches Nagle off in its own
// connect handler (its setting unset or 1): the harness's switch then leaves
// that side alone, so that each side makes one setsockopt call.
std::atomic<bool> library_own_nodelay{false};

// A host that calls libmosquitto itself has a terminated text too.
template <int S>
int raw_publish(const char *payload, const char *topic) {
  // The slot is empty before raw_start has created the client and after the client has ended. The
  // -1 differs from MOSQ_ERR_SUCCESS, so callers count it as a failed publish.
  mosquitto *client = raw_clients[S].load(std::memory_order_relaxed);
  if (!client) return -1;
  int rc = mosquitto_publish(client, &raw_mid[S], topic, static_cast<int>(std::strlen(payload)), payload,
                             raw_qos[S].load(std::memory_order_relaxed), false);
  if (raw_result_line.load(std::memory_order_relaxed)) std::printf("data_publish_local res=%d\n", rc);
  return rc;
}
// The side is a template argument because Side holds plain function pointers, which cannot carry
// an index or an object along.
template <int S>
int raw_subscribe(const char *topic, int qos) {
  return mosquitto_subscribe(raw_clients[S].load(), nullptr, topic, qos);
}
template <int S>
int raw_disconnect() {
  return mosquitto_disconnect(raw_clients[S].load());
}
template <int S>
void raw_set_qos(int qos) {
  raw_qos[S].store(qos);
}
template <int S>
mosquitto *raw_get() {
  return raw_clients[S].load();
}

void publish_one(Side &side) {
  // A refused publish is counted and not repeated; publish_rate looks at the count once the run is
  // over.
  if (side.publish(side.payload, kDataTopic) != MOSQ_ERR_SUCCESS) side.errors.fetch_add(1);
}

// The callbacks run in the loop thread of side S. They find their Side by the template argument
// and ignore libmosquitto's user pointer, so the same functions serve the library's client and a
// raw one.
template <int S>
struct Handlers {
  static void on_connect(mosquitto *client, void *, int rc) {
    Side &side = sides[S];
    // After a refused connection the flag stays false, and the waiting thread ends with its
    // timeout message.
    if (rc != 0) return;
    // With Nagle's algorithm the throughput of one and the same code was
    // bimodal per connection (117,000 or 575,000 messages a second, by how
    // the acknowledgements happened to fall on that socket), far more than
    // any difference sought here. Both sides' handlers switch it off.
    int on = 1;
    if (nodelay_by_hand.load() && !(S == 0 && library_own_nodelay.load()))
      setsockopt(mosquitto_socket(client), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Stamped before the lock is taken and the waiter wakes, so neither counts as connect time.
    // The waiter reads it only after it has seen `connected`.
    side.connect_time = Clock::now();
    // The acknowledgement arrives later on this same thread and sets `subscribed`, which the
    // Connection constructor waits for as well.
    if (side.subscribe_go.load()) side.subscribe(side.go_topic, 0);
    // The flag changes under the mutex, so a waiter cannot miss the notification between testing
    // the flag and going to sleep.
    std::lock_guard<std::mutex> lock(side.mutex);
    side.connected = true;
    side.changed.notify_all();
  }
  static void on_subscribe(mosquitto *, void *, int, int, const int *) {
    Side &side = sides[S];
    std::lock_guard<std::mutex> lock(side.mutex);
    side.subscribed = true;
    side.changed.notify_all();
  }
  // The go message starts a run from the loop thread: the first window
  // here, one more for every completion.
  static void on_message(mosquitto *, void *, const mosquitto_message *message) {
    Side &side = sides[S];
    if (side.mode.load() != 1 || std::strcmp(message->topic, side.go_topic) != 0) return;
    // publish_rate left both counters at the run's total; from here on they count the run itself.
    side.completed = 0;
    side.sent = 0;
    side.started = Clock::now();
    // With a window of 100 and a total of 2000, 100 messages go out here and on_publish sends the
    // other 1900, one per completion. A total below the window is sent whole.
    long first = std::min<long>(side.window, side.total);
    for (long i = 0; i < first; ++i) {
      // Counted before the call, so that a completion arriving before the call returns already
      // finds the message included.
      side.sent.fetch_add(1, std::memory_order_relaxed);
      publish_one(side);
    }
  }
  // For QoS 1 this is called once the broker has acknowledged the message, for QoS 0 once it has
  // been sent, so a completion means something different in the two cases.
  static void on_publish(mosquitto *, void *, int) {
    Side &side = sides[S];
    int mode = side.mode.load(std::memory_order_relaxed);
    // Publishes outside a run, such as those of delivery_latency, are not counted.
    if (mode == 0) return;
    // fetch_add returns the old value, hence the + 1. The release half pairs with the acquiring
    // load in publish_rate's window loop.
    long completed = side.completed.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Only a run from the loop thread is refilled here; in mode 2 the host thread watches the
    // window itself.
    if (mode == 1 && side.sent.load(std::memory_order_relaxed) < side.total) {
      side.sent.fetch_add(1, std::memory_order_relaxed);
      publish_one(side);
    }
    // Tested for equality, so the end is stamped by the one completion that reaches the total and
    // not by a later one.
    if (completed == side.total) {
      side.finished = Clock::now();
      std::lock_guard<std::mutex> lock(side.mutex);
      side.done = true;
      side.changed.notify_all();
    }
  }
  // Empty, yet raw_start installs it, so libmosquitto still has a receiver for its log text.
  static void on_log(mosquitto *, void *, int, const char *) {}
  static void on_disconnect(mosquitto *, void *, int) {
    Side &side = sides[S];
    std::lock_guard<std::mutex> lock(side.mutex);
    // Both flags fall together, since a clean session loses its subscription along with the
    // connection.
    side.connected = false;
    side.subscribed = false;
    side.changed.notify_all();
  }
};

template <int S>
adapter::Handlers make_handlers() {
  // The values are matched by position. The connect, disconnect and publish handlers share one
  // signature, so swapping them would still compile.
  return {Handlers<S>::on_connect, Handlers<S>::on_message, Handlers<S>::on_subscribe,
          Handlers<S>::on_log,     Handlers<S>::on_disconnect, Handlers<S>::on_publish};
}

template <class Predicate>
void wait_for(Side &side, Predicate ready, const char *what, std::chrono::seconds timeout = 20s) {
  // The predicate is tested under the side's mutex and before the first sleep, so an event that
  // has already happened is not waited for. A timeout ends the whole program.
  std::unique_lock<std::mutex> lock(side.mutex);
  if (!side.changed.wait_for(lock, timeout, ready)) fail("%s: timed out waiting for %s", side.name, what);
}

}  // namespace

void raw_side_prints_result_line(bool on) { raw_result_line.store(on); }

void set_nodelay_by_hand(bool on) { nodelay_by_hand.store(on); }

// The library side's operations are filled in by each benchmark program.
Side sides[2] = {
    {"library", "bench/go/lib"},
    {"raw", "bench/go/raw", raw_publish<1>, raw_subscribe<1>, raw_disconnect<1>, raw_set_qos<1>, raw_get<1>},
};

namespace {

void point_library_side(Side::Publish publish, Side::Subscribe subscribe, int (*disconnect)(),
                        void (*set_qos)(int), mosquitto *(*client)()) {
  Side &lib = lib_side();
  lib.publish = publish;
  lib.subscribe = subscribe;
  lib.disconnect = disconnect;
  lib.set_qos = set_qos;
  lib.client = client;
}

// The library under measurement, for the side's plain function pointers.
adapter::Link library;
// The builtin stores atomically into a plain integer of the library's record, which its loop
// thread may be reading at the same moment.
void library_set_qos(int qos) {
  __atomic_store_n(adapter::topic_qos(library.kind, library.record), qos, __ATOMIC_RELAXED);
}
mosquitto *library_client() { return library.client(); }

}  // namespace

void use_library(const adapter::Link &link) {
  library = link;
  // The variable is read here, so a program that changes it has to do so before this call.
  const char *setting = std::getenv(link.kind == adapter::Kind::cloud ? "CLOUDLINK_TCP_NODELAY" : "LOCALLINK_TCP_NODELAY");
  // An unset or empty variable or "1" leaves the switch to the library. With "0", on_connect sets
  // the option for this side as well, unless set_nodelay_by_hand turned that off.
  library_own_nodelay.store(!setting || !*setting || std::strcmp(setting, "1") == 0);
  point_library_side(link.publish, link.subscribe, link.disconnect, library_set_qos, library_client);
  link.register_handlers(handlers_of(0));
}

// Both sides then run the same code on separate client slots, so a ratio away from 1 shows the
// noise of the measurement.
void use_raw_library_side() {
  point_library_side(raw_publish<0>, raw_subscribe<0>, raw_disconnect<0>, raw_set_qos<0>, raw_get<0>);
  // No library connect handler runs in this setup, so on_connect has to make the setsockopt call
  // for side 0 too.
  library_own_nodelay.store(false);
  lib_side().name = "raw (library side)";
}

RawConfig local_raw_config(const std::string &id_prefix, const std::string &host, const std::string &will_topic,
                           bool lines) {
  RawConfig config;
  config.id = id_prefix + "/" + std::to_string(getpid());
  config.host = host;
  config.port = 1883;
  config.keepalive = 10;
  config.will_topic = will_topic;
  config.will_payload = R"({"cmd":"15","gwID":"benchgw"})";
  config.will_qos = 0;
  // The first number of each entry names the stream, 2 for standard error and 1 for standard
  // output. The id is reset to the bare prefix because raw_start appends the process id itself
  // when start_work is set; otherwise it would appear twice.
  if (lines) {
    config.lines = {{2, "topic = gw/tesmorcc!!!!!!!!!!!\n"},
                    {1, "res_topic:" + will_topic + "\n"},
                    {1, "will_payload:" + config.will_payload + ",will_payloadlen:" +
                            std::to_string(config.will_payload.size()) + "\n"}};
    config.id = id_prefix;
    config.start_work = true;
  }
  return config;
}

// Turns the side index of run time into the template argument; anything but 0 selects the raw
// side.
adapter::Handlers handlers_of(int side) { return side == 0 ? make_handlers<0>() : make_handlers<1>(); }

// Blocks until the client has been disconnected, so the calling thread becomes the loop thread.
// Callers run it in a thread of its own and stop it through side.disconnect().
void raw_start(const RawConfig &config, int side) {
  const adapter::Handlers h = handlers_of(side);
  std::atomic<mosquitto *> &raw_client = raw_clients[side];
  mosquitto_lib_init();
  // The id of this start, as the local start builds its own: the prefix,
  // the process id and the host name, cut to 23 characters.
  char id[24];
  if (config.start_work) {
    // Applies to the whole process, not only to this client, which is why the code that waits for
    // the connection calls restore_sigchld afterwards.
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    char name[256] = "";
    (void)gethostname(name, sizeof name);
    name[sizeof name - 1] = '\0';
    // Holds the longest case: 23 characters of prefix, two separators, up to 20 for the process
    // id, and a host name of 255 with its terminator.
    char full[24 + 24 + sizeof name];
    // copy returns the number of characters copied and writes no terminator; the parts that follow
    // continue at this position.
    char *at = full + config.id.copy(full, 23);
    *at++ = '/';
    at = std::to_chars(at, at + 24, static_cast<long>(getpid())).ptr;
    *at++ = '-';
    at += std::strlen(std::strcpy(at, name));
    // Prefix "raw", process id 4242 and host "gateway-room-12" make 24 characters, so the last one
    // is dropped and the id ends in "room-1".
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(at - full), sizeof id - 1);
    std::memcpy(id, full, length);
    id[length] = '\0';
  }
  for (const auto &[stream, text] : config.lines) std::fputs(text.c_str(), stream == 2 ? stderr : stdout);
  if (config.start_work) {
    std::fputs("id:", stdout);
    std::fputs(id, stdout);
    std::fputs("\n", stdout);
  }
  // Standard output is fully buffered when it goes to a file, so the lines would otherwise stay in
  // memory while the loop runs.
  if (!config.lines.empty()) std::fflush(stdout);
  mosquitto *client = mosquitto_new(config.start_work ? id : config.id.c_str(), true, nullptr);
  if (!client) fail("raw client not created");
  // The libraries create their clients thread-safe, since host threads
  // publish: an equally configured client is too.
  mosquitto_threaded_set(client, true);
  // Without a value the call is left out altogether, which keeps libmosquitto's own default in
  // force.
  if (config.nodelay) mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, *config.nodelay ? 1 : 0);
  // The will travels in the CONNECT packet, so it has to be set before connecting, as do the login
  // and the pre-shared key below.
  mosquitto_will_set(client, config.will_topic.c_str(), static_cast<int>(config.will_payload.size()),
                     config.will_payload.data(), config.will_qos, false);
  mosquitto_log_callback_set(client, h.log);
  if (config.username)
    mosquitto_username_pw_set(client, config.username->c_str(), config.password ? config.password->c_str() : "");
  // The identity is read without a check, so a configuration with psk_key must also set
  // psk_identity.
  if (config.psk_key) mosquitto_tls_psk_set(client, config.psk_key->c_str(), config.psk_identity->c_str(), nullptr);
  mosquitto_connect_callback_set(client, h.connect);
  mosquitto_disconnect_callback_set(client, h.disconnect);
  mosquitto_message_callback_set(client, h.message);
  mosquitto_publish_callback_set(client, h.publish);
  mosquitto_subscribe_callback_set(client, h.subscribe);
  // Stored before connecting, because on_connect may subscribe through raw_subscribe, which takes
  // the client from this slot.
  raw_client.store(client);
  if (mosquitto_connect_bind(client, config.host.c_str(), config.port, config.keepalive, nullptr) ==
      MOSQ_ERR_SUCCESS)
    mosquitto_loop_forever(client, -1, 1);
  // Emptied before the client is destroyed, so that a later raw_publish finds no client and
  // returns -1.
  raw_client.store(nullptr);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
}

Connection::Connection(Side &side, std::function<void()> start, bool subscribe_go, bool returns)
    : side_(side), returns_(returns) {
  // Cleared before the thread starts: flags left from an earlier connection would let the wait
  // below return at once.
  side.connected = false;
  side.subscribed = false;
  side.subscribe_go = subscribe_go;
  // The thread outlives this constructor, so it takes its own copy of the start function.
  thread_ = std::thread([start = std::move(start)] {
    pin_thread(placement().loop);
    start();
  });
  // With subscribe_go, the subscription has to be confirmed as well, or the first go message could
  // be published before the broker delivers it back.
  wait_for(side, [&] { return side.connected.load() && (!subscribe_go || side.subscribed.load()); },
           "the connection");
  restore_sigchld();
}

Connection::~Connection() {
  // A start function that does not return can never be joined, so its thread is let go and no
  // disconnect is sent.
  if (!returns_) {
    thread_.detach();
    return;
  }
  // The disconnect makes the network loop return, and the join keeps the side from being reused
  // while the old start is still running.
  side_.disconnect();
  thread_.join();
  restore_sigchld();
}

double connect_latency(Side &side, const std::function<void()> &start, bool returns) {
  side.connected = false;
  side.subscribe_go = false;
  std::thread thread([&] {
    pin_thread(placement().loop);
    // Stamped inside the new thread after pinning, so creating and moving the thread are not part
    // of the latency.
    side.call_time = Clock::now();
    start();
  });
  wait_for(side, [&] { return side.connected.load(); }, "the connect handler");
  // Uses the time taken in on_connect, so the wake-up of this waiting thread does not count.
  double seconds = seconds_between(side.call_time, side.connect_time);
  restore_sigchld();
  side.disconnect();
  if (returns)
    thread.join();
  else
    thread.detach();
  return seconds;
}

void latency_benchmark(const Options &options, const std::string &label, const std::function<void()> &lib_start,
                       const std::function<void()> &raw_start, int rounds, std::chrono::milliseconds raw_pause) {
  // One unmeasured connection each: the first pays for loading and
  // initialising the dependencies.
  connect_latency(lib_side(), lib_start);
  // The raw side gets its unmeasured connection as well, so both enter the first round in the same
  // state.
  connect_latency(raw_side(), raw_start);
  Paired latency = alternate(
      rounds, [&] { return connect_latency(lib_side(), lib_start) * 1000; },
      [&] {
        double ms = connect_latency(raw_side(), raw_start) * 1000;
        // The pause comes after the time has been taken and only spaces the connections out.
        std::this_thread::sleep_for(raw_pause);
        return ms;
      });
  if (std::getenv("BENCH_VERBOSE"))
    for (std::size_t i = 0; i < latency.lib.size(); ++i)
      progress("  round %zu: %.3f / %.3f ms", i, latency.lib[i], latency.raw[i]);
  // Lower is better: with medians of 2.08 and 2.00 ms the ratio is 1.04, which is within the limit
  // of 1.05.
  write_row(options, {label, median(latency.lib), median(latency.raw), "ms", false, 1.05});
}

std::string describe(const PublishCase &c) {
  // There are only two size labels, split at 1024 bytes: 100 gives "100 B" and 10240 gives "10
  // KiB". Another payload size needs a label of its own.
  return "QoS " + std::to_string(c.qos) + ", " + (c.payload_size >= 1024 ? "10 KiB" : "100 B") + ", " +
         (c.from_loop ? "loop thread" : "host thread");
}

double publish_rate(Side &side, const PublishCase &c, long count, int window) {
  // Static because the side keeps only a pointer to the text, which its loop thread reads; each
  // side has its own, so setting one up leaves the other's pointer valid.
  static std::string payloads[2];
  std::string &payload = payloads[&side == &sides[0] ? 0 : 1];
  payload.assign(c.payload_size, 'x');
  side.set_qos(c.qos);
  side.payload = payload.c_str();
  side.total = count;
  side.window = window;
  side.errors = 0;
  {
    std::lock_guard<std::mutex> lock(side.mutex);
    // Cleared before messages are sent, since a `done` left from the previous run would end the
    // wait below immediately.
    side.done = false;
  }
  if (c.from_loop) {
    // Stale counters make the go message's own completion harmless.
    side.sent = count;
    // With a count of 200, the completion of the go message raises this to 201. That is not equal
    // to the total, so the run does not end before it has begun.
    side.completed = count;
    side.mode = 1;
    // The message goes to the broker and back to the same client, so that on_message, and with it
    // the first window, runs in the loop thread.
    mosquitto_publish(side.client(), nullptr, side.go_topic, 2, "go", 0, false);
  } else {
    side.sent = 0;
    side.completed = 0;
    // Set after the counters, so that a completion is not counted into values that are about to be
    // reset.
    side.mode = 2;
    side.started = Clock::now();
    // Keeps fewer than `window` messages outstanding before each publish: with a window of 100,
    // message 100 waits until the first completion has been counted. Yielding keeps the reaction
    // quick, at the price of a busy processor.
    for (long i = 0; i < count; ++i) {
      while (i - side.completed.load(std::memory_order_acquire) >= window) std::this_thread::yield();
      publish_one(side);
    }
  }
  wait_for(side, [&] { return side.done; }, "the publish run", 120s);
  // Ends the counting before the next run changes the counters and the payload.
  side.mode = 0;
  if (side.errors.load() != 0) fail("%s: %ld publishes failed", side.name, side.errors.load());
  // The time reaches from just before the first publish to the last completion: 2000 messages in
  // 10 ms are 200,000 a second.
  return static_cast<double>(count) / seconds_between(side.started, side.finished);
}

Receiver::Receiver(const std::string &host, int port, const RawConfig *auth) {
  // Without an id the client gets a generated one, which requires the clean session. `this` comes
  // back to the callbacks as their user pointer.
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_) fail("receiver not created");
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  // The four values are read without a check, so a given configuration needs both the login and
  // the pre-shared key.
  if (auth) {
    mosquitto_username_pw_set(client_, auth->username->c_str(), auth->password->c_str());
    mosquitto_tls_psk_set(client_, auth->psk_key->c_str(), auth->psk_identity->c_str(), nullptr);
  }
  // Subscribing in the connect handler also renews the subscription after a reconnect.
  mosquitto_connect_callback_set(client_, [](mosquitto *m, void *, int) {
    mosquitto_subscribe(m, nullptr, kLatencyTopic, 1);
  });
  mosquitto_subscribe_callback_set(client_, [](mosquitto *, void *self, int, int, const int *) {
    static_cast<Receiver *>(self)->subscribed_ = true;
  });
  mosquitto_message_callback_set(client_, [](mosquitto *, void *self, const mosquitto_message *m) {
    auto *r = static_cast<Receiver *>(self);
    std::lock_guard<std::mutex> lock(r->mutex_);
    // Arrivals are looked up by payload, so each measured message needs a text of its own.
    r->arrivals_.emplace(std::string(static_cast<const char *>(m->payload), m->payloadlen), Clock::now());
  });
  if (mosquitto_connect(client_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS) fail("receiver cannot connect");
  mosquitto_loop_start(client_);
  // Messages published before the subscription is confirmed would never arrive here, so the
  // constructor returns only after that.
  if (!poll_until([&] { return subscribed_.load(); }, 10000ms, kPollStep)) fail("receiver not subscribed");
}

Receiver::~Receiver() {
  mosquitto_disconnect(client_);
  // The loop thread uses the client and has to be gone before the client is destroyed.
  mosquitto_loop_stop(client_, true);
  mosquitto_destroy(client_);
}

// Gives no value until the message has arrived, so callers can poll it while the loop thread keeps
// adding entries.
std::optional<Clock::time_point> Receiver::arrival(const std::string &payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = arrivals_.find(payload);
  if (at == arrivals_.end()) return std::nullopt;
  return at->second;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  // Takes the nearest measured value without interpolating: of 200 sorted values, p50 is at index
  // 100 and p99 at index 197. An empty list gives -1.
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

Paired delivery_latency(const std::function<void()> &lib_start, const std::function<void()> &raw_start,
                        Receiver &receiver, int count, std::chrono::milliseconds period, const std::string &tag) {
  Paired ms;
  // Both connections stay open for the whole measurement, so the two sides meet the same broker
  // load.
  Connection lib(lib_side(), lib_start, false);
  Connection raw(raw_side(), raw_start, false);
  lib_side().set_qos(1);
  raw_side().set_qos(1);
  std::vector<std::pair<std::string, Clock::time_point>> sent[2];
  const auto start = Clock::now();
  pin_thread(placement().host);
  for (int i = 0; i < count; ++i) {
    for (int s = 0; s < 2; ++s) {
      // Times are computed from the common start, so a late wake-up does not shift the later
      // messages. With a period of 20 ms, message 3 goes out at 60 ms for the library and at 70 ms
      // for the raw side.
      std::this_thread::sleep_until(start + i * period + s * period / 2);
      // Side, tag and number make the text unique, which the lookup in the receiver depends on.
      const std::string payload = std::string(s ? "raw " : "lib ") + tag + " " + std::to_string(i);
      const auto at = Clock::now();
      if (sides[s].publish(payload.c_str(), kLatencyTopic) != MOSQ_ERR_SUCCESS) fail("%s publish failed", sides[s].name);
      sent[s].emplace_back(payload, at);
    }
  }
  unpin_thread();
  // Results are collected only after the last publish, so polling does not disturb the sending.
  // The receiver stamped the arrival itself, so the 5 ms poll step does not enter the latency.
  for (int s = 0; s < 2; ++s)
    for (const auto &[payload, at] : sent[s]) {
      std::optional<Clock::time_point> arrived;
      poll_until([&] { return (arrived = receiver.arrival(payload)).has_value(); }, 30000ms, kPollStep);
      if (!arrived) fail("%s: message %s never arrived", sides[s].name, payload.c_str());
      (s ? ms.raw : ms.lib).push_back(seconds_between(at, *arrived) * 1000);
    }
  // Later users of the sides start from QoS 0 again.
  lib_side().set_qos(0);
  raw_side().set_qos(0);
  return ms;
}

void default_broker_benchmarks(const Options &options, const std::string &connect_label, const std::string &link,
                               const char *setting, const std::function<void()> &lib_start, const RawConfig &raw,
                               Receiver &receiver, int connect_rounds, std::chrono::milliseconds raw_pause) {
  // The library's default and libmosquitto's decide, not the harness's own
  // switch in the connect handlers.
  unsetenv(setting);
  // Holds for both sides until it is switched back on at the end of this function.
  set_nodelay_by_hand(false);
  RawConfig nodelay = raw;
  // This copy differs from the other configuration in the one option, so the two comparisons show
  // its effect alone.
  nodelay.nodelay = true;
  const struct {
    const char *name;
    const RawConfig &config;
  } raws[] = {{"raw default", raw}, {"raw with MOSQ_OPT_TCP_NODELAY 1", nodelay}};
  for (const auto &r : raws) {
    const std::string against = ", broker on its defaults, vs " + std::string(r.name);
    auto raw_side_start = [&] { raw_start(r.config); };
    if (options.runs("connect"))
      latency_benchmark(options, connect_label + against, lib_start, raw_side_start, connect_rounds, raw_pause);
    if (options.runs("latency")) {
      // The name serves as the tag because the same receiver keeps the arrivals of both passes,
      // where message numbers repeat. One message per side every 20 ms makes the 50 a second in
      // the label.
      const Paired ms = delivery_latency(lib_start, raw_side_start, receiver, options.smoke ? 10 : 200, 20ms, r.name);
      const std::string what = link + " QoS 1 publish to delivery, 50 msg/s" + against;
      write_row(options, {what + ", p50", percentile(ms.lib, 0.5), percentile(ms.raw, 0.5), "ms", false, 1.05});
      write_row(options, {what + ", p99", percentile(ms.lib, 0.99), percentile(ms.raw, 0.99), "ms", false, 1.05});
    }
  }
  set_nodelay_by_hand(true);
}

void publish_benchmarks(const Options &options, const std::string &label, const std::function<void()> &lib_start,
                        const std::function<void()> &raw_start, bool lib_returns, bool noise_floor) {
  // Both connections subscribe to their go topics, which the cases sent from the loop thread need.
  Connection lib_connection(lib_side(), lib_start, true, lib_returns);
  Connection raw_connection(raw_side(), raw_start, true);
  pin_thread(placement().host);
  // Each entry is QoS, payload size and whether the loop thread sends.
  const std::vector<PublishCase> cases = {
      {0, 100, true},  {0, 100, false},  {0, 10240, true}, {0, 10240, false},
      {1, 100, true},  {1, 100, false},  {1, 10240, true}, {1, 10240, false},
  };
  // Many short rounds rather than a few long ones: a burst of other load
  // on the machine then spoils a few rounds of both sides, not the median.
  const int rounds = options.smoke ? 1 : 31;
  for (const PublishCase &c : cases) {
    long count = 200;
    if (!options.smoke) {
      // Sized so that one run takes about 50 ms.
      double rate = (publish_rate(lib_side(), c, 2000) + publish_rate(raw_side(), c, 2000)) / 2;
      // At an average of 400,000 messages a second this gives 20,000. The limits keep very slow
      // and very fast cases measurable, and both sides send the same count.
      count = std::clamp(static_cast<long>(rate * 0.05), 1000L, 2000000L);
    }
    Paired paired = alternate(
        rounds, [&] { return publish_rate(lib_side(), c, count); }, [&] { return publish_rate(raw_side(), c, count); });
    if (std::getenv("BENCH_VERBOSE"))
      for (std::size_t i = 0; i < paired.lib.size(); ++i)
        progress("  round %zu: %.0f / %.0f msg/s", i, paired.lib[i], paired.raw[i]);
    // Higher is better here, with 0.98 as the limit. For the noise floor, the band of 0.02
    // replaces it and also rejects a library side that is too fast.
    write_row(options, {label + " " + describe(c), median(paired.lib), median(paired.raw), "msg/s", true, 0.98,
                        noise_floor ? 0.02 : 0});
  }
  unpin_thread();
}

namespace {

std::string kib(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  return text;
}

// Only a gain needs its sign added: 2048 gives "+2048 B", -512 keeps its minus, and 0 stays
// unsigned.
std::string signed_bytes(long bytes) { return (bytes > 0 ? "+" : "") + std::to_string(bytes) + " B"; }

struct Footprint {
  double heap, rss;
};

Footprint one_connection(Side &side, const std::function<void()> &start) {
  // These figures cover the whole process, so no other connection may open or close between the
  // two readings.
  long heap = heap_bytes(), rss = rss_kib();
  Connection connection(side, start, false);
  // The return value is computed while `connection` is still open; its destructor disconnects
  // afterwards. The resident set is converted from KiB to bytes, like the heap.
  return {static_cast<double>(heap_bytes() - heap), static_cast<double>(rss_kib() - rss) * 1024};
}

struct Growth {
  long heap, rss_kib;
};

Growth grow(Side &side, const std::function<void()> &start, int cycles, int warmup) {
  long heap = 0, rss = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    connect_latency(side, start);
    // The baseline is read after this cycle: with 100 cycles and a warm-up of 10, the growth is
    // that of the last 90. `warmup` has to lie between 1 and `cycles`, or the baseline stays 0 and
    // the whole usage is reported.
    if (cycle == warmup) {
      heap = heap_bytes();
      rss = rss_kib();
    }
  }
  return {heap_bytes() - heap, rss_kib() - rss};
}

}  // namespace

void connection_memory(const Options &options, const std::string &label, const std::function<void()> &lib_start,
                       const std::function<void()> &raw_start, int rounds) {
  std::vector<double> lib_heap, raw_heap, lib_rss, raw_rss;
  // Used only for its alternating order; the zeros returned are discarded, and the two values per
  // round go into the vectors above.
  alternate(
      rounds,
      [&] {
        Footprint f = one_connection(lib_side(), lib_start);
        lib_heap.push_back(f.heap);
        lib_rss.push_back(f.rss);
        return 0.0;
      },
      [&] {
        Footprint f = one_connection(raw_side(), raw_start);
        raw_heap.push_back(f.heap);
        raw_rss.push_back(f.rss);
        return 0.0;
      });
  write_note(options, label + " heap per open connection", kib(median(lib_heap)), kib(median(raw_heap)),
             "(reported)", "-");
  write_note(options, label + " resident set per open connection", kib(median(lib_rss)), kib(median(raw_rss)),
             "(reported)", "-");
}

void cycle_memory(const Options &options, const std::string &label, const std::function<void()> &lib_start,
                  const std::function<void()> &raw_start, int cycles, int warmup) {
  // The sides run one after the other instead of alternating, since the readings cover the whole
  // process and would mix the growth of both.
  Growth lib = grow(lib_side(), lib_start, cycles, warmup);
  Growth raw = grow(raw_side(), raw_start, cycles, warmup);
  const std::string what = label + " growth over " + std::to_string(cycles) + " start/stop cycles (after " +
                           std::to_string(warmup) + ")";
  // Heap bytes in use are exact: a leak-free library adds none.
  write_note(options, what + ": heap", signed_bytes(lib.heap), signed_bytes(raw.heap), "none",
             lib.heap <= 0 ? "yes" : "**no**");
  write_note(options, what + ": resident set", signed_bytes(lib.rss_kib * 1024), signed_bytes(raw.rss_kib * 1024),
             "(reported)", "-");
}

// Each part opens its own connections and needs nothing from an earlier part, so --only can select
// a single one.
void link_benchmarks(const Options &options, const LinkPlan &plan, const std::function<void()> &lib_start,
                     const std::function<void()> &raw_start) {
  if (options.runs("connect")) {
    progress("%s: connect latency", plan.program);
    latency_benchmark(options, plan.connect_label, lib_start, raw_start, plan.connect_rounds, plan.raw_pause);
  }
  if (options.runs("memory")) {
    progress("%s: memory per connection", plan.program);
    connection_memory(options, plan.library, lib_start, raw_start, plan.memory_rounds);
  }
  if (options.runs("publish")) {
    progress("%s: publish throughput", plan.program);
    publish_benchmarks(options, plan.publish_label, lib_start, raw_start);
  }
  if (options.runs("cycles")) {
    progress("%s: start/stop cycles", plan.program);
    cycle_memory(options, plan.library, lib_start, raw_start, plan.cycles, plan.warmup);
  }
}

}  // namespace bench
