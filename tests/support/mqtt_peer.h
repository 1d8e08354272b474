// A scripted MQTT server for the tests: it listens on a loopback address,
// accepts plain TCP or TLS-PSK (the handshake libmosquitto makes when it is
// given no cipher list), and a test thread drives it packet by packet:
// expect the CONNECT, answer a CONNACK, expect exact bytes, withhold or send
// a PUBACK, close at a given byte. The encoding and decoding are plain
// functions of bytes; only the Peer does socket I/O, on the calling thread.
// Every wait has a time limit and throws, with all bytes the connection
// brought, when it passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace testing_support {
namespace mqtt {

using Bytes = std::string;

// The high nibble of a packet's first byte.
enum Type : int {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The Remaining Length field at `offset` of `data`: one to four bytes of
// seven bits each, least significant first, the top bit telling that
// another byte follows.
struct Length {
  enum Status { kComplete, kIncomplete, kMalformed } status = kIncomplete;
  std::uint32_t value = 0;
  std::size_t size = 0;  // bytes of the field
};
Length decode_length(const Bytes &data, std::size_t offset = 1);
Bytes encode_length(std::uint32_t value);

// The size of the whole packet at the front of `data`, 0 while it is
// incomplete; throws std::runtime_error when its length is malformed.
std::size_t packet_size(const Bytes &data);
int type_of(const Bytes &packet);

struct Will {
  std::string topic;
  Bytes payload;
  int qos = 0;
  bool retain = false;
};
bool operator==(const Will &a, const Will &b);

// What an MQTT 3.1.1 CONNECT carries.
struct Connect {
  std::string protocol = "MQTT";
  int level = 4;
  int keep_alive = 0;
  bool clean_session = true;
  std::string client_id;
  std::optional<Will> will;
  std::optional<std::string> username;
  std::optional<Bytes> password;
};
bool operator==(const Connect &a, const Connect &b);
void PrintTo(const Connect &c, std::ostream *os);

struct Publish {
  std::string topic;
  Bytes payload;
  int qos = 0;
  bool retain = false;
  bool dup = false;
  int id = 0;  // QoS 1 and 2 only
};

// Throw std::runtime_error when the packet is not of that type or is cut.
Connect decode_connect(const Bytes &packet);
Publish decode_publish(const Bytes &packet);
// The packet id of a PUBACK, SUBSCRIBE, SUBACK, UNSUBSCRIBE.
int packet_id(const Bytes &packet);

// Packets as the 3.1.1 client writes them (the flags follow the fields).
Bytes encode(const Connect &connect);
Bytes encode(const Publish &publish);
Bytes subscribe(int id, const std::string &filter, int qos);

// The server's answers.
Bytes connack(int code, bool session_present = false);
Bytes puback(int id);
Bytes suback(int id, const std::vector<int> &granted);
Bytes disconnect();

// "30 05 00 01 74 ..." for failure messages.
std::string hex(const Bytes &bytes);

struct Psk {
  std::string identity;
  std::string hex_key;
};

struct PeerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port
  // Set: TLS-PSK only, with this identity and key.
  std::optional<Psk> psk;
  // PINGREQs are answered and never handed to the test.
  bool answer_pings = true;
};

class Peer {
 public:
  using ms = std::chrono::milliseconds;
  explicit Peer(PeerOptions options = {});
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  const std::string &address() const { return options_.address; }
  int port() const { return port_; }

  // While held, the listen queue is full: a client's TCP connect does not
  // complete (the kernel drops its SYN and the client sends it again a
  // second later), so a start stays inside its connect call.
  void hold_connects();
  void release_connects();

  // The next connection (the current one is closed first), and with
  // TLS-PSK its handshake; accept_tcp and handshake are the two halves.
  void accept(ms timeout = ms(10000));
  void accept_tcp(ms timeout = ms(10000));
  void handshake(ms timeout = ms(10000));

  // The next whole packet of the current connection.
  Bytes next(ms timeout = ms(10000));
  // The first packet of the next connection (accepted first when none is
  // open or the current one has been closed), which must be a CONNECT.
  Connect expect_connect(ms timeout = ms(10000));
  // The next packet must be exactly `packet`.
  void expect(const Bytes &packet, ms timeout = ms(10000));
  // The client must close the connection without sending anything more.
  void expect_closed(ms timeout = ms(10000));

  // Closes the connection and the listener: connects are refused from
  // then on, so no client can hang on a handshake nobody answers.
  void stop();

  void send(const Bytes &bytes);
  // Sends the first `n` bytes of `bytes` and closes the connection.
  void close_at(const Bytes &bytes, std::size_t n);
  // With TLS, after a close_notify.
  void close();

  // The connection's raw CONNECT of the last expect_connect.
  const Bytes &last_connect() const { return last_connect_; }
  // Every byte received, over all connections.
  const Bytes &received() const { return received_; }
  int connections() const { return connections_; }
  // Of the last handshake: "TLSv1.3", the cipher suite, the identity sent.
  const std::string &tls_version() const { return tls_version_; }
  const std::string &cipher() const { return cipher_; }
  const std::string &identity_seen() const { return identity_seen_; }

 private:
  static unsigned int on_psk(ssl_st *ssl, const char *identity, unsigned char *psk, unsigned int max);
  [[noreturn]] void fail(const std::string &what) const;
  // Waits for the socket to become readable (or writable); false on timeout.
  bool wait_fd(bool write, std::chrono::steady_clock::time_point deadline) const;
  // More bytes into pending_; false when the client closed.
  bool read_more(std::chrono::steady_clock::time_point deadline, const char *waiting_for);

  PeerOptions options_;
  int port_ = 0;
  int listener_ = -1;
  int filler_ = -1;  // the connection that fills the listen queue while held
  int fd_ = -1;
  bool open_ = false;  // fd_ is a connection that has not ended
  ssl_ctx_st *ctx_ = nullptr;
  ssl_st *ssl_ = nullptr;
  Bytes pending_;    // received, not yet handed out
  Bytes current_;    // everything the current connection brought
  Bytes received_;
  Bytes last_connect_;
  int connections_ = 0;
  std::string tls_version_, cipher_, identity_seen_;
};

}  // namespace mqtt
}  // namespace testing_support
