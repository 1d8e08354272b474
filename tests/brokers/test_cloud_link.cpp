// start_client against the TLS-PSK listener of every broker of the table
// that has one, in host child processes, watched by an independent client
// on the same broker.
#include <mosquitto.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "broker.h"
#include "broker_table.h"
#include "cloud_fixture.h"
#include "cloudlink.h"
#include "broker_host.h"
#include "process.h"
#include "settings_env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::Observer;

void on_connect(mosquitto *, void *, int rc) {
  std::printf("connected %d publish %d\n", rc, data_publish("hello", nullptr));
}
void on_message(mosquitto *, void *, const mosquitto_message *) {}
void on_subscribe(mosquitto *, void *, int, int, const int *) {}
void on_log(mosquitto *, void *, int, const char *) {}

class CloudLinkOnBroker : public broker_test::OnBroker {};

// User name, password and pre-shared key: the link connects, publishes on
// its data topic, and the broker sends its will when the host dies.
TEST_P(CloudLinkOnBroker, ConnectsOverTlsPskAndLeavesItsWill) {
  const auto psk = broker->psk_endpoint({{cloud_test::kPskIdentity, cloud_test::kPsk}});
  Observer observer(psk.observer_address, psk.observer_port, "kt/dev/gw/" + gwid + "/#");
  std::string document = cloud_test::document(psk.address, psk.port, psk.password);
  Child host([&] {
    testing_support::ScopedSetting psk(cloudlink::kPsk, cloud_test::kPsk);
    testing_support::ScopedSetting identity(cloudlink::kPskIdentity, cloud_test::kPskIdentity);
    register_collback(on_connect, on_message, on_subscribe, on_log, nullptr, nullptr);
    std::string will = "gone " + gwid;
    return start_client(document, will, gwid.c_str());
  });
  ASSERT_TRUE(host.wait_out("connected 0 publish 0\n", 20s)) << host.out() << host.err();
  auto hello = observer.next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->topic, "kt/dev/gw/" + gwid + "/data");
  EXPECT_EQ(hello->payload, "hello");
  host.kill(SIGKILL);
  auto will = observer.next(15s);
  ASSERT_TRUE(will) << "no will";
  EXPECT_EQ(will->topic, "kt/dev/gw/" + gwid + "/will");
  EXPECT_EQ(will->payload, "gone " + gwid);
  EXPECT_EQ(will->qos, 1);
  EXPECT_FALSE(will->retain);
}

// A wrong password ends the run: the broker refuses the CONNECT.
TEST_P(CloudLinkOnBroker, RefusesAWrongPassword) {
  const auto psk = broker->psk_endpoint({{cloud_test::kPskIdentity, cloud_test::kPsk}});
  std::string document = cloud_test::document(psk.address, psk.port, psk.password + "x");
  Child host([&] {
    testing_support::ScopedSetting psk(cloudlink::kPsk, cloud_test::kPsk);
    testing_support::ScopedSetting identity(cloudlink::kPskIdentity, cloud_test::kPskIdentity);
    register_collback(
        [](mosquitto *, void *, int rc) {
          std::printf("connected %d\n", rc);
          disconnect_server();
        },
        on_message, on_subscribe, on_log, nullptr, nullptr);
    std::string will = "gone";
    return start_client(document, will, gwid.c_str());
  });
  EXPECT_EQ(host.wait(20s), 0) << host.out() << host.err();
  EXPECT_NE(host.out().find("connected " + std::to_string(GetParam().bad_password_connack) + "\n"),
            std::string::npos)
      << host.out();
}

INSTANTIATE_TEST_SUITE_P(Brokers, CloudLinkOnBroker, ::testing::ValuesIn(testing_support::psk_brokers()),
                         broker_test::row_name);

}  // namespace
