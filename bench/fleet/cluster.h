// The broker sides of the fleet benchmark: one mosquitto with a TLS-PSK
// listener, and a RabbitMQ cluster (MQTT plugin) of nodes with their own
// names, folders and ports and an epmd of the run's own on loopback.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "process.h"
#include "rabbitmq.h"

namespace fleet {

// identity -> key text (stunnel's form; mosquitto takes its hex).
using PskKeys = std::map<std::string, std::string>;

class MosquittoPsk {
 public:
  MosquittoPsk(const PskKeys &keys, const std::string &user, const std::string &password);
  int port() const { return broker_->port(); }
  int observer_port() const { return broker_->observer_port(); }
  pid_t pid() const { return broker_->pid(); }
  void start() { broker_->start(); }
  void stop() { broker_->stop(); }

 private:
  std::unique_ptr<testing_support::Broker> broker_;
};

// The gateways' local broker: the fixtures' local broker (port 1883 of a
// loopback address of its own), queueing deep, without an observer.
std::unique_ptr<testing_support::Broker> local_broker();

// A cluster of RabbitMQ nodes (the fixture library's nodes, sharing an epmd
// and a cookie of the run's own), formed by classic peer discovery.
class RabbitCluster {
 public:
  // Starts `nodes` nodes, the first one alone and then the others together,
  // all with one user for the gateways and no anonymous access, and
  // Erlang's net_ticktime `net_ticktime` (0: its own 60 s): how long the
  // running nodes wait for a silent peer before they count it gone; a client
  // that moves off a frozen node with the same client id waits for that.
  RabbitCluster(int nodes, const std::string &user, const std::string &password, int net_ticktime);
  ~RabbitCluster();
  int size() const { return static_cast<int>(nodes_.size()); }
  int mqtt_port(int i) const { return nodes_[i]->mqtt_port(); }
  std::string name(int i) const { return nodes_[i]->node_name(); }
  pid_t vm_pid(int i) const { return nodes_[i]->beam_pid(); }
  // The node dies at once (SIGKILL to its VM), as a crashed machine would.
  void kill(int i) { nodes_[i]->kill(); }
  // Every node stopped (SIGTERM), then all started together, as after a
  // maintenance of the whole cluster; seconds until all listen. Throws,
  // naming the nodes that do not listen and their last lines, when the
  // cluster is not back within `timeout_s`.
  double restart_all(double timeout_s);

 private:
  // Runs an Erlang expression on node i (rabbitmqctl eval); what it said.
  std::string eval(int i, const std::string &expression, bool &ok);
  testing_support::Epmd epmd_;
  std::string cookie_;
  std::vector<std::unique_ptr<testing_support::RabbitNode>> nodes_;
};

}  // namespace fleet
