// fixture-setup: writes the files of a broker or of a server-info endpoint
// for scripts, with the same code as the C++ fixtures.
//
//   fixture-setup broker DIR ADDRESS PORT    mosquitto.conf, psk, passwd
//   fixture-setup lighttpd DIR ADDRESS PORT  lighttpd.conf, htdigest, www/answer.cgi
//
// Secrets come on standard input, never on the command line, one a line:
// "psk IDENTITY KEY" and "user NAME PASSWORD" (the rest of the line is the
// key or password). The broker takes any number of each (none: anonymous,
// plain listener); lighttpd exactly one user. The script answers with the
// text of DIR/answer.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "server_config.h"

namespace {

using testing_support::Secrets;

int usage() {
  std::fprintf(stderr, "usage: fixture-setup broker|lighttpd DIR ADDRESS PORT < secrets\n");
  return 2;
}

// "KIND NAME VALUE" lines into the map of their kind.
bool read_secrets(Secrets &psk_keys, Secrets &users) {
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const std::size_t kind_end = line.find(' ');
    const std::size_t name_end = kind_end == std::string::npos ? kind_end : line.find(' ', kind_end + 1);
    if (name_end == std::string::npos) return false;
    const std::string kind = line.substr(0, kind_end);
    const std::string name = line.substr(kind_end + 1, name_end - kind_end - 1);
    const std::string value = line.substr(name_end + 1);
    if (name.empty() || value.empty()) return false;
    if (kind == "psk")
      psk_keys[name] = value;
    else if (kind == "user")
      users[name] = value;
    else
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return usage();
  const std::string what = argv[1], dir = argv[2], address = argv[3];
  int port = 0;
  try {
    port = std::stoi(argv[4]);
  } catch (const std::exception &) {
    return usage();
  }
  Secrets psk_keys, users;
  if (!read_secrets(psk_keys, users)) {
    std::fprintf(stderr, "fixture-setup: a secrets line is not \"psk|user NAME VALUE\"\n");
    return 2;
  }
  try {
    if (what == "broker") {
      testing_support::BrokerFiles files;
      files.address = address;
      files.port = port;
      files.psk_keys = psk_keys;
      files.users = users;
      testing_support::write_broker_files(dir, files);
    } else if (what == "lighttpd") {
      if (users.size() != 1 || !psk_keys.empty()) {
        std::fprintf(stderr, "fixture-setup: lighttpd takes exactly one user line\n");
        return 2;
      }
      testing_support::LighttpdFiles files;
      files.address = address;
      files.port = port;
      files.user = users.begin()->first;
      files.password = users.begin()->second;
      testing_support::write_lighttpd_files(dir, files);
    } else {
      return usage();
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fixture-setup: %s\n", e.what());
    return 1;
  }
  return 0;
}
