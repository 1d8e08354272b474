// The handler slots of one library and two registrations to tell apart,
// for the registration tests.
#pragma once

#include "registration.h"

namespace {

// Provides slot variables, a HandlerSlots that points at them, and Set<N>, whose empty callbacks
// form one recognisable registration per N. Everything sits in an unnamed namespace, so each
// including source file gets its own slots, which tests within that file share.
connect_handler connect_slot;
message_handler message_slot;
subscribe_handler subscribe_slot;
log_handler log_slot;
publish_handler publish_slot;
const links::HandlerSlots kSlots{&connect_slot, &message_slot, &subscribe_slot, &log_slot, nullptr, &publish_slot};

template <int N>
struct Set {
  static void connect(mosquitto *, void *, int) {}
  static void message(mosquitto *, void *, const mosquitto_message *) {}
  static void subscribe(mosquitto *, void *, int, int, const int *) {}
  static void log(mosquitto *, void *, int, const char *) {}
  static void publish(mosquitto *, void *, int) {}
  static links::Handlers handlers() { return {connect, message, subscribe, log, nullptr, publish}; }
  // True only if all five callbacks belong to this N and disconnect is null, so a mixture of two
  // registrations matches neither.
  static bool is(const links::Handlers &h) {
    return h.connect == connect && h.message == message && h.subscribe == subscribe && h.log == log &&
           h.publish == publish && h.disconnect == nullptr;
  }
};

}  // namespace
