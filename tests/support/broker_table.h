// The brokers the link tests run against, as a table: mosquitto, RabbitMQ
// with its MQTT plugin, and aedes. A row tells what sets the broker apart by
// design; the tests assert each row's behaviour.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

struct BrokerKind {
  const char *name;
  // Highest QoS the broker grants a subscription (RabbitMQ 3.10: 1).
  int max_qos;
  // Publishes the wills of the clients still connected when it shuts down
  // (aedes closes each client as if its connection were lost, and its log
  // names each will it sends).
  bool wills_on_shutdown;
  // Can terminate the cloud link's TLS-PSK (aedes has no TLS-PSK listener).
  bool psk;
  // Its CONNACK code for a wrong password (MQTT 3.1.1: 4 bad user name or
  // password, 5 not authorised).
  int bad_password_connack;
  // How it answers an MQTT 5 CONNECT: a CONNACK code (0: it speaks MQTT 5),
  // or kClosesConnection. The links speak MQTT 3.1.1, which every row takes.
  int mqtt5_connack;
};
constexpr int kClosesConnection = -1;
inline void PrintTo(const BrokerKind &k, std::ostream *os) { *os << k.name; }

const std::vector<BrokerKind> &broker_table();
std::vector<BrokerKind> psk_brokers();

// A TLS-PSK listener of a broker, for the cloud link: where it is and the
// user it takes.
struct PskEndpoint {
  std::string address;
  int port;
  std::string user, password;
  // Where an independent client sees what crosses that broker.
  std::string observer_address;
  int observer_port;
};

// A running broker of one row: plain MQTT on port 1883 of a loopback
// address of its own, for the local links.
class TestBroker {
 public:
  virtual ~TestBroker() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // "mosquitto 2.0.11", "RabbitMQ 3.10.8 on Erlang 25.2.3", "aedes 0.51.3 on node v20.20.2"
  virtual std::string version() const = 0;
  virtual std::string log() const = 0;
  // Where an independent client of the test connects.
  virtual std::string observer_address() const { return address_; }
  virtual int observer_port() const { return 1883; }
  // The broker's TLS-PSK listener, taking the pre-shared `keys`
  // (identity -> hexadecimal key) from now on.
  virtual PskEndpoint psk_endpoint(const std::map<std::string, std::string> &keys) = 0;
  const std::string &address() const { return address_; }

 protected:
  explicit TestBroker(std::string address) : address_(std::move(address)) {}
  std::string address_;
};

// Throws, with the reason, when the broker does not start: the test that
// met it fails loudly.
std::unique_ptr<TestBroker> make_broker(const BrokerKind &kind, const std::string &address);
// One broker per row for the whole test process, started on first use:
// a RabbitMQ node takes seconds to start.
TestBroker &shared_broker(const BrokerKind &kind);

}  // namespace testing_support
