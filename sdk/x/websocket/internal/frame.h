// The RFC 6455 frame format, as pure functions over byte buffers.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-------+-+-------------+-------------------------------+
//  |F|R|R|R| opcode|M| Payload len |    Extended payload length    |
//  |I|S|S|S|  (4)  |A|     (7)     |            (16/64)            |
//  |N|V|V|V|       |S|             |  (if payload len == 126/127)  |
//  | |1|2|3|       |K|             |                               |
//  +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
//  |     Extended payload length continued, if payload len == 127  |
//  + - - - - - - - - - - - - - - - +-------------------------------+
//  |                               | Masking key, if MASK is set   |
//  +-------------------------------+-------------------------------+
//  | Masking key (continued)       |          Payload data         |
//  +-------------------------------+ - - - - - - - - - - - - - - - +
//
// A client masks every frame it sends and a server none; each side refuses
// frames that break the rule the other way. Control frames (close, ping,
// pong) carry at most 125 bytes and are never fragmented. No extension is
// ever negotiated here, so the RSV bits must be zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/base/error.h"
#include "sdk/base/io.h"

namespace websocket {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close status codes this client sends.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseMessageTooBig = 1009;

inline constexpr size_t kMaxFrameHeader = 14;
inline constexpr size_t kMaxControlPayload = 125;

// Which end of the connection this is.
enum class Role { kClient, kServer };

using MaskKey = std::array<uint8_t, 4>;

struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::kBinary;
  bool masked = false;
  MaskKey mask{};
  uint64_t length = 0;

  bool IsControl() const { return (static_cast<uint8_t>(opcode) & 0x8) != 0; }
};

// A violation of the protocol by the peer: the connection is failed and the
// peer is sent a close frame with Code().
class ProtocolError final : public base::ErrorValue {
 public:
  ProtocolError(uint16_t code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  std::string Message() const override { return "websocket: " + reason_; }
  uint16_t Code() const { return code_; }

 private:
  uint16_t code_;
  std::string reason_;
};

base::Error NewProtocolError(uint16_t code, std::string reason);

// The size of the whole header that starts with bytes b0 b1 (2 to 14).
size_t FrameHeaderSize(uint8_t b0, uint8_t b1);

// Parses a header received by `receiver` from `in`, which holds at least
// FrameHeaderSize(in[0], in[1]) bytes. Refuses, with a ProtocolError:
// reserved bits or opcodes, fragmented or oversized control frames, the
// masking rule broken, a 64-bit length with its top bit set, and a payload
// longer than `maxPayload` (close code 1009).
base::Result<FrameHeader> ParseFrameHeader(base::ConstBytes in, Role receiver, uint64_t maxPayload);

// Writes the header into `out` and returns its size.
size_t EncodeFrameHeader(const FrameHeader& h, uint8_t out[kMaxFrameHeader]);

// XORs `data` with `key`, as bytes `pos`.. of a payload. Masking and
// unmasking are the same operation.
void MaskBytes(const MaskKey& key, uint64_t pos, base::Bytes data);
// Writes src masked into dst (same size); src and dst may be the same.
void MaskCopy(const MaskKey& key, uint64_t pos, base::ConstBytes src, base::Bytes dst);

// The payload of a close frame: the status code, then the reason (cut to
// fit a control frame).
std::string ClosePayload(uint16_t code, std::string_view reason);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + GUID)).
std::string AcceptKey(std::string_view key);

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
base::Result<std::string> NewHandshakeKey();

}  // namespace websocket
