#include "cluster.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "endpoint.h"
#include "loopback.h"
#include "spawn.h"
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
  std::string &cookie = cookie_, run;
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

double RabbitCluster::restart_all() {
  const double begin = now_seconds();
  std::vector<std::thread> threads;
  for (auto &node : nodes_) threads.emplace_back([&node] { node->stop(); });
  for (auto &t : threads) t.join();
  threads.clear();
  // Started together: each waits for the others (the last one to stop is
  // not known to the harness).
  std::vector<std::string> errors(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        nodes_[i]->start();
      } catch (const std::exception &e) {
        errors[i] = e.what();
      }
    });
  for (auto &t : threads) t.join();
  for (const auto &e : errors)
    if (!e.empty()) throw std::runtime_error(e);
  return now_seconds() - begin;
}

void RabbitCluster::set_net_ticktime(int seconds) {
  testing_support::TempDir home("fleet-ctl-");
  for (auto &node : nodes_) {
    if (!node->running()) continue;
    // A transition of 1 s; then the node reports the new value.
    const std::string expression = "net_kernel:set_net_ticktime(" + std::to_string(seconds) +
                                   ", 1), timer:sleep(1500), net_kernel:get_net_ticktime().";
    const std::string log = home.file("ctl.log");
    pid_t pid = spawn_env({"/usr/lib/rabbitmq/bin/rabbitmqctl", "--erlang-cookie", cookie_, "-n", node->node_name(),
                           "eval", expression},
                          {{"HOME", home.path()},
                           {"ERL_EPMD_PORT", std::to_string(epmd_.port())},
                           {"RABBITMQ_CTL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"}},
                          log);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(log);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || said.find(std::to_string(seconds)) == std::string::npos)
      throw std::runtime_error("net_ticktime not set on " + node->node_name() + ": " + said);
    ::unlink(log.c_str());
  }
}

RabbitCluster::~RabbitCluster() {
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) it->reset();
}

}  // namespace fleet
