// The gate between host threads and a library's client, without a broker:
// a client of libmosquitto's that never connects stands in for the real one.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gate_fixture.h"

namespace {

TEST_F(Gate, LeasesSeeTheClientOnlyWhileItIsVisible) {
  {
    ClientGate::Lease lease(gate, ClientGate::Need::Client);
    EXPECT_EQ(lease.get(), nullptr);
    EXPECT_FALSE(lease.no_session());
  }
  gate.begin_set_up();
  EXPECT_EQ(ClientGate::Lease(gate, ClientGate::Need::Client).get(), nullptr);
  gate.make_visible(client);
  EXPECT_EQ(handle, client);
  EXPECT_EQ(ClientGate::Lease(gate, ClientGate::Need::Session).get(), client);
  gate.withdraw();
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ClientGate::Lease(gate, ClientGate::Need::Client).get(), nullptr);
}

// Between a loss and the answer to the reconnect's CONNECT an operation
// that sends would put its packet ahead of the CONNECT.
TEST_F(Gate, SendingNeedsTheSessionUp) {
  gate.begin_set_up();
  gate.make_visible(client);
  gate.session_down();
  {
    ClientGate::Lease sending(gate, ClientGate::Need::Session);
    EXPECT_EQ(sending.get(), nullptr);
    EXPECT_TRUE(sending.no_session());
    EXPECT_EQ(ClientGate::Lease(gate, ClientGate::Need::Client).get(), client);
  }
  gate.session_up();
  EXPECT_EQ(ClientGate::Lease(gate, ClientGate::Need::Session).get(), client);
  gate.withdraw();
}

TEST_F(Gate, DisconnectIsHeldDuringTheSetUpOnly) {
  EXPECT_EQ(gate.disconnect(), MOSQ_ERR_INVAL);  // no start
  gate.begin_set_up();
  EXPECT_EQ(gate.disconnect(), MOSQ_ERR_SUCCESS);  // held
  // Applied to the client when it becomes visible: a client that never
  // connected answers that it has no connection, after it has taken the
  // disconnect.
  gate.make_visible(client);
  EXPECT_EQ(gate.disconnect(), MOSQ_ERR_NO_CONN);
  gate.withdraw();
  EXPECT_EQ(gate.disconnect(), MOSQ_ERR_INVAL);
  // A held disconnect ends with its set-up.
  gate.begin_set_up();
  EXPECT_EQ(gate.disconnect(), MOSQ_ERR_SUCCESS);
  gate.withdraw();
  EXPECT_EQ(gate.disconnect(), MOSQ_ERR_INVAL);
}

TEST_F(Gate, TheStartsThreadIsTheLoopThread) {
  EXPECT_FALSE(gate.on_loop_thread());
  gate.begin_set_up();
  EXPECT_TRUE(gate.on_loop_thread());
  bool other = true;
  std::thread([&] { other = gate.on_loop_thread(); }).join();
  EXPECT_FALSE(other);
  gate.withdraw();
  EXPECT_FALSE(gate.on_loop_thread());
}

TEST_F(Gate, OneStartAtATime) {
  links::StartToken first(gate, "start");
  EXPECT_TRUE(first);
  {
    testing::internal::CaptureStderr();
    links::StartToken second(gate, "start");
    EXPECT_FALSE(second);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "start: refused: a connection of this library is already running.\n");
  }
  EXPECT_TRUE(state.running);
}

}  // namespace
