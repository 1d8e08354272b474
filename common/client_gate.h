// Publication of a library's client handle to host threads.
//
// The start function owns the client; host threads reach it only through the
// exported handle. The handle is published once the client is configured and
// retired before the client is destroyed: retire() clears it, then waits for
// the operations that already hold it to return. No mutex is held across
// calls into libmosquitto, which calls the log handler synchronously on the
// publishing thread, so a handler may re-enter the operations.
#pragma once

#include <atomic>

struct mosquitto;

namespace links {

class ClientGate {
 public:
  // `slot` is the library's exported handle; it stays preemptible, so with
  // interposition it may be another library's definition.
  explicit ClientGate(mosquitto **slot) : slot_(slot) {}

  // Holds the client for one operation; get() is null when there is none.
  class Lease {
   public:
    explicit Lease(ClientGate &gate);
    ~Lease();
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    mosquitto *get() const { return client_; }

   private:
    ClientGate &gate_;
    mosquitto *client_;
  };

  void publish(mosquitto *client);
  // Clears the handle and waits until no operation holds the client.
  void retire();

 private:
  mosquitto **slot_;
  std::atomic<int> in_flight_{0};
};

}  // namespace links
