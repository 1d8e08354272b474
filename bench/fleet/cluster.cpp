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
#include "stunnel.h"

namespace fleet {

// ---- mosquitto ----------------------------------------------------------

namespace {

// The fleet's brokers queue deep: a thousand gateways publish in bursts.
testing_support::BrokerOptions fleet_broker(const std::string &address, int port) {
  testing_support::BrokerOptions options;
  options.address = address;
  options.port = port;
  options.log_everything = false;
  options.max_queued_messages = 100000;
  return options;
}

}  // namespace

MosquittoPsk::MosquittoPsk(const PskKeys &keys, const std::string &user, const std::string &password) {
  testing_support::BrokerOptions options = fleet_broker("127.0.0.1", 0);
  for (const auto &[identity, key] : keys) options.psk_keys[identity] = testing_support::psk_hex(key);
  options.users = {{user, password}};
  broker_ = std::make_unique<testing_support::Broker>(options);
}

std::unique_ptr<testing_support::Broker> local_broker() {
  testing_support::BrokerOptions options = testing_support::local_broker_options("", fleet_broker("", 0));
  options.observer = false;
  return std::make_unique<testing_support::Broker>(options);
}

// ---- RabbitMQ -------------------------------------------------------------

RabbitCluster::RabbitCluster(int nodes, const std::string &user, const std::string &password) {
  std::random_device device;
  std::string cookie, run;
  for (int i = 0; i < 32; ++i) cookie += static_cast<char>('A' + device() % 26);
  for (int i = 0; i < 6; ++i) run += static_cast<char>('a' + device() % 26);
  std::vector<testing_support::RabbitOptions> options(static_cast<std::size_t>(nodes));
  std::vector<std::string> names;
  for (int i = 0; i < nodes; ++i) names.push_back("fleet-" + run + "-" + std::to_string(i) + "@localhost");
  for (int i = 0; i < nodes; ++i) {
    testing_support::RabbitOptions &o = options[static_cast<std::size_t>(i)];
    o.epmd_port = epmd_.port();
    o.node_name = names[static_cast<std::size_t>(i)];
    o.cookie = cookie;
    o.mqtt_port = testing_support::free_port("127.0.0.1");
    o.user = user;
    o.password = password;
    o.allow_anonymous = false;
    o.cluster_nodes = names;
  }
  nodes_.resize(static_cast<std::size_t>(nodes));
  // The first node forms the cluster; the others join it, started together.
  nodes_[0] = std::make_unique<testing_support::RabbitNode>(options[0]);
  std::vector<std::thread> starting;
  std::vector<std::string> errors(static_cast<std::size_t>(nodes));
  for (std::size_t i = 1; i < nodes_.size(); ++i)
    starting.emplace_back([&, i] {
      try {
        nodes_[i] = std::make_unique<testing_support::RabbitNode>(options[i]);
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
