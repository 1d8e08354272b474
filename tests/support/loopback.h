// Ports and addresses on loopback for servers the fixtures start.
#pragma once

#include <netinet/in.h>

#include <string>

namespace testing_support {

sockaddr_in endpoint(const std::string &address, int port);

// A free TCP port on `address`; throws std::runtime_error when there is none.
int free_port(const std::string &address = "127.0.0.1");
// A loopback address 127.0.0.N on which `port` is free, for the local links
// that always connect to port 1883.
std::string free_loopback_address(int port);
// True when something accepts TCP connections on address:port.
bool port_open(const std::string &address, int port);

// A listening socket on address:`port` (0: a free one); `port` receives the
// port it got. `receive_buffer` > 0 sets SO_RCVBUF before the bind, so that
// accepted sockets inherit it.
int listen_tcp(const std::string &address, int &port, int backlog = 16, int receive_buffer = 0);

}  // namespace testing_support
