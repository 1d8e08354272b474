#include "cluster.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "loopback.h"
#include "mosquitto_conf.h"
#include "stunnel.h"

namespace fleet {

namespace {

using namespace std::chrono_literals;

std::string write_secret(const fixture::TempDir &dir, const std::string &name, const std::string &content) {
  std::string path = dir.write(name, content);
  chmod(path.c_str(), 0600);
  return path;
}

bool wait_port(const std::string &address, int port, std::chrono::milliseconds timeout) {
  return fixture::poll_until([&] { return fixture::port_open(address, port); }, timeout, 50ms);
}

void reap(pid_t pid, std::chrono::milliseconds grace) { fixture::stop_process(pid, grace, 20ms); }

}  // namespace

// ---- mosquitto ----------------------------------------------------------

MosquittoPsk::MosquittoPsk(const PskKeys &keys, const std::string &user, const std::string &password)
    : dir_("fleet-mosquitto-") {
  port_ = fixture::free_port("127.0.0.1");
  observer_port_ = fixture::free_port("127.0.0.1");
  std::string psk;
  for (const auto &[identity, key] : keys) psk += identity + ":" + fixture::psk_hex(key) + "\n";
  std::ostringstream conf;
  conf << fixture::mosquitto_conf_head(dir_, false) << "max_queued_messages 100000\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << "psk_hint fleet\n"
       << "psk_file " << write_secret(dir_, "psk", psk) << "\n"
       << "allow_anonymous false\n"
       << "password_file " << fixture::mosquitto_password_file(dir_, {{user, password}}) << "\n"
       << "listener " << observer_port_ << " 127.0.0.1\n"
       << "allow_anonymous true\n";
  dir_.write("mosquitto.conf", conf.str());
  start();
}

MosquittoPsk::~MosquittoPsk() { stop(); }

void MosquittoPsk::start() {
  if (pid_ > 0) return;
  pid_ = fixture::spawn({fixture::find_program("mosquitto"), "-c", dir_.file("mosquitto.conf")}, dir_.file("out.log"));
  if (!wait_port("127.0.0.1", port_, 10000ms) || !wait_port("127.0.0.1", observer_port_, 10000ms))
    throw std::runtime_error("mosquitto did not start: " + fixture::read_file(dir_.file("broker.log")));
}

void MosquittoPsk::stop() {
  reap(pid_, 5000ms);
  pid_ = -1;
}

LocalBroker::LocalBroker() : dir_("fleet-local-") {
  address_ = fixture::free_loopback_address(1883);
  std::ostringstream conf;
  conf << fixture::mosquitto_conf_head(dir_, false) << "max_queued_messages 100000\n"
       << "listener 1883 " << address_ << "\n"
       << "allow_anonymous true\n";
  dir_.write("mosquitto.conf", conf.str());
  pid_ = fixture::spawn({fixture::find_program("mosquitto"), "-c", dir_.file("mosquitto.conf")}, dir_.file("out.log"));
  if (!wait_port(address_, 1883, 10000ms))
    throw std::runtime_error("local mosquitto did not start: " + fixture::read_file(dir_.file("broker.log")));
}

LocalBroker::~LocalBroker() { reap(pid_, 5000ms); }

// ---- RabbitMQ -------------------------------------------------------------

RabbitCluster::RabbitCluster(int nodes, const std::string &user, const std::string &password) {
  std::random_device device;
  std::string cookie, run;
  for (int i = 0; i < 32; ++i) cookie += static_cast<char>('A' + device() % 26);
  for (int i = 0; i < 6; ++i) run += static_cast<char>('a' + device() % 26);
  std::vector<fixture::RabbitOptions> options(static_cast<std::size_t>(nodes));
  std::vector<std::string> names;
  for (int i = 0; i < nodes; ++i) names.push_back("fleet-" + run + "-" + std::to_string(i) + "@localhost");
  for (int i = 0; i < nodes; ++i) {
    fixture::RabbitOptions &o = options[static_cast<std::size_t>(i)];
    o.epmd_port = epmd_.port();
    o.node_name = names[static_cast<std::size_t>(i)];
    o.cookie = cookie;
    o.mqtt_port = fixture::free_port("127.0.0.1");
    o.user = user;
    o.password = password;
    o.allow_anonymous = false;
    o.cluster_nodes = names;
  }
  nodes_.resize(static_cast<std::size_t>(nodes));
  // The first node forms the cluster; the others join it, started together.
  nodes_[0] = std::make_unique<fixture::RabbitNode>(options[0]);
  std::vector<std::thread> starting;
  std::vector<std::string> errors(static_cast<std::size_t>(nodes));
  for (std::size_t i = 1; i < nodes_.size(); ++i)
    starting.emplace_back([&, i] {
      try {
        nodes_[i] = std::make_unique<fixture::RabbitNode>(options[i]);
      } catch (const std::exception &e) {
        errors[i] = e.what();
      }
    });
  for (auto &t : starting) t.join();
  for (const auto &e : errors)
    if (!e.empty()) throw std::runtime_error(e);
}

RabbitCluster::~RabbitCluster() {
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) it->reset();
}

}  // namespace fleet
