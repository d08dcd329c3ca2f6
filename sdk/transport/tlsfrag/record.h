// The TLS record header as the fragmenting writer reads and rewrites it
// (RFC 8446 section 5.1):
//
//   0          1          3              5
//   +----------+----------+--------------+--------------------
//   | type     | version  | payload len  | payload ...
//   | 22       | 0x0301-  | 1..16384     |
//   |          | 0x0304   | big-endian   |
//   +----------+----------+--------------+--------------------
//
// Internal to the package (its writer, tests and fuzz target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sdk/base/error.h"

namespace tlsfrag {

inline constexpr size_t recordHeaderLen = 5;
inline constexpr int maxRecordPayloadLen = 16384;
inline constexpr uint8_t recordTypeHandshake = 22;
inline constexpr uint16_t versionTLS10 = 0x0301;
inline constexpr uint16_t versionTLS11 = 0x0302;
inline constexpr uint16_t versionTLS12 = 0x0303;
inline constexpr uint16_t versionTLS13 = 0x0304;

// A view of exactly 5 header bytes, owned elsewhere.
class tlsHandshakeRecordHeader {
 public:
  explicit tlsHandshakeRecordHeader(std::span<uint8_t, recordHeaderLen> b) : b_(b) {}

  uint8_t Type() const { return b_[0]; }
  uint16_t LegacyVersion() const { return static_cast<uint16_t>(b_[1] << 8 | b_[2]); }
  int PayloadLen() const { return b_[3] << 8 | b_[4]; }
  void SetPayloadLen(int len) {
    b_[3] = static_cast<uint8_t>(len >> 8);
    b_[4] = static_cast<uint8_t>(len);
  }

  // Whether these bytes start a handshake record that may be cut: the checks
  // run in the order of the messages.
  base::Error Validate() const;

 private:
  std::span<uint8_t, recordHeaderLen> b_;
};

}  // namespace tlsfrag
