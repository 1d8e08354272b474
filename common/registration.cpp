/*
 * Keeps the six handler slots of a registration consistent between threads. Writer and reader take
 * the same spin lock from the gate's state, so a reader gets the slots of one register_handlers
 * call together.
 */
#include "registration.h"

#include <thread>

namespace links {

namespace {

// Held for a handful of pointer copies, never across a call.
class RegistrationLock {
 public:
  // exchange returns the former value: true means another thread holds the flag, so this one
  // yields and tries again.
  explicit RegistrationLock(GateState &state) : flag_(state.registration) {
    while (flag_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  ~RegistrationLock() { flag_.store(false, std::memory_order_release); }
  RegistrationLock(const RegistrationLock &) = delete;
  RegistrationLock &operator=(const RegistrationLock &) = delete;

 private:
  std::atomic<bool> &flag_;
};

template <class T>
void store(T *slot, T value) {
  // A library without this slot passes null, and its handler is dropped; load then gives null for
  // it.
  if (slot) __atomic_store_n(slot, value, __ATOMIC_RELAXED);
}

template <class T>
T load(const T *slot) {
  return slot ? __atomic_load_n(slot, __ATOMIC_RELAXED) : nullptr;
}

}  // namespace

void register_handlers(GateState &state, const HandlerSlots &slots, const Handlers &h) {
  RegistrationLock lock(state);
  store(slots.connect, h.connect);
  store(slots.message, h.message);
  store(slots.subscribe, h.subscribe);
  store(slots.log, h.log);
  store(slots.disconnect, h.disconnect);
  store(slots.publish, h.publish);
}

Handlers read_registration(GateState &state, const HandlerSlots &slots) {
  RegistrationLock lock(state);
  // Filled by position: disconnect and publish share a type, so swapping them would still compile.
  return Handlers{load(slots.connect), load(slots.message), load(slots.subscribe),
                  load(slots.log),     load(slots.disconnect), load(slots.publish)};
}

}  // namespace links
