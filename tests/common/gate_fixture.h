// The gate of one client that never connects, for the gate tests.
#pragma once

#include <mosquitto.h>

#include <chrono>

#include <gtest/gtest.h>

#include "client_gate.h"

namespace {

using namespace std::chrono_literals;
using links::ClientGate;
using Clock = std::chrono::steady_clock;

struct Gate : ::testing::Test {
  static void SetUpTestSuite() { mosquitto_lib_init(); }
  static void TearDownTestSuite() { mosquitto_lib_cleanup(); }
  void SetUp() override { client = mosquitto_new(nullptr, true, nullptr); }
  void TearDown() override { mosquitto_destroy(client); }
  mosquitto *client = nullptr;
  mosquitto *handle = nullptr;
  links::GateState state{};
  ClientGate gate{&handle, &state};
};

}  // namespace
