// The layout of a message file in the bridge's queue folder, as pure
// functions (no I/O): a header of 16 bytes, then the payload as it came.
//
//   bytes 0-3    magic 0x89 'G' 'W' 'Q' (the first byte is not text, so no
//                device message, which is text, starts with it)
//   byte  4      format version, 1
//   bytes 5-7    zero
//   bytes 8-11   payload length, little-endian
//   bytes 12-15  CRC-32 (IEEE 802.3) of the payload, little-endian
//
// A file is a whole message only when the header is sound, the file holds
// exactly the length it gives and the checksum matches; an empty payload is
// a whole message of 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host::spool_format {

constexpr std::size_t kHeaderSize = 16;
constexpr std::uint8_t kVersion = 1;
// The largest payload a message file holds: libmosquitto's MQTT_MAX_PAYLOAD,
// the most any MQTT message can carry, so neither the local side can hand
// the bridge more nor the cloud link publish more.
constexpr std::uint32_t kMaxPayload = 268435455;

// CRC-32 of `data`, continuing from `crc` (0 to start), so that a payload
// can be checked in pieces.
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);

// The header of a message file holding `payload`.
std::string header(std::string_view payload);

enum class Verdict {
  whole,      // the header is sound: `length` payload bytes follow
  empty,      // a file of no bytes
  oversize,   // larger than a message file can be
  no_header,  // no magic: written by an earlier gateway-host, or not a message
  truncated,  // shorter than a header
  damaged,    // the magic, but reserved bytes that are not zero
  version,    // a format this gateway-host does not read
  length,     // the file does not hold the length the header gives
  checksum,   // the payload does not match its checksum
};

struct Head {
  Verdict verdict = Verdict::no_header;
  std::uint8_t version = 0;
  std::uint32_t length = 0;
  std::uint32_t crc = 0;
};

// Judges a file of `file_size` bytes from its first bytes `first` (the
// first kHeaderSize, or all of a shorter file), before any payload is read.
Head check_head(std::uint64_t file_size, std::string_view first);

// `whole` when `payload` is what a whole head announced; else `length`
// (fewer bytes than announced) or `checksum`.
Verdict check_payload(const Head &head, std::string_view payload);

// Why a file of `file_size` bytes with `head` is no message, for the line
// that sets it aside.
std::string reason(Verdict verdict, const Head &head, std::uint64_t file_size);

}  // namespace host::spool_format
