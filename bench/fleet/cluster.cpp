#include "cluster.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

RabbitCluster::RabbitCluster(int nodes, const std::string &user, const std::string &password, int net_ticktime) {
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
    o.net_ticktime = net_ticktime;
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

namespace {

// The last line of a restarting node's core start before its plugins: from
// here the MQTT plugin rejoins its client-id tracker.
constexpr const char *kCoreStarted = "Resetting node maintenance status";

}  // namespace

// When the whole cluster restarts, the MQTT plugin (3.10) of each node asks
// its peers' client-id trackers (a Raft group of all the nodes) for their
// members before it restarts its own. The first node to get there sees no
// peers yet and restarts its tracker, which alone has no majority, so no
// leader; a node that comes a moment later finds that leaderless peer and
// waits for a leader that only its own tracker could give (100 s at a time,
// a hundred times): its start never ends, whatever the order of the starts.
// A node whose core is up and whose listener is not is therefore given its
// tracker at once; with two of three the group elects a leader, the waiting
// question is answered and the start goes on.
double RabbitCluster::restart_all(double timeout_s) {
  const double begin = now_seconds();
  std::vector<std::thread> threads;
  for (auto &node : nodes_) threads.emplace_back([&node] { node->stop(); });
  for (auto &t : threads) t.join();
  threads.clear();
  const std::size_t n = nodes_.size();
  std::vector<std::size_t> log_from(n);
  for (std::size_t i = 0; i < n; ++i) log_from[i] = nodes_[i]->log().size();
  // Started together: a node that was not the last to stop waits for the
  // others' tables, so none is started alone.
  std::vector<std::string> errors(n);
  std::vector<std::atomic<bool>> done(n);
  const auto limit = std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  for (std::size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      try {
        nodes_[i]->start(limit);
      } catch (const std::exception &e) {
        errors[i] = e.what();
      }
      done[i] = true;
    });
  std::vector<double> core_up(n, 0), nudged(n, 0);
  auto all_done = [&] {
    for (const auto &d : done)
      if (!d) return false;
    return true;
  };
  while (!all_done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double t = now_seconds();
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      if (core_up[i] == 0 && nodes_[i]->log().find(kCoreStarted, log_from[i]) != std::string::npos) core_up[i] = t;
      if (core_up[i] == 0 || t - core_up[i] < 3 || t - nudged[i] < 10) continue;
      nudged[i] = t;
      bool ok = false;
      const std::string said = eval(static_cast<int>(i), "ra:restart_server(coordination, {mqtt_node, node()}).", ok);
      std::fprintf(stderr, "fleet: node %zu: core up %.1f s ago, MQTT not listening: its client-id tracker started: %s\n",
                   i, t - core_up[i], said.c_str());
    }
  }
  for (auto &t : threads) t.join();
  std::string failed;
  for (std::size_t i = 0; i < n; ++i)
    if (!errors[i].empty()) failed += "\nnode " + std::to_string(i) + ": " + errors[i];
  if (!failed.empty())
    throw std::runtime_error("the cluster did not come back within " + std::to_string(static_cast<int>(timeout_s)) +
                             " s of its restart:" + failed);
  return now_seconds() - begin;
}

std::string RabbitCluster::eval(int i, const std::string &expression, bool &ok) {
  testing_support::TempDir home("fleet-ctl-");
  const std::string log = home.file("ctl.log");
  pid_t pid = spawn_env({"/usr/lib/rabbitmq/bin/rabbitmqctl", "--erlang-cookie", cookie_, "-n", nodes_[i]->node_name(),
                         "eval", expression},
                        {{"HOME", home.path()},
                         {"ERL_EPMD_PORT", std::to_string(epmd_.port())},
                         {"RABBITMQ_CTL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"}},
                        log);
  int status = 0;
  ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string said = testing_support::read_file(log);
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  return said;
}

RabbitCluster::~RabbitCluster() {
  // Nodes stop one after another, last to first, so the one that formed the cluster goes last. The
  // epmd member is destroyed after this.
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) it->reset();
}

}  // namespace fleet
