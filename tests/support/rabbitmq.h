// RabbitMQ nodes with the MQTT plugin, each in a folder of its own, and the
// Erlang port mapper they register with. Several nodes that share a port
// mapper and a cookie can form a cluster. No GTest here: failures throw
// std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace testing_support {

using namespace std::chrono_literals;

// An epmd of the fixture's own on a free port of 127.0.0.1, so that nodes
// neither meet the system's nodes nor need the default port 4369.
class Epmd {
 public:
  Epmd();
  ~Epmd();
  Epmd(const Epmd &) = delete;
  Epmd &operator=(const Epmd &) = delete;
  int port() const { return port_; }

 private:
  TempDir dir_{"links-epmd-"};
  int port_ = 0;
  pid_t pid_ = -1;
};

struct RabbitOptions {
  int epmd_port = 0;        // required: the port mapper the node registers with
  std::string node_name;    // empty: links-<random>@localhost
  std::string cookie;       // shared by the nodes of a cluster; empty: random
  std::string address = "127.0.0.1";  // of the MQTT listeners
  int mqtt_port = 1883;     // plain MQTT; 0: none
  // The user every connection without credentials gets; a client may also
  // name it with this password.
  std::string user = "links";
  std::string password;     // empty: random
  bool allow_anonymous = true;
  // TLS-PSK MQTT listener on `address`: 0 for none, -1 for a free port.
  int psk_port = 0;
  std::map<std::string, std::string> psk_keys;  // identity -> hexadecimal key
  std::string psk_hint = "gateway";
  // The nodes of the cluster this node forms or joins at its first boot
  // (classic peer discovery): every node's name, its own included. The
  // nodes share one Epmd and the cookie; a joining node takes its users
  // from the cluster, so give it the first node's password.
  std::vector<std::string> cluster_nodes;
};

class RabbitNode {
 public:
  explicit RabbitNode(RabbitOptions options);  // starts the node
  ~RabbitNode();
  RabbitNode(const RabbitNode &) = delete;
  RabbitNode &operator=(const RabbitNode &) = delete;

  // Starts the node and waits until its MQTT listeners accept connections;
  // a restart keeps the node's name and database.
  void start(std::chrono::milliseconds timeout = 120000ms);
  // Graceful stop (SIGTERM), SIGKILL after `grace`.
  void stop(std::chrono::milliseconds grace = 30000ms);
  // The node dies at once, as on a power cut.
  void kill();
  bool running() const { return pid_ > 0; }

  const std::string &node_name() const { return options_.node_name; }
  const std::string &address() const { return options_.address; }
  int mqtt_port() const { return options_.mqtt_port; }
  int psk_port() const { return options_.psk_port; }
  int dist_port() const { return dist_port_; }
  const std::string &user() const { return options_.user; }
  const std::string &password() const { return options_.password; }
  // Writes the PSK file anew; the node reads it at every handshake.
  void set_psk_keys(const std::map<std::string, std::string> &keys);
  // The node's log (its console output).
  std::string log() const;
  // "3.10.8 on Erlang 25.2.3", from the log of a started node.
  std::string version() const;
  // Seconds from the spawn to the listeners' accepting, of the last start.
  double startup_seconds() const { return startup_seconds_; }
  // The node's Erlang VM, which holds its memory; -1 when it is not running.
  pid_t beam_pid() const;

 private:
  void write_files();
  void boot(std::chrono::milliseconds timeout);
  RabbitOptions options_;
  TempDir dir_{"links-rabbit-"};
  int dist_port_ = 0;
  pid_t pid_ = -1;
  double startup_seconds_ = 0;
};

}  // namespace testing_support
