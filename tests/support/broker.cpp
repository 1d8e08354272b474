#include "broker.h"

#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace testing_support {

Broker::Broker(BrokerOptions options) : options_(std::move(options)) {
  files_.address = options_.address;
  files_.port = options_.port ? options_.port : free_port(options_.address);
  files_.psk_keys = options_.psk_keys;
  files_.users = options_.users;
  if (options_.observer) files_.observer_port = free_port("127.0.0.1");
  files_.log_everything = options_.log_everything;
  files_.tcp_nodelay = options_.tcp_nodelay;
  files_.max_queued_messages = options_.max_queued_messages;
  // Another test may bind a chosen port before the broker does: the broker
  // then starts again on fresh ports, as long as the ports are its own
  // choice.
  for (int attempt = 1;; ++attempt) {
    write_broker_files(dir_.path(), files_);
    const std::size_t log_before = log().size();
    try {
      start();
      return;
    } catch (const std::runtime_error &) {
      if (attempt == 3 || log().find("Address already in use", log_before) == std::string::npos) throw;
    }
    if (!options_.port) files_.port = free_port(options_.address);
    if (options_.observer) files_.observer_port = free_port("127.0.0.1");
  }
}

Broker::~Broker() { stop(); }

// SIGHUP only asks for the reload. The broker logs it before it reads the
// files and handles no connection until it has applied them, so once the
// line is there, the next handshake meets the new keys.
void Broker::set_psk_keys(const Secrets &keys) {
  static const std::string kReloaded = "Reloading config.";
  write_psk_file(dir_.path(), keys);
  if (pid_ <= 0) return;
  const std::size_t before = count_of(log(), kReloaded);
  ::kill(pid_, SIGHUP);
  if (options_.log_everything && !poll_until([&] { return count_of(log(), kReloaded) > before; }, 10000ms))
    throw std::runtime_error("mosquitto did not reload its PSK file:\n" + log());
}

void Broker::start() {
  if (pid_ > 0) return;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (options_.cpu >= 0) CPU_SET(options_.cpu, &cpus);
  // The ports open one by one before the broker has opened all of them;
  // a broker that cannot open one exits after the others were open. So
  // it is ready when it says it runs (the line comes after its listeners),
  // and the ports are open while it lives.
  static const std::string kRunning = " running\n";
  const std::size_t runs_before = count_of(log(), kRunning);
  pid_ = spawn({find_program("mosquitto"), "-c", dir_.file("mosquitto.conf")}, dir_.file("stdout.log"),
               options_.cpu >= 0 ? &cpus : nullptr);
  auto up = [&] {
    return (!options_.log_everything || count_of(log(), kRunning) > runs_before) &&
           port_open(files_.address, files_.port) &&
           (!files_.observer_port || port_open("127.0.0.1", files_.observer_port));
  };
  bool ready = poll_until([&] { return up() || has_exited(pid_); }, 10000ms) && up() && !has_exited(pid_);
  if (!ready) {
    stop();
    throw std::runtime_error("mosquitto did not start:\n" + read_file(dir_.file("stdout.log")) + log());
  }
}

void Broker::stop() {
  stop_process(pid_);
  pid_ = -1;
}

std::string Broker::log() const { return read_file(dir_.file("broker.log")); }

bool Broker::wait_log(const std::string &needle, std::chrono::milliseconds timeout) const {
  return poll_until([&] { return log().find(needle) != std::string::npos; }, timeout);
}

Observer::Observer(const std::string &address, int port, const std::string &filter) : filter_(filter) {
  mosquitto_lib_init();
  client_ = mosquitto_new(nullptr, true, this);
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_subscribe_callback_set(client_, on_subscribe);
  mosquitto_message_callback_set(client_, on_message);
  if (mosquitto_connect(client_, address.c_str(), port, 10) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("observer cannot connect");
  mosquitto_loop_start(client_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, scaled(10s), [&] { return subscribed_; }))
    throw std::runtime_error("observer not subscribed");
}

Observer::~Observer() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, true);
  mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

void Observer::on_connect(mosquitto *m, void *self, int rc) {
  if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Observer *>(self)->filter_.c_str(), 2);
}

void Observer::on_subscribe(mosquitto *, void *self, int, int, const int *) {
  auto *o = static_cast<Observer *>(self);
  std::lock_guard<std::mutex> lock(o->mutex_);
  o->subscribed_ = true;
  o->changed_.notify_all();
}

void Observer::on_message(mosquitto *, void *self, const ::mosquitto_message *m) {
  auto *o = static_cast<Observer *>(self);
  std::lock_guard<std::mutex> lock(o->mutex_);
  o->messages_.push_back({m->topic, std::string(static_cast<const char *>(m->payload), m->payloadlen), m->qos,
                          m->retain});
  o->changed_.notify_all();
}

std::optional<Message> Observer::next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, scaled(timeout), [&] { return messages_.size() > taken_; })) return std::nullopt;
  return messages_[taken_++];
}

void Observer::publish(const std::string &topic, const std::string &payload, int qos) {
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
}

}  // namespace testing_support
