// Two test hosts joined by an emulated wire: the gateway and the server
// each in a network namespace of their own, and a third namespace for the
// wire between them. The kernel has no netem, so delay and bandwidth come
// from a vde hub and a wirefilter between two taps; loss and partitions
// from nftables on the wire's bridge, so that neither host sees a local
// error, as on a real path. Everything is made by the constructor and
// removed by the destructor, and namespaces left by a test process that
// died are removed by the next one. Needs root, iproute2, vde-switch,
// vde-wirefilter and nftables; failures throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "process.h"

namespace testing_support {

// What the wire does to every frame, the same both ways.
struct WireShape {
  int delay_ms = 0;      // one way
  int jitter_ms = 0;     // one way, uniform, plus or minus
  int bandwidth = 0;     // bytes a second; 0: as fast as the hub goes
  int buffer = 0;        // bytes the wire holds before it drops; 0: wirefilter's own
};

class TestNetwork {
 public:
  // Link-local addresses: nothing routes them off the machine, and they
  // live only on the namespaces' own interfaces.
  static constexpr const char *kGatewayAddress = "169.254.10.1";
  static constexpr const char *kServerAddress = "169.254.10.2";

  explicit TestNetwork(const WireShape &shape);
  ~TestNetwork();
  TestNetwork(const TestNetwork &) = delete;
  TestNetwork &operator=(const TestNetwork &) = delete;

  // Moves the calling thread into a host's namespace. Sockets made there
  // stay there, and threads and processes it starts begin there.
  void enter_gateway() const;
  void enter_server() const;

  // Runs `body` on a thread of its own inside the host's namespace and
  // returns its result; an exception comes through.
  template <class Body>
  auto on_server(Body &&body) const { return on(server_, std::forward<Body>(body)); }
  template <class Body>
  auto on_gateway(Body &&body) const { return on(gateway_, std::forward<Body>(body)); }

  // Percent of the frames dropped, each way, on the wire.
  void set_loss(int percent);
  // Every frame dropped, both ways, while on.
  void set_partition(bool on);

  // Bytes the gateway has sent into the wire.
  long long gateway_sent_bytes() const;
  // A TCP connect from the gateway to the server, measured once the wire
  // is up: one round trip over it.
  std::chrono::microseconds connect_round_trip() const { return round_trip_; }

 private:
  void build(const WireShape &shape);
  void teardown();
  void apply_rules() const;
  static void enter(const std::string &ns);
  template <class Body>
  static auto on(const std::string &ns, Body &&body) {
    using Result = decltype(body());
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
      std::thread t([&] {
        try {
          enter(ns);
          body();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      t.join();
      if (failure) std::rethrow_exception(failure);
    } else {
      Result result{};
      std::thread t([&] {
        try {
          enter(ns);
          result = body();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      t.join();
      if (failure) std::rethrow_exception(failure);
      return result;
    }
  }

  std::string gateway_, server_, wire_;
  TempDir dir_{"links-wire-"};
  pid_t switch_ = -1, filter_ = -1;
  int input_ = -1;  // the programs' standard input
  int loss_ = 0;
  bool partition_ = false;
  std::chrono::microseconds round_trip_{0};
};

}  // namespace testing_support
