/*
 * Puts three brokers behind the TestBroker interface, so a test can drive each row of the table in
 * the same way. shared_broker() looks up a row's name in a process-wide map and on first use calls
 * make_broker(), which picks the adapter class by that name; the adapter's constructor starts the
 * broker. The names in the table and in make_broker() must therefore agree.
 */
#include "broker_table.h"

#include <mqtt_protocol.h>

#include <cstdio>
#include <random>
#include <stdexcept>

#include "aedes.h"
#include "broker.h"
#include "rabbitmq.h"

namespace testing_support {

namespace {

std::string random_password() {
  std::string hex = "0123456789abcdef", password;
  std::random_device random;
  for (int i = 0; i < 24; ++i) password += hex[random() % 16];
  return password;
}

// start() and stop() act on broker_ alone; the second broker, once psk_endpoint() has made it,
// keeps running through them until this object is destroyed.
class MosquittoBroker : public TestBroker {
 public:
  explicit MosquittoBroker(const std::string &address) : TestBroker(address) {
    BrokerOptions options;
    options.address = address;
    options.port = 1883;
    broker_ = std::make_unique<Broker>(options);
  }
  void start() override { broker_->start(); }
  void stop() override { broker_->stop(); }
  std::string version() const override {
    // The broker's log names its own version on its first line.
    const std::string text = broker_->log(), marker = "mosquitto version ";
    std::size_t at = text.find(marker);
    if (at == std::string::npos) return "mosquitto";
    // The number runs from the marker to the next space: "mosquitto version 2.0.11 starting" gives
    // "mosquitto 2.0.11".
    std::size_t end = text.find(' ', at + marker.size());
    return "mosquitto " + text.substr(at + marker.size(), end - at - marker.size());
  }
  std::string log() const override { return broker_->log(); }
  std::string observer_address() const override { return "127.0.0.1"; }
  int observer_port() const override { return broker_->observer_port(); }
  // A second mosquitto with the TLS-PSK listener and a password file.
  PskEndpoint psk_endpoint(const std::map<std::string, std::string> &keys) override {
    // The first call starts the second broker; later calls only swap its keys, so the port and
    // password handed out before stay valid.
    if (!psk_) {
      BrokerOptions options;
      options.psk_keys = keys;
      psk_password_ = random_password();
      options.users = {{"gw-user", psk_password_}};
      psk_ = std::make_unique<Broker>(options);
    } else {
      psk_->set_psk_keys(keys);
    }
    return {psk_->address(), psk_->port(), "gw-user", psk_password_, "127.0.0.1", psk_->observer_port()};
  }

 private:
  std::unique_ptr<Broker> broker_, psk_;
  std::string psk_password_;
};

class RabbitBroker : public TestBroker {
 public:
  explicit RabbitBroker(const std::string &address) : TestBroker(address) {
    testing_support::RabbitOptions options;
    options.epmd_port = epmd_.port();
    options.address = address;
    options.user = "gw-user";
    options.psk_port = -1;
    node_ = std::make_unique<testing_support::RabbitNode>(options);
    std::printf("RabbitMQ %s started in %.1f s\n", node_->version().c_str(), node_->startup_seconds());
  }
  void start() override {
    node_->start();
    std::printf("RabbitMQ restarted in %.1f s\n", node_->startup_seconds());
  }
  void stop() override { node_->stop(); }
  std::string version() const override { return "RabbitMQ " + node_->version(); }
  std::string log() const override { return node_->log(); }
  PskEndpoint psk_endpoint(const std::map<std::string, std::string> &keys) override {
    node_->set_psk_keys(keys);
    // One node serves both listeners, so observers use its plain port 1883, and stop() takes the
    // PSK listener down as well.
    return {node_->address(), node_->psk_port(), node_->user(), node_->password(), address_, 1883};
  }

 private:
  // Declared before node_ because the node is given its port: members are built in this order and
  // destroyed in reverse, so it outlives the node.
  testing_support::Epmd epmd_;
  std::unique_ptr<testing_support::RabbitNode> node_;
};

class AedesTestBroker : public TestBroker {
 public:
  explicit AedesTestBroker(const std::string &address)
      : TestBroker(address), broker_(address, 1883, LINKS_AEDES_MODULES) {}
  void start() override { broker_.start(); }
  void stop() override { broker_.stop(); }
  std::string version() const override { return broker_.version(); }
  std::string log() const override { return broker_.log(); }
  // psk_brokers() leaves this row out, so only a caller that passes over the psk column gets here.
  PskEndpoint psk_endpoint(const std::map<std::string, std::string> &) override {
    throw std::logic_error("aedes has no TLS-PSK listener");
  }

 private:
  testing_support::AedesBroker broker_;
};

}  // namespace

const std::vector<BrokerKind> &broker_table() {
  static const std::vector<BrokerKind> table = {
      {"mosquitto", 2, false, true, 5, 0},
      // The MQTT plugin of 3.10 speaks MQTT 3.1.1 (what libmosquitto speaks
      // by default), not 5, and grants QoS 2 subscriptions as QoS 1.
      {"RabbitMQ", 1, false, true, 4, kClosesConnection},
      // Closing its clients on shutdown, aedes sends their wills. 0.51
      // refuses MQTT 5 with "unsupported protocol version".
      {"aedes", 2, true, false, 0, MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION},
  };
  return table;
}

std::vector<BrokerKind> psk_brokers() {
  std::vector<BrokerKind> rows;
  for (const auto &k : broker_table())
    if (k.psk) rows.push_back(k);
  return rows;
}

std::unique_ptr<TestBroker> make_broker(const BrokerKind &kind, const std::string &address) {
  // Made a std::string because == on two const char pointers would compare addresses, not text.
  const std::string name = kind.name;
  if (name == "mosquitto") return std::make_unique<MosquittoBroker>(address);
  if (name == "RabbitMQ") return std::make_unique<RabbitBroker>(address);
  if (name == "aedes") return std::make_unique<AedesTestBroker>(address);
  throw std::logic_error("no broker " + name);
}

TestBroker &shared_broker(const BrokerKind &kind) {
  static std::map<std::string, std::unique_ptr<TestBroker>> brokers;
  // A new name gets a null entry here. If make_broker() throws, the entry stays null and the next
  // call tries again.
  auto &broker = brokers[kind.name];
  // Each row gets a loopback address of its own, so several brokers can hold port 1883 at once.
  if (!broker) broker = make_broker(kind, free_loopback_address(1883));
  return *broker;
}

}  // namespace testing_support
