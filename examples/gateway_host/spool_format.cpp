/*
 * Builds and judges the 16-byte header that lets a queued message file prove it is whole. Writing
 * goes through header(), which stores the payload's length and CRC. Reading takes two steps:
 * check_head() judges the size and header alone, and only after its whole verdict does the caller
 * read the payload and pass it with the same Head to check_payload(). reason() turns a failed
 * verdict into text. Nothing is kept between calls; the one shared table is constant.
 */
#include "spool_format.h"

#include <mqtt_protocol.h>

#include <array>

namespace host::spool_format {

static_assert(kMaxPayload == MQTT_MAX_PAYLOAD, "a message file holds what an MQTT message can");

namespace {

constexpr char kMagic[4] = {'\x89', 'G', 'W', 'Q'};

// The reflected polynomial of IEEE 802.3, as zlib and Ethernet use it.
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kTable = make_table();

// Lowest byte first whatever the machine's byte order: 300 (0x12C) is stored as 2C 01 00 00.
void put32(std::string &out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t get32(std::string_view in, std::size_t at) {
  std::uint32_t value = 0;
  // Without the unsigned cast a byte such as 0x89 could sign-extend and set all the higher bits.
  // The caller must ensure that four bytes exist from `at`.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return value;
}

}  // namespace

std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
  // Inverting on entry undoes the inversion of the previous return, so crc32(b, crc32(a)) equals
  // the CRC of a followed by b. Empty data returns `crc` unchanged.
  crc = ~crc;
  for (char byte : data) crc = kTable[(crc ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The length field has 32 bits, so the payload must not exceed kMaxPayload; Spool::save refuses
// larger ones first.
std::string header(std::string_view payload) {
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kVersion));
  out.append(3, '\0');
  put32(out, static_cast<std::uint32_t>(payload.size()));
  put32(out, crc32(payload));
  return out;
}

Head check_head(std::uint64_t file_size, std::string_view first) {
  Head head;
  if (file_size == 0) {
    head.verdict = Verdict::empty;
    return head;
  }
  if (file_size > kHeaderSize + kMaxPayload) {
    head.verdict = Verdict::oversize;
    return head;
  }
  // A short file that starts like a header is a cut one; anything else
  // without the magic is not one of this format at all.
  const std::size_t magic = first.size() < sizeof kMagic ? first.size() : sizeof kMagic;
  // Only the bytes present are compared: a 2-byte file 89 47 passes here and is then called
  // truncated, while "{}" has no header.
  if (first.empty() || first.compare(0, magic, std::string_view(kMagic, magic)) != 0) {
    head.verdict = Verdict::no_header;
    return head;
  }
  if (first.size() < kHeaderSize) {
    head.verdict = Verdict::truncated;
    return head;
  }
  head.version = static_cast<std::uint8_t>(first[4]);
  head.length = get32(first, 8);
  head.crc = get32(first, 12);
  if (head.version != kVersion)
    head.verdict = Verdict::version;
  else if (first[5] != '\0' || first[6] != '\0' || first[7] != '\0')
    head.verdict = Verdict::damaged;
  else if (head.length > kMaxPayload)
    head.verdict = Verdict::oversize;
  else if (file_size != kHeaderSize + head.length)
    head.verdict = Verdict::length;
  else
    head.verdict = Verdict::whole;
  return head;
}

Verdict check_payload(const Head &head, std::string_view payload) {
  // Fewer bytes can arrive than announced if the file shrank after its size was taken.
  if (payload.size() != head.length) return Verdict::length;
  return crc32(payload) == head.crc ? Verdict::whole : Verdict::checksum;
}

std::string reason(Verdict verdict, const Head &head, std::uint64_t file_size) {
  const std::string size = std::to_string(file_size) + " bytes";
  switch (verdict) {
    case Verdict::whole: return "a whole message";
    case Verdict::empty: return "an empty file";
    case Verdict::oversize:
      return size + ", more than a message file holds (" + std::to_string(kHeaderSize + kMaxPayload) + ")";
    case Verdict::no_header: return "no message header: a file of an earlier gateway-host, or not a message";
    case Verdict::truncated: return "cut short: " + size + ", less than a header";
    case Verdict::damaged: return "a damaged header";
    case Verdict::version: return "format version " + std::to_string(head.version) + ", not one this gateway-host reads";
    case Verdict::length:
      // The subtraction is unsigned and would wrap for a size below 16.
      return "the header gives " + std::to_string(head.length) + " payload bytes, the file holds " +
             std::to_string(file_size < kHeaderSize ? 0 : file_size - kHeaderSize);
    case Verdict::checksum: return "the payload does not match its checksum";
  }
  return "not a message";
}

}  // namespace host::spool_format
