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
#include "sdk/transport/tlsfrag/tlsfrag.h"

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

// How a first record is cut: the sizes, headers included, of the two records
// it becomes.
struct RecordSplit {
  size_t r1Size;  // split position + 5
  size_t r2Size;  // payload length - split position + 5
};

// The cut of a stream's first record, from its header: the header must pass
// Validate and frag(payload length) must fall in 1..length-1. An error (the
// header's, or "invalid split position") means the stream passes unchanged.
base::Result<RecordSplit> splitRecord(const tlsHandshakeRecordHeader& hdr, const RecordLenFragFunc& frag);

}  // namespace tlsfrag
