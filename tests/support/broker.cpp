#include "broker.h"

#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "loopback.h"
#include "mosquitto_conf.h"

namespace testing_support {

int free_port(const std::string &address) { return fixture::free_port(address); }

std::string free_loopback_address(int port) { return fixture::free_loopback_address(port); }

bool port_open(const std::string &address, int port) { return fixture::port_open(address, port); }

Broker::Broker(BrokerOptions options) : options_(std::move(options)) {
  if (options_.port == 0) options_.port = free_port(options_.address);
  observer_port_ = free_port("127.0.0.1");
  write_config();
  start();
}

Broker::~Broker() { stop(); }

void Broker::write_config() {
  std::ostringstream conf;
  conf << fixture::mosquitto_conf_head(dir_, true)
       << "listener " << options_.port << " " << options_.address << "\n";
  if (options_.psk) {
    conf << "psk_hint gateway\n"
         << "psk_file " << dir_.file("psk") << "\n";
    set_psk_keys(options_.psk_keys);
  }
  if (!options_.users.empty())
    conf << "allow_anonymous false\n"
         << "password_file " << fixture::mosquitto_password_file(dir_, options_.users) << "\n";
  else
    conf << "allow_anonymous true\n";
  conf << "listener " << observer_port_ << " 127.0.0.1\n"
       << "allow_anonymous true\n";
  dir_.write("mosquitto.conf", conf.str());
}

void Broker::set_psk_keys(const std::map<std::string, std::string> &keys) {
  std::string content;
  for (const auto &[identity, key] : keys) content += identity + ":" + key + "\n";
  dir_.write("psk", content);
  if (pid_ > 0) ::kill(pid_, SIGHUP);
}

void Broker::start() {
  if (pid_ > 0) return;
  pid_ = spawn({find_program("mosquitto"), "-c", dir_.file("mosquitto.conf")}, dir_.file("stdout.log"));
  bool ready = poll_until(
      [&] { return port_open(options_.address, options_.port) && port_open("127.0.0.1", observer_port_); },
      10000ms);
  if (!ready) {
    ADD_FAILURE() << "mosquitto did not start:\n" << read_file(dir_.file("stdout.log")) << log();
    throw std::runtime_error("mosquitto did not start");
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
  if (!changed_.wait_for(lock, 10s, [&] { return subscribed_; }))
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
  if (!changed_.wait_for(lock, timeout, [&] { return messages_.size() > taken_; })) return std::nullopt;
  return messages_[taken_++];
}

void Observer::publish(const std::string &topic, const std::string &payload, int qos) {
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
}

}  // namespace testing_support
