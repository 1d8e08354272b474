#include "client_gate.h"

#include <thread>

namespace links {

// Sequentially consistent on both sides: either the lease sees the cleared
// handle, or retire() sees the lease's count and waits for it.
ClientGate::Lease::Lease(ClientGate &gate) : gate_(gate) {
  gate_.in_flight_.fetch_add(1, std::memory_order_seq_cst);
  client_ = __atomic_load_n(gate_.slot_, __ATOMIC_SEQ_CST);
}

ClientGate::Lease::~Lease() { gate_.in_flight_.fetch_sub(1, std::memory_order_release); }

void ClientGate::publish(mosquitto *client) { __atomic_store_n(slot_, client, __ATOMIC_SEQ_CST); }

void ClientGate::retire() {
  __atomic_store_n(slot_, nullptr, __ATOMIC_SEQ_CST);
  while (in_flight_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

}  // namespace links
