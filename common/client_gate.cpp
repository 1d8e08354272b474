#include "client_gate.h"

#include <mosquitto.h>

#include <cstdio>
#include <thread>

namespace links {

namespace {

constexpr uint64_t kHolders = 0xffffffffu;  // operations that hold the client
constexpr uint64_t kVisible = 1ull << 32;
constexpr uint64_t kSession = 1ull << 33;
constexpr uint64_t kSetUp = 1ull << 34;
constexpr uint64_t kHeldDisconnect = 1ull << 35;

// Counts one holder while the handle is visible (and, when asked, the
// session up); false without touching the count otherwise, with `w` the
// state that refused.
bool hold(std::atomic<uint64_t> &word, uint64_t needed, uint64_t &w) {
  w = word.load(std::memory_order_acquire);
  while ((w & needed) == needed)
    if (word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  return false;
}

}  // namespace

ClientGate::Lease::Lease(ClientGate &gate, Need need) : gate_(gate) {
  uint64_t w;
  if (hold(gate_.state_->word, need == Need::Session ? kVisible | kSession : kVisible, w)) {
    held_ = true;
    // The handle is stored before it is made visible and cleared only
    // after it is withdrawn, so a holder reads the client or, during a
    // withdrawal, null.
    client_ = __atomic_load_n(gate_.slot_, __ATOMIC_SEQ_CST);
  } else {
    no_session_ = need == Need::Session && (w & kVisible);
  }
}

ClientGate::Lease::~Lease() {
  if (held_) gate_.state_->word.fetch_sub(1, std::memory_order_release);
}

void ClientGate::begin_set_up() {
  state_->loop_thread.store(pthread_self(), std::memory_order_release);
  state_->word.fetch_or(kSetUp, std::memory_order_acq_rel);
}

bool ClientGate::on_loop_thread() const {
  const pthread_t loop = state_->loop_thread.load(std::memory_order_acquire);
  return loop != pthread_t{} && pthread_equal(loop, pthread_self());
}

void ClientGate::make_visible(mosquitto *client) {
  __atomic_store_n(slot_, client, __ATOMIC_SEQ_CST);
  uint64_t w = state_->word.load(std::memory_order_acquire);
  uint64_t visible;
  do {
    visible = (w | kVisible | ((w & kHeldDisconnect) ? 0 : kSession)) & ~(kSetUp | kHeldDisconnect);
  } while (!state_->word.compare_exchange_weak(w, visible, std::memory_order_acq_rel, std::memory_order_acquire));
  // A disconnect asked for while the connect call ran ends the run now:
  // the loop then returns at once, as after any requested disconnect.
  if (w & kHeldDisconnect) mosquitto_disconnect(client);
}

void ClientGate::withdraw() {
  state_->word.fetch_and(kHolders, std::memory_order_acq_rel);
  __atomic_store_n(slot_, nullptr, __ATOMIC_SEQ_CST);
  // No new holder can come now, so this ends as soon as the calls inside
  // libmosquitto return.
  while ((state_->word.load(std::memory_order_acquire) & kHolders) != 0) std::this_thread::yield();
  state_->loop_thread.store(pthread_t{}, std::memory_order_release);
}

void ClientGate::session_up() { state_->word.fetch_or(kSession, std::memory_order_acq_rel); }
void ClientGate::session_down() { state_->word.fetch_and(~kSession, std::memory_order_acq_rel); }

int ClientGate::disconnect() {
  std::atomic<uint64_t> &word = state_->word;
  uint64_t w = word.load(std::memory_order_acquire);
  for (;;) {
    if (w & kVisible) {
      Lease lease(*this, Need::Client);
      if (lease.get()) {
        // Nothing more is queued behind the DISCONNECT: the loop returns
        // once it has written what is already queued.
        session_down();
        return mosquitto_disconnect(lease.get());
      }
      w = word.load(std::memory_order_acquire);
      if (w & kVisible) continue;
    }
    if (!(w & kSetUp)) return MOSQ_ERR_INVAL;
    if (word.compare_exchange_weak(w, w | kHeldDisconnect, std::memory_order_acq_rel, std::memory_order_acquire))
      return MOSQ_ERR_SUCCESS;
  }
}

StartToken::StartToken(ClientGate &gate, const char *function)
    : gate_(gate), owned_(!gate.state().running.exchange(true)) {
  if (!owned_)
    std::fprintf(stderr, "%s: refused: a connection of this library is already running.\n", function);
}

StartToken::~StartToken() {
  if (owned_) gate_.state().running.store(false);
}

}  // namespace links
