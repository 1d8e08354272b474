/*
 * Plays the server end of MQTT for tests: it builds and parses packets as byte strings and drives
 * one TCP or TLS-PSK connection at a time. The free functions turn structs into packets and back;
 * parsing goes through a bounds-checked Reader that throws on short input. A Peer listens from
 * construction on, accept or expect_connect takes a client, and read_more collects its bytes in a
 * buffer from which next cuts whole packets. Sockets are non-blocking, and waits run against a
 * deadline in poll. Failures are thrown as std::runtime_error, for the most part through
 * Peer::fail, which adds the bytes the current connection brought.
 */
#include "mqtt_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "loopback.h"

namespace testing_support {
namespace mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// A cursor over a packet's variable header and payload.
class Reader {
 public:
  // Accepts exactly one packet, with neither missing nor trailing bytes. Only a reference to the
  // packet is kept, so it must outlive the Reader.
  Reader(const Bytes &packet, const char *what) : packet_(packet), what_(what) {
    const Length length = decode_length(packet);
    if (length.status != Length::kComplete || packet.size() != 1 + length.size + length.value)
      throw std::runtime_error(std::string(what) + ": not one whole packet: " + hex(packet));
    at_ = 1 + length.size;
  }
  int byte() {
    need(1);
    return static_cast<unsigned char>(packet_[at_++]);
  }
  // The high byte is read in a statement of its own because C++ leaves the order of two calls
  // within one expression open. Bytes 01 2c give 1 << 8 | 0x2c = 300.
  int u16() {
    const int high = byte();
    return high << 8 | byte();
  }
  // An MQTT string: a two-byte length, then that many bytes. A length that reaches past the
  // packet's end throws before anything is copied.
  Bytes text() {
    const std::size_t n = static_cast<std::size_t>(u16());
    need(n);
    Bytes s = packet_.substr(at_, n);
    at_ += n;
    return s;
  }
  Bytes rest() {
    Bytes s = packet_.substr(at_);
    at_ = packet_.size();
    return s;
  }
  bool done() const { return at_ == packet_.size(); }

 private:
  void need(std::size_t n) const {
    // The subtraction cannot wrap: the constructor leaves at_ within the packet, and each read
    // moves it only after this check or sets it to the end.
    if (packet_.size() - at_ < n) throw std::runtime_error(std::string(what_) + " cut short: " + hex(packet_));
  }
  const Bytes &packet_;
  const char *what_;
  std::size_t at_ = 0;
};

void put_u16(Bytes &out, int value) {
  out += static_cast<char>(value >> 8 & 0xff);
  out += static_cast<char>(value & 0xff);
}
// The length field has 16 bits, so a text of more than 65,535 bytes would get a length that does
// not match it.
void put_text(Bytes &out, const Bytes &text) {
  put_u16(out, static_cast<int>(text.size()));
  out += text;
}
// The caller supplies the whole first byte, type in the high four bits and flags in the low four;
// the remaining length is computed from the body.
Bytes packet(int first_byte, const Bytes &body) {
  return Bytes(1, static_cast<char>(first_byte)) + encode_length(static_cast<std::uint32_t>(body.size())) + body;
}

const char *type_name(int type) {
  static const char *const names[] = {"reserved",    "CONNECT", "CONNACK",  "PUBLISH",   "PUBACK",
                                      "PUBREC",      "PUBREL",  "PUBCOMP",  "SUBSCRIBE", "SUBACK",
                                      "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP",  "DISCONNECT",
                                      "AUTH"};
  // The mask keeps the index within the sixteen names whatever is passed in.
  return names[type & 0xf];
}

// Empties the thread's OpenSSL error queue while joining its entries, so a second call in a row
// finds nothing.
std::string openssl_errors() {
  std::string text;
  char line[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, line, sizeof line);
    text += text.empty() ? "" : "; ";
    text += line;
  }
  return text.empty() ? "no OpenSSL error queued" : text;
}

// An odd count of digits has a leading zero digit, as libmosquitto reads
// a key (the default key, a process id, often has an odd count).
std::optional<Bytes> from_hex(std::string digits) {
  if (digits.empty()) return std::nullopt;
  // "a1f" becomes "0a1f" and so the two bytes 0a 1f.
  if (digits.size() % 2) digits.insert(0, 1, '0');
  Bytes out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    char *end = nullptr;
    const std::string pair = digits.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    // strtol stops at the first character that is no hex digit; anything left of the pair makes
    // the whole key invalid.
    if (*end) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

// Never negative, since poll takes a negative timeout as "wait for ever". A deadline that has
// passed gives 0, which still lets poll report what is ready now.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Reads the remaining length, seven bits per byte with the lowest first; the top bit says that
// another byte follows. Bytes c1 02 give 65 + 2 * 128 = 321 with size 2. Check the status before
// using value: an incomplete result may hold a partial sum.
Length decode_length(const Bytes &data, std::size_t offset) {
  Length length;
  std::uint32_t multiplier = 1;
  for (std::size_t i = 0; i < 4; ++i) {
    if (offset + i >= data.size()) return length;  // kIncomplete
    const auto byte = static_cast<unsigned char>(data[offset + i]);
    length.value += (byte & 0x7f) * multiplier;
    multiplier *= 128;
    if (!(byte & 0x80)) {
      length.status = Length::kComplete;
      length.size = i + 1;
      return length;
    }
  }
  // A fourth byte that still says "more": longer than 268,435,455.
  length.status = Length::kMalformed;
  length.value = 0;
  return length;
}

// The inverse of decode_length: 321 gives 65 with the top bit set (c1), then 02. The do-while
// makes 0 come out as one zero byte, which a packet without a body needs. A value above
// 268,435,455 would take a fifth byte, which decode_length rejects.
Bytes encode_length(std::uint32_t value) {
  Bytes out;
  do {
    char byte = static_cast<char>(value % 128);
    value /= 128;
    if (value > 0) byte = static_cast<char>(byte | 0x80);
    out += byte;
  } while (value > 0);
  return out;
}

// The size of the first whole packet in a stream buffer, or 0 while more bytes are needed; 0 is
// unambiguous because the shortest packet has two bytes. For 20 02 00 00 it is 1 + 1 + 2 = 4. A
// malformed length throws, since no further bytes could mend it.
std::size_t packet_size(const Bytes &data) {
  const Length length = decode_length(data);
  if (length.status == Length::kMalformed)
    throw std::runtime_error("malformed remaining length: " + hex(data.substr(0, 5)));
  if (length.status == Length::kIncomplete) return 0;
  const std::size_t size = 1 + length.size + length.value;
  return data.size() >= size ? size : 0;
}

// The cast to unsigned char matters for types from 8 up: with a signed char, e0 would shift to a
// negative number instead of 14. Empty input counts as type 0.
int type_of(const Bytes &packet) { return packet.empty() ? 0 : static_cast<unsigned char>(packet[0]) >> 4; }

bool operator==(const Will &a, const Will &b) {
  return a.topic == b.topic && a.payload == b.payload && a.qos == b.qos && a.retain == b.retain;
}

// The wills, user names and passwords are optionals, so an absent one equals only another absent
// one, not an empty string.
bool operator==(const Connect &a, const Connect &b) {
  return a.protocol == b.protocol && a.level == b.level && a.keep_alive == b.keep_alive &&
         a.clean_session == b.clean_session && a.client_id == b.client_id && a.will == b.will &&
         a.username == b.username && a.password == b.password;
}

void PrintTo(const Connect &c, std::ostream *os) {
  *os << "{" << c.protocol << " level " << c.level << ", keep-alive " << c.keep_alive << ", clean "
      << c.clean_session << ", id '" << c.client_id << "'";
  if (c.will)
    *os << ", will '" << c.will->topic << "' '" << c.will->payload << "' q" << c.will->qos << " r"
        << c.will->retain;
  if (c.username) *os << ", user '" << *c.username << "'";
  if (c.password) *os << ", password '" << *c.password << "'";
  *os << "}";
}

// Strict on purpose of exactness: flag bits in the first byte, the reserved connect flag and
// leftover bytes all throw. The payload fields carry no tags, so they must be read in this order,
// each only when its flag is set.
Connect decode_connect(const Bytes &bytes) {
  if (type_of(bytes) != kConnect || bytes[0] != 0x10)
    throw std::runtime_error(std::string("not a CONNECT but a ") + type_name(type_of(bytes)) + ": " + hex(bytes));
  Reader r(bytes, "CONNECT");
  Connect c;
  c.protocol = r.text();
  c.level = r.byte();
  const int flags = r.byte();
  if (flags & 0x01) throw std::runtime_error("CONNECT with the reserved flag set: " + hex(bytes));
  c.keep_alive = r.u16();
  c.clean_session = flags & 0x02;
  c.client_id = r.text();
  // Braces evaluate their elements from left to right, which guarantees that the topic is read
  // before the payload. Flags 2e give QoS 0x2e >> 3 & 3 = 1 and retain true.
  if (flags & 0x04) c.will = Will{r.text(), r.text(), flags >> 3 & 0x03, (flags & 0x20) != 0};
  if (flags & 0x80) c.username = r.text();
  if (flags & 0x40) c.password = r.text();
  if (!r.done()) throw std::runtime_error("CONNECT with bytes after its fields: " + hex(bytes));
  return c;
}

// Fields are written as given, without checks, in the order decode_connect reads them. A clean
// session with a retained will at QoS 1 gives flags 02 | 04 | 08 | 20 = 2e.
Bytes encode(const Connect &c) {
  Bytes body;
  put_text(body, c.protocol);
  body += static_cast<char>(c.level);
  int flags = c.clean_session ? 0x02 : 0;
  // The will's QoS has to stay within 0 to 3, because 4 << 3 is already the retain bit.
  if (c.will) flags |= 0x04 | c.will->qos << 3 | (c.will->retain ? 0x20 : 0);
  if (c.password) flags |= 0x40;
  if (c.username) flags |= 0x80;
  body += static_cast<char>(flags);
  put_u16(body, c.keep_alive);
  put_text(body, c.client_id);
  if (c.will) {
    put_text(body, c.will->topic);
    put_text(body, c.will->payload);
  }
  if (c.username) put_text(body, *c.username);
  if (c.password) put_text(body, *c.password);
  return packet(kConnect << 4, body);
}

// A first byte of 3b means QoS 1 with dup and retain set. The payload has no length of its own: it
// is whatever follows the topic and, above QoS 0, the packet id.
Publish decode_publish(const Bytes &bytes) {
  if (type_of(bytes) != kPublish)
    throw std::runtime_error(std::string("not a PUBLISH but a ") + type_name(type_of(bytes)) + ": " + hex(bytes));
  Reader r(bytes, "PUBLISH");
  const int flags = bytes[0] & 0x0f;
  Publish p;
  p.dup = flags & 0x08;
  p.qos = flags >> 1 & 0x03;
  p.retain = flags & 0x01;
  p.topic = r.text();
  if (p.qos > 0) p.id = r.u16();
  p.payload = r.rest();
  return p;
}

Bytes encode(const Publish &p) {
  Bytes body;
  put_text(body, p.topic);
  // At QoS 0 the id is left out; written anyway, its two bytes would be read as the start of the
  // payload.
  if (p.qos > 0) put_u16(body, p.id);
  body += p.payload;
  return packet(kPublish << 4 | (p.dup ? 0x08 : 0) | p.qos << 1 | (p.retain ? 1 : 0), body);
}

// Suits packets whose variable header starts with the id, such as SUBSCRIBE or PUBACK. For a
// PUBLISH it would return the topic's length.
int packet_id(const Bytes &bytes) {
  Reader r(bytes, type_name(type_of(bytes)));
  return r.u16();
}

Bytes subscribe(int id, const std::string &filter, int qos) {
  Bytes body;
  put_u16(body, id);
  put_text(body, filter);
  body += static_cast<char>(qos);
  // MQTT fixes the low four bits of a SUBSCRIBE at 0010, so the first byte is 82.
  return packet(kSubscribe << 4 | 0x02, body);
}

Bytes connack(int code, bool session_present) {
  // The braces build a string of these two bytes; parentheses would mean a count and a fill
  // character.
  return packet(kConnack << 4, Bytes{static_cast<char>(session_present ? 1 : 0), static_cast<char>(code)});
}

Bytes puback(int id) {
  Bytes body;
  put_u16(body, id);
  return packet(kPuback << 4, body);
}

Bytes suback(int id, const std::vector<int> &granted) {
  Bytes body;
  put_u16(body, id);
  for (int qos : granted) body += static_cast<char>(qos);
  return packet(kSuback << 4, body);
}

Bytes disconnect() { return packet(kDisconnect << 4, ""); }

std::string hex(const Bytes &bytes) {
  std::string out;
  char two[4];
  // The unsigned loop variable keeps bytes from 80 up at two digits; a negative char would be
  // widened to eight.
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    if (!out.empty()) out += ' ';
    out += two;
  }
  return out.empty() ? "(nothing)" : out;
}

// The peer.

Peer::Peer(PeerOptions options) : options_(std::move(options)) {
  port_ = options_.port ? options_.port : free_port(options_.address);
  if (options_.psk) {
    // Checked here so that on_psk can dereference the result of from_hex without a test of its
    // own.
    if (!from_hex(options_.psk->hex_key)) throw std::runtime_error("mqtt peer: the PSK key is not hexadecimal");
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) throw std::runtime_error("mqtt peer: " + openssl_errors());
    // TLS 1.2 offers only the PSK suites (there is no certificate); TLS 1.3
    // keeps its default suites, and a TLS 1.2 style PSK callback serves it
    // too, with a SHA-256 suite.
    SSL_CTX_set_cipher_list(ctx_, "PSK");
    // A client that closes without a close_notify has simply closed.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_psk_server_callback(ctx_, on_psk);
    // The context keeps this object's address for on_psk, so the Peer must not change its place in
    // memory while the context is in use.
    SSL_CTX_set_app_data(ctx_, this);
  }
  try {
    listener_ = listen_tcp(options_.address, port_);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the context is
    // released here. SSL_CTX_free accepts null, the case without a PSK.
    SSL_CTX_free(ctx_);
    throw;
  }
}

Peer::~Peer() {
  stop();
  SSL_CTX_free(ctx_);
}

// Can be called repeatedly, as each descriptor is set to -1 once closed. Afterwards accept fails,
// and hold_connects and release_connects do nothing.
void Peer::stop() {
  close();
  if (filler_ >= 0) ::close(filler_);
  filler_ = -1;
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

unsigned int Peer::on_psk(ssl_st *ssl, const char *identity, unsigned char *psk, unsigned int max) {
  auto *self = static_cast<Peer *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  // Stored before the comparison so that the message of a failed handshake can show which identity
  // the client sent.
  self->identity_seen_ = identity ? identity : "";
  if (self->identity_seen_ != self->options_.psk->identity) return 0;  // the handshake fails
  const Bytes key = *from_hex(self->options_.psk->hex_key);
  if (key.size() > max) return 0;
  std::memcpy(psk, key.data(), key.size());
  return static_cast<unsigned int>(key.size());
}

// Always throws, so callers rely on not continuing past it. Call it before close(), which clears
// the bytes quoted here.
void Peer::fail(const std::string &what) const {
  throw std::runtime_error("mqtt peer on " + options_.address + ":" + std::to_string(port_) + ": " + what +
                           "; this connection brought: " + hex(current_));
}

// Makes a client's connect hang rather than be refused: Linux leaves further connection requests
// unanswered while the accept queue is full. The filler's own connect completes without an accept.
// A second call, or one after stop, does nothing.
void Peer::hold_connects() {
  if (filler_ >= 0 || listener_ < 0) return;
  // With a backlog of 0 the queue holds one connection: the filler's.
  listen(listener_, 0);
  filler_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = endpoint(options_.address, port_);
  if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
    fail("cannot fill the listen queue");
}

void Peer::release_connects() {
  if (filler_ < 0 || listener_ < 0) return;
  // The filler is the only connection the queue took while it was full.
  const int accepted = ::accept(listener_, nullptr, nullptr);
  if (accepted >= 0) ::close(accepted);
  ::close(filler_);
  filler_ = -1;
  // Restores the default backlog of listen_tcp, so that waiting clients get in when they retry.
  listen(listener_, 16);
}

// True also when poll reports an error or hang-up; the caller's next read or write then finds out
// which. After a signal the wait resumes with only the time that is left.
bool Peer::wait_fd(bool write, Clock::time_point deadline) const {
  pollfd p{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
  }
}

void Peer::accept_tcp(ms timeout) {
  // One connection at a time: the previous one and its unread bytes are dropped before the next is
  // taken.
  close();
  if (listener_ < 0) fail("accept after stop");
  pollfd p{listener_, POLLIN, 0};
  if (poll(&p, 1, remaining_ms(Clock::now() + timeout)) <= 0)
    fail("no connection within " + std::to_string(timeout.count()) + " ms");
  fd_ = ::accept(listener_, nullptr, nullptr);
  if (fd_ < 0) fail(std::string("accept: ") + std::strerror(errno));
  // Reads, writes and the handshake must return instead of blocking, or the deadlines in wait_fd
  // would have no effect.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  open_ = true;
  ++connections_;
}

// Does nothing without a PSK. SSL_accept is repeated each time the socket is ready in the
// direction OpenSSL asked for, until it succeeds or the time is up.
void Peer::handshake(ms timeout) {
  if (!ctx_) return;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry could turn a plain
    // "want read" into a failure.
    ERR_clear_error();
    const int rc = SSL_accept(ssl_);
    if (rc == 1) break;
    const int error = SSL_get_error(ssl_, rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
      fail("TLS handshake failed (identity '" + identity_seen_ + "'): " + openssl_errors());
    if (!wait_fd(error == SSL_ERROR_WANT_WRITE, deadline))
      fail("no TLS handshake within " + std::to_string(timeout.count()) + " ms");
  }
  tls_version_ = SSL_get_version(ssl_);
  cipher_ = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
}

void Peer::accept(ms timeout) {
  // One deadline covers both steps: if the TCP accept takes 300 of 1000 ms, the handshake has 700
  // left.
  const auto deadline = Clock::now() + timeout;
  accept_tcp(timeout);
  handshake(std::chrono::duration_cast<ms>(deadline - Clock::now()));
}

// Adds at least one byte to the buffers and returns true, or returns false when the client has
// ended the connection; a timeout throws. It reads before it polls because OpenSSL may hold
// decrypted bytes that poll cannot see on the socket.
bool Peer::read_more(Clock::time_point deadline, const char *waiting_for) {
  if (!open_) fail(std::string("no open connection while waiting for ") + waiting_for);
  char chunk[4096];
  for (;;) {
    int n;
    bool want_write = false;
    if (ssl_) {
      ERR_clear_error();
      n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) {
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) n = 0;
        else if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          n = -1;
          want_write = error == SSL_ERROR_WANT_WRITE;
        } else
          fail("TLS read failed: " + openssl_errors());
      }
    } else {
      n = static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
      // A reset counts as an end like an orderly close; the TLS branch treats SSL_ERROR_SYSCALL
      // the same way.
      if (n < 0 && errno == ECONNRESET) n = 0;
      if (n < 0 && errno != EAGAIN && errno != EINTR) fail(std::string("recv: ") + std::strerror(errno));
    }
    if (n > 0) {
      // pending_ is what next still has to cut up, current_ is this connection's traffic for error
      // messages, and received_ is not cleared by close, so it runs on across connections.
      pending_.append(chunk, static_cast<std::size_t>(n));
      current_.append(chunk, static_cast<std::size_t>(n));
      received_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      open_ = false;
      return false;
    }
    if (!wait_fd(want_write, deadline))
      fail(std::string("no ") + waiting_for + " within the time limit");
  }
}

// One read may bring several packets or part of one, so the buffer is tried before the socket.
// With answer_pings set, a PINGREQ is answered and skipped, and the wait goes on under the same
// deadline.
Bytes Peer::next(ms timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t size;
    try {
      size = packet_size(pending_);
    } catch (const std::runtime_error &e) {
      fail(e.what());
    }
    if (size > 0) {
      Bytes packet = pending_.substr(0, size);
      pending_.erase(0, size);
      if (options_.answer_pings && type_of(packet) == kPingreq) {
        send(Bytes{static_cast<char>(kPingresp << 4), 0});
        continue;
      }
      return packet;
    }
    if (!read_more(deadline, "packet")) fail("the client closed the connection while a packet was awaited");
  }
}

Connect Peer::expect_connect(ms timeout) {
  const auto deadline = Clock::now() + timeout;
  // A connection that is already open is used as it is; otherwise accepting and reading the packet
  // share the timeout.
  if (!open_) accept(timeout);
  // Stored before it is checked, so the raw bytes remain available even if decoding fails.
  last_connect_ = next(std::chrono::duration_cast<ms>(deadline - Clock::now()));
  if (type_of(last_connect_) != kConnect)
    fail(std::string("the first packet is a ") + type_name(type_of(last_connect_)) + ", not a CONNECT");
  try {
    return decode_connect(last_connect_);
  } catch (const std::runtime_error &e) {
    fail(e.what());
  }
}

void Peer::expect(const Bytes &packet, ms timeout) {
  const Bytes got = next(timeout);
  if (got != packet)
    fail(std::string("expected the ") + type_name(type_of(packet)) + " " + hex(packet) + ", got the " +
         type_name(type_of(got)) + " " + hex(got));
}

// Succeeds only if the client ends the connection without sending another packet or part of one. A
// PINGREQ counts as a packet here, since next is not involved.
void Peer::expect_closed(ms timeout) {
  const auto deadline = Clock::now() + timeout;
  // A packet may have arrived in the same read as the one before it, so the buffer is checked
  // before waiting.
  if (packet_size(pending_) > 0) fail("a packet came where the connection should end");
  while (read_more(deadline, "close")) {
    if (packet_size(pending_) > 0) fail("a packet came where the connection should end");
  }
  if (!pending_.empty()) fail("the connection ended inside a packet");
}

void Peer::send(const Bytes &bytes) {
  if (!open_) fail("send on a closed connection");
  // The ten seconds are for the whole buffer, not for each partial write.
  const auto deadline = Clock::now() + ms(10000);
  for (std::size_t sent = 0; sent < bytes.size();) {
    const void *data = bytes.data() + sent;
    const int length = static_cast<int>(bytes.size() - sent);
    int n;
    bool want_write = true;
    if (ssl_) {
      ERR_clear_error();
      // When OpenSSL asks for a retry, sent has not moved, so the call is repeated with the same
      // data and length, as SSL_write requires.
      n = SSL_write(ssl_, data, length);
      if (n <= 0) {
        const int error = SSL_get_error(ssl_, n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) fail("TLS write failed: " + openssl_errors());
        want_write = error == SSL_ERROR_WANT_WRITE;
      }
    } else {
      n = static_cast<int>(::send(fd_, data, static_cast<std::size_t>(length), MSG_NOSIGNAL));
      if (n < 0 && errno != EAGAIN && errno != EINTR) fail(std::string("send: ") + std::strerror(errno));
    }
    if (n > 0)
      sent += static_cast<std::size_t>(n);
    else if (!wait_fd(want_write, deadline))
      fail("the client does not read");
  }
}

// Cuts a packet off after n bytes to imitate a server that goes away in the middle; an n beyond
// the end sends everything.
void Peer::close_at(const Bytes &bytes, std::size_t n) {
  send(bytes.substr(0, n));
  close();
}

void Peer::close() {
  // The close_notify, as a server that closes sends it: libmosquitto ends
  // its loop on a TLS connection that just stops, and reconnects after an
  // orderly end.
  if (ssl_ && open_) SSL_shutdown(ssl_);
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_ = false;
  pending_.clear();
  current_.clear();
}

}  // namespace mqtt
}  // namespace testing_support
