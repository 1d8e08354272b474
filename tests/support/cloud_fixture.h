// A cloud broker for the tests: TLS-PSK listener with a password file, and
// the server-info document that points the library at it.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "broker.h"
#include "server_config.h"

namespace cloud_test {

constexpr const char *kUser = "gw-user";
constexpr const char *kPassword = "broker-pass-3141";
constexpr const char *kDeviceKey = "DK42";
constexpr const char *kGateway = "GW0001";
// Key and identity that the tests set through CLOUDLINK_PSK(_IDENTITY).
constexpr const char *kPsk = "a1b2c3d4e5f60718";
constexpr const char *kPskIdentity = "gateway-test";

inline std::string document(const std::string &host, int port, const std::string &password = kPassword,
                            const std::string &device_key = kDeviceKey) {
  testing_support::ServerInfo info;
  info.device_key = device_key;
  info.host = host;
  info.port = port;
  info.user = kUser;
  info.password = password;
  info.salt = "s";
  info.encrypt = 2;
  return testing_support::server_info_document(info);
}

// Accepts the test process's id as identity and key (the library's default)
// and the configured test key.
inline std::unique_ptr<testing_support::Broker> cloud_broker(const std::string &address = "127.0.0.1") {
  testing_support::BrokerOptions options;
  options.address = address;
  const std::string pid = std::to_string(getpid());
  options.psk_keys = {{pid, pid}, {kPskIdentity, kPsk}};
  options.users = {{kUser, kPassword}};
  return std::make_unique<testing_support::Broker>(options);
}

}  // namespace cloud_test
