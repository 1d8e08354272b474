#include "cluster.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "loopback.h"
#include "mosquitto_conf.h"
#include "spawn.h"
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

RabbitCluster::RabbitCluster(int nodes, const std::string &user, const std::string &password)
    : dir_("fleet-rabbit-"), user_(user), password_(password) {
  // The nodes and rabbitmqctl find each other through an epmd of this run
  // on loopback, and share a cookie in a home of their own.
  epmd_port_ = fixture::free_port("127.0.0.1");
  epmd_pid_ = fixture::spawn({fixture::find_program("epmd"), "-port", std::to_string(epmd_port_), "-address",
                              "127.0.0.1"},
                             dir_.file("epmd.log"));
  if (!wait_port("127.0.0.1", epmd_port_, 10000ms)) throw std::runtime_error("epmd did not start");
  mkdir(dir_.file("home").c_str(), 0700);
  std::random_device device;
  std::string cookie;
  for (int i = 0; i < 32; ++i) cookie += static_cast<char>('A' + device() % 26);
  const std::string cookie_file = dir_.write("home/.erlang.cookie", cookie);
  chmod(cookie_file.c_str(), 0400);

  const std::string run = std::to_string(getpid());
  for (int i = 0; i < nodes; ++i) {
    Node node;
    node.name = "fleet" + run + "n" + std::to_string(i) + "@localhost";
    node.dir = dir_.file("node" + std::to_string(i));
    node.mqtt_port = fixture::free_port("127.0.0.1");
    node.amqp_port = fixture::free_port("127.0.0.1");
    node.dist_port = fixture::free_port("127.0.0.1");
    nodes_.push_back(node);
  }
  // The first node forms the cluster; the others, started together once
  // it is up, join it through the classic peer list.
  start_node(nodes_[0], dir_.file("home"));
  wait_node(nodes_[0]);
  for (int i = 1; i < nodes; ++i) start_node(nodes_[i], dir_.file("home"));
  for (int i = 1; i < nodes; ++i) wait_node(nodes_[i]);
}

void RabbitCluster::wait_node(const Node &node) {
  if (!wait_port("127.0.0.1", node.mqtt_port, 180000ms))
    throw std::runtime_error("RabbitMQ node " + node.name + " did not start: " + fixture::read_file(node.dir + "/out.log"));
}

void RabbitCluster::start_node(Node &node, const std::string &home) {
  mkdir(node.dir.c_str(), 0700);
  std::ostringstream conf;
  conf << "listeners.tcp.default = 127.0.0.1:" << node.amqp_port << "\n"
       << "mqtt.listeners.tcp.default = 127.0.0.1:" << node.mqtt_port << "\n"
       << "mqtt.allow_anonymous = false\n"
       << "mqtt.vhost = /\n"
       << "default_user = " << user_ << "\n"
       << "default_pass = " << password_ << "\n"
       << "loopback_users = none\n"
       << "log.console = true\n"
       << "log.console.level = warning\n"
       << "log.file = false\n"
       << "cluster_formation.peer_discovery_backend = classic_config\n";
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    conf << "cluster_formation.classic_config.nodes." << i + 1 << " = " << nodes_[i].name << "\n";
  std::ofstream(node.dir + "/rabbitmq.conf") << conf.str();
  std::ofstream(node.dir + "/enabled_plugins") << "[rabbitmq_mqtt].\n";
  std::ofstream(node.dir + "/env.conf") << "";
  const std::map<std::string, std::string> env{
      {"HOME", home},
      {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODENAME", node.name},
      {"RABBITMQ_CONF_ENV_FILE", node.dir + "/env.conf"},
      {"RABBITMQ_CONFIG_FILE", node.dir + "/rabbitmq.conf"},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", node.dir + "/advanced.config"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", node.dir + "/enabled_plugins"},
      {"RABBITMQ_MNESIA_BASE", node.dir + "/mnesia"},
      {"RABBITMQ_LOG_BASE", node.dir + "/log"},
      {"RABBITMQ_PID_FILE", node.dir + "/pid"},
      {"RABBITMQ_DIST_PORT", std::to_string(node.dist_port)},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
  };
  // Directly, not through /usr/sbin/rabbitmq-server, which switches to the
  // rabbitmq user, its home and its cookie.
  node.script_pid = spawn_env({"/usr/lib/rabbitmq/bin/rabbitmq-server"}, env, node.dir + "/out.log");
}

pid_t RabbitCluster::vm_pid(int i) const {
  std::ifstream in(nodes_[i].dir + "/pid");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

void RabbitCluster::kill(int i) {
  pid_t vm = vm_pid(i);
  if (vm > 0) ::kill(vm, SIGKILL);
  reap(nodes_[i].script_pid, 10000ms);
  nodes_[i].script_pid = -1;
}

void RabbitCluster::stop_node(Node &node) {
  if (node.script_pid <= 0) return;
  std::ifstream in(node.dir + "/pid");
  pid_t vm = -1;
  in >> vm;
  // The script stops the VM on SIGTERM; the VM goes too if it lingers.
  reap(node.script_pid, 20000ms);
  if (vm > 0 && ::kill(vm, 0) == 0) {
    ::kill(vm, SIGKILL);
  }
  node.script_pid = -1;
}

RabbitCluster::~RabbitCluster() {
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) stop_node(*it);
  reap(epmd_pid_, 5000ms);
}

}  // namespace fleet
