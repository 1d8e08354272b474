#include "link.h"

#include <limits.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "backoff.h"

namespace host {

void StopFlag::raise() {
  raised_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  wake_.notify_all();
}

bool StopFlag::pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, pause, [this] { return raised_.load(); });
  return !raised_;
}

void RunClock::connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  up_ = true;
  since_ = Clock::now();
}

void RunClock::disconnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (up_ && Clock::now() - since_ >= kStableConnection) stable_ = true;
  up_ = false;
}

void RunClock::run_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  up_ = stable_ = false;
}

bool RunClock::run_ended() {
  disconnected();
  std::lock_guard<std::mutex> lock(mutex_);
  return stable_;
}

bool RunClock::up() {
  std::lock_guard<std::mutex> lock(mutex_);
  return up_;
}


std::array<Link, 3> &links() {
  static std::array<Link, 3> all;
  static const bool kinds_set = [] {
    for (Kind kind : adapter::kKinds) all[adapter::index(kind)].api.kind = kind;
    return true;
  }();
  (void)kinds_set;
  return all;
}

namespace {

// ---- Handlers: the same for every link, one instance per index ----------

template <int I>
void on_connect(mosquitto *, void *record, int rc) {
  Link &l = links()[I];
  if (rc != 0) {
    std::printf("[%s] connect refused by the broker: %s\n", l.name(), mosquitto_connack_string(rc));
    return;
  }
  ++l.connects;
  // The publish functions read the QoS from the record at each call; the
  // start function zeroes it, so it is set for every connection.
  if (l.publish_qos >= 0) *adapter::topic_qos(l.api.kind, record) = l.publish_qos;
  l.clock.connected();
  if (l.timer) l.timer->connected();
  const char *topic = adapter::request_topic(l.api.kind, record);
  if (topic) {
    int sub = l.api.subscribe(topic, 0);
    std::printf("[%s] connected; subscribing to %s (%s)\n", l.name(), topic, mosquitto_strerror(sub));
  }
  if (l.on_up) l.on_up();
}

template <int I>
void on_subscribe(mosquitto *, void *record, int, int count, const int *granted) {
  Link &l = links()[I];
  const char *topic = adapter::request_topic(l.api.kind, record);
  std::printf("[%s] subscribed to %s (granted qos %d)\n", l.name(), topic ? topic : "?",
              count > 0 ? granted[0] : -1);
}

template <int I>
void on_message(mosquitto *, void *record, const mosquitto_message *message) {
  Link &l = links()[I];
  // The libraries publish terminated texts, so the payload is copied into one.
  std::string payload(static_cast<const char *>(message->payload),
                      message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0);
  std::printf("[%s] message on %s: %s\n", l.name(), message->topic, payload.c_str());
  const char *topic = adapter::request_topic(l.api.kind, record);
  if (!topic || std::strcmp(topic, message->topic) != 0) return;
  if (l.on_request) l.on_request(payload);
}

template <int I>
void on_log(mosquitto *, void *, int level, const char *text) {
  Link &l = links()[I];
  if (l.verbose) std::printf("[%s] mosquitto(%d): %s\n", l.name(), level, text);
}

template <int I>
void on_disconnect(mosquitto *, void *, int rc) {
  Link &l = links()[I];
  std::printf("[%s] disconnected (%s)\n", l.name(), rc == 0 ? "requested" : mosquitto_strerror(rc));
  if (l.on_down) l.on_down();
  l.clock.disconnected();
  if (rc != 0) {
    ++l.losses;
    if (l.timer) l.timer->lost();
    if (l.on_lost) l.on_lost();
    if (l.own_reconnects) {
      // Here, on the loop thread before libmosquitto's reconnect sleep, the
      // disconnect makes the loop return at once instead of sleeping.
      l.ended_at_loss = true;
      l.api.disconnect();
    }
  }
}

template <int I>
void on_publish(mosquitto *, void *, int) {
  links()[I].on_acknowledged();
}

template <int I>
adapter::Handlers handlers_of() {
  // The publish handler only where the host waits for acknowledgements:
  // otherwise unset, as a host without one registers it.
  return {on_connect<I>, on_message<I>, on_subscribe<I>, on_log<I>, on_disconnect<I>,
          links()[I].on_acknowledged ? on_publish<I> : nullptr};
}

adapter::Handlers (*const kHandlers[])() = {handlers_of<0>, handlers_of<1>, handlers_of<2>};
static_assert(sizeof kHandlers / sizeof kHandlers[0] == 3, "one set of handlers per link");

// ---- The runner -----------------------------------------------------------

// The pause before the next start; false when the host is stopping or no
// start again was asked for.
bool pause_before_retry(Link &link, StopFlag &stop, Backoff &backoff, bool stayed_connected, bool moved,
                        double (*random_unit)()) {
  if (link.retry.count() <= 0 || stop.raised()) return false;
  std::chrono::milliseconds pause = backoff.next(stayed_connected, random_unit());
  if (moved) pause = failover_pause(random_unit());
  std::printf("[%s] starting again in %.1f s\n", link.name(), static_cast<double>(pause.count()) / 1000.0);
  return stop.pause(pause);
}

// After a loss, with the host's own reconnects: the pause before the next
// start to the same place. Returns false when the host is stopping; sets
// `due` when the failover deadline came in the pause.
bool pause_before_reconnect(Link &link, StopFlag &stop, double (*random_unit)(), bool &due) {
  const Millis no_deadline = link.reconnect_floor + link.reconnect_spread;
  const Millis left = link.timer ? link.timer->left(no_deadline) : no_deadline;
  const Millis pause = reconnect_pause(link.reconnect_floor, link.reconnect_spread, random_unit(), left);
  std::printf("[%s] reconnecting in %.1f s\n", link.name(), static_cast<double>(pause.count()) / 1000.0);
  if (!stop.pause(pause)) return false;
  due = link.timer && link.timer->expire_if_due();
  return true;
}

void run(Link &link, StopFlag &stop, double (*random_unit)()) {
  Backoff backoff(link.retry, link.retry_cap);
  // Since a loss that the host's own reconnects follow: the arguments of
  // the start that lost, and whether a run since then stayed connected.
  bool after_loss = false, loss_stayed = false;
  adapter::StartArgs last;
  // A link that does not restart starts once, whenever the stop comes.
  while (!link.restarts || !stop.raised()) {
    bool stayed = false, moved = false;
    adapter::StartArgs args = after_loss ? last : link.args;
    bool ready = true;
    if (link.prepare && !after_loss) {
      ready = link.prepare(args);
      if (!ready) link.failed = true;
      ready = ready && !stop.raised();
    }
    if (ready) {
      link.clock.run_started();
      link.ended_at_loss = false;
      const unsigned failovers = link.timer ? link.timer->ended() : 0;
      const unsigned connects = link.connects;
      int rc = link.api.start(args);
      const bool timer_ended = link.timer && link.timer->ended() != failovers;
      // A connection ended at its loss, or an attempt after one that failed
      // (a refused TCP connect calls no handler): the loss goes on, and so
      // does its timer. A start that never connected backs off instead, as
      // it did before it lost: against a cloud that stays down each step of
      // the backoff costs one attempt.
      const bool connected = link.connects != connects;
      const bool reconnect = link.own_reconnects && rc == 0 && !timer_ended &&
                             (connected ? link.ended_at_loss.load() : after_loss);
      if (link.timer && !reconnect) link.timer->run_ended();
      if (link.after_run) link.after_run();
      stayed = link.clock.run_ended();
      if (connected) loss_stayed = false;
      loss_stayed = loss_stayed || stayed;
      if (reconnect && !after_loss) last = args;
      std::printf("[%s] %s returned %d\n", link.name(), link.api.row().start, rc);
      link.failed = rc != 0;
      after_loss = reconnect;
      if (reconnect) {
        bool due = false;
        if (!pause_before_reconnect(link, stop, random_unit, due)) break;
        if (!due) continue;
        // The deadline came in the pause: the cycle goes on as after a run
        // that the timer ended.
        after_loss = false;
      }
      if (link.failover_at_once) stayed = loss_stayed;
      loss_stayed = false;
      // A good run that the loss timer ended: a run that never stayed up
      // backs off as before, so a node that drops each connection at once
      // is not tried again without a pause.
      moved = link.failover_at_once && stayed && link.timer && link.timer->ended() != failovers;
    }
    if (!link.restarts || !pause_before_retry(link, stop, backoff, stayed, moved, random_unit)) break;
  }
}

std::string program_dir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string dir(path);
  return dir.substr(0, dir.rfind('/'));
}

}  // namespace

bool load(Link &link, const std::string &lib_dir) {
  // The same relative path as between the install's bin and lib folders;
  // the build tree mirrors it.
  std::string dir = lib_dir;
  if (dir.empty()) dir = GATEWAY_HOST_LIB_FROM_BIN[0] == '/' ? GATEWAY_HOST_LIB_FROM_BIN
                                                             : program_dir() + "/" GATEWAY_HOST_LIB_FROM_BIN;
  const Kind kind = link.api.kind;
  std::string error;
  if (adapter::load(kind, dir + "/" + adapter::row(kind).file, link.api, error)) return true;
  std::fprintf(stderr, "gateway-host: %s\n", error.c_str());
  return false;
}

namespace {
void on_interrupt(int) {}
}  // namespace

int interrupt_signal() { return SIGRTMIN; }

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking connect to a path that drops its packets
  // ends too.
  action.sa_flags = 0;
  sigaction(interrupt_signal(), &action, nullptr);
}

void end_run(Link &link) {
  link.api.disconnect();
  // The loss timer ends only runs of a thread that is running: it stops
  // before the thread's start function has returned (LossTimer::run_ended).
  if (link.runner_set) pthread_kill(link.runner, interrupt_signal());
}

void start(Link &link, StopFlag &stop, double (*random_unit)(), void (*ended)()) {
  link.api.register_handlers(kHandlers[adapter::index(link.api.kind)]());
  link.started = true;
  link.runner_set = false;
  link.thread = std::thread([&link, &stop, random_unit, ended] {
    link.runner = pthread_self();
    link.runner_set = true;
    run(link, stop, random_unit);
    link.runner_set = false;
    link.done = true;
    ended();
  });
}

void stop(Link &link) {
  if (!link.thread.joinable()) return;
  bool said = false;
  while (!link.done) {
    link.api.disconnect();
    for (int i = 0; i < 10 && !link.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!said && !link.done) {
      std::printf("[%s] waiting for the link to end\n", link.name());
      said = true;
    }
  }
  link.thread.join();
}

}  // namespace host
