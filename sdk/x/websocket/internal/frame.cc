/*
 * Parses and encodes WebSocket frame headers, applies the XOR payload mask, and builds close
 * payloads and handshake keys. A reader first gets the header size from the first two bytes with
 * FrameHeaderSize, buffers that many bytes, then calls ParseFrameHeader, which checks every field
 * against the receiving role and the payload limit. EncodeFrameHeader always picks the shortest
 * length form. MaskCopy takes the payload's offset within its frame, so a payload can be masked in
 * pieces of any size.
 */
#include "sdk/x/websocket/internal/frame.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "sdk/base/format.h"

namespace websocket {

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kRsvBits = 0x70;
constexpr uint8_t kOpcodeBits = 0x0F;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLenBits = 0x7F;

// The byte is cast to the enum and compared case by case; any value not listed falls out of the
// switch and returns false.
bool KnownOpcode(uint8_t op) {
  switch (static_cast<Opcode>(op)) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      return true;
  }
  return false;
}

std::string Base64(const uint8_t* data, size_t n) {
  // Four output characters per three input bytes, rounded up, plus one for the terminating NUL
  // that EVP_EncodeBlock writes: 20 bytes give 28 + 1, then the string is cut to the 28 returned.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

base::Error NewProtocolError(uint16_t code, std::string reason) {
  return base::Error(std::make_shared<ProtocolError>(code, std::move(reason)));
}

// Only the length code and mask bit of b1 matter: 0xFE (masked, code 126) gives 2 + 2 + 4 = 8
// bytes, and 0xFF gives 2 + 8 + 4 = 14.
size_t FrameHeaderSize(uint8_t b0, uint8_t b1) {
  (void)b0;
  size_t n = 2;
  uint8_t len = b1 & kLenBits;
  if (len == 126) n += 2;
  if (len == 127) n += 8;
  if (b1 & kMaskBit) n += 4;
  return n;
}

// Precondition: `in` holds at least FrameHeaderSize(in[0], in[1]) bytes; the extended length and
// the mask key are read at fixed offsets with no size check.
base::Result<FrameHeader> ParseFrameHeader(base::ConstBytes in, Role receiver, uint64_t maxPayload) {
  const uint8_t b0 = in[0], b1 = in[1];
  FrameHeader h;
  h.fin = (b0 & kFin) != 0;
  if (b0 & kRsvBits) {
    return base::Fail(NewProtocolError(kCloseProtocolError, base::Format("reserved bits set in frame header (%#x)", unsigned(b0 & kRsvBits))));
  }
  const uint8_t op = b0 & kOpcodeBits;
  if (!KnownOpcode(op)) {
    return base::Fail(NewProtocolError(kCloseProtocolError, base::Format("reserved opcode %#x", unsigned(op))));
  }
  h.opcode = static_cast<Opcode>(op);
  h.masked = (b1 & kMaskBit) != 0;
  if (receiver == Role::kClient && h.masked) {
    return base::Fail(NewProtocolError(kCloseProtocolError, "masked frame from server"));
  }
  if (receiver == Role::kServer && !h.masked) {
    return base::Fail(NewProtocolError(kCloseProtocolError, "unmasked frame from client"));
  }
  size_t pos = 2;
  uint64_t len = b1 & kLenBits;
  if (len == 126) {
    len = uint64_t(in[2]) << 8 | in[3];
    pos = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | in[2 + i];
    pos = 10;
    if (len >> 63) return base::Fail(NewProtocolError(kCloseProtocolError, "frame length has its most significant bit set"));
  }
  h.length = len;
  // Control frames are held to 125 bytes and must be final, whatever maxPayload is; only data
  // frames are compared with maxPayload.
  if (h.IsControl()) {
    if (!h.fin) return base::Fail(NewProtocolError(kCloseProtocolError, "fragmented control frame"));
    if (len > kMaxControlPayload) {
      return base::Fail(NewProtocolError(kCloseProtocolError, base::Format("control frame of %d bytes (at most 125)", len)));
    }
  } else if (len > maxPayload) {
    return base::Fail(NewProtocolError(kCloseMessageTooBig, base::Format("frame of %d bytes exceeds the limit of %d", len, maxPayload)));
  }
  if (h.masked) std::memcpy(h.mask.data(), in.data() + pos, 4);
  return h;
}

size_t EncodeFrameHeader(const FrameHeader& h, uint8_t out[kMaxFrameHeader]) {
  out[0] = static_cast<uint8_t>((h.fin ? kFin : 0) | static_cast<uint8_t>(h.opcode));
  const uint8_t mask = h.masked ? kMaskBit : 0;
  size_t pos;
  // Lengths 0 to 125 fit in the second byte. 200 takes the 16-bit form (out[2] = 0, out[3] = 200),
  // and 70000 takes the 64-bit big-endian form.
  if (h.length < 126) {
    out[1] = static_cast<uint8_t>(mask | h.length);
    pos = 2;
  } else if (h.length <= 0xFFFF) {
    out[1] = mask | 126;
    out[2] = static_cast<uint8_t>(h.length >> 8);
    out[3] = static_cast<uint8_t>(h.length);
    pos = 4;
  } else {
    out[1] = mask | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(h.length >> (56 - 8 * i));
    pos = 10;
  }
  if (h.masked) {
    std::memcpy(out + pos, h.mask.data(), 4);
    pos += 4;
  }
  return pos;
}

void MaskCopy(const MaskKey& key, uint64_t pos, base::ConstBytes src, base::Bytes dst) {
  const uint8_t* s = src.data();
  uint8_t* d = dst.data();
  size_t n = src.size();
  // The offset modulo 4 picks the key byte for the first source byte, so masking piece by piece
  // continues the pattern: a piece starting at frame offset 6 begins with key[2].
  size_t k = static_cast<size_t>(pos & 3);
  // Byte by byte up to a key boundary, then eight bytes at a time with the
  // key repeated twice.
  while (n > 0 && k != 0) {
    *d++ = *s++ ^ key[k];
    k = (k + 1) & 3;
    --n;
  }
  uint8_t rep[8];
  // After the loop above, the key index is back at 0, so the repeated key lines up with s; copying
  // the bytes into m keeps their order, so the 64-bit XOR matches the per-byte one.
  for (int i = 0; i < 8; ++i) rep[i] = key[i & 3];
  uint64_t m;
  std::memcpy(&m, rep, 8);
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, s, 8);
    v ^= m;
    std::memcpy(d, &v, 8);
    s += 8;
    d += 8;
    n -= 8;
  }
  // Eight-byte steps keep the alignment, so the tail starts again at key[0].
  for (size_t i = 0; i < n; ++i) d[i] = s[i] ^ key[i & 3];
}

// Masking is its own inverse: applying it twice with the same key and offset restores the data.
void MaskBytes(const MaskKey& key, uint64_t pos, base::Bytes data) { MaskCopy(key, pos, data, data); }

std::string ClosePayload(uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  // The code takes two bytes, so the reason is cut to 123. Trailing continuation bytes are then
  // dropped, and after them a lead byte, so a final non-ASCII character is removed whole.
  if (reason.size() > kMaxControlPayload - 2) {
    reason = reason.substr(0, kMaxControlPayload - 2);
    // Do not leave half of a UTF-8 sequence at the end.
    while (!reason.empty() && (static_cast<uint8_t>(reason.back()) & 0xC0) == 0x80) reason.remove_suffix(1);
    if (!reason.empty() && (static_cast<uint8_t>(reason.back()) & 0x80)) reason.remove_suffix(1);
  }
  out.append(reason);
  return out;
}

// The accept value is the base64 of the SHA-1 digest of the client key followed by the fixed GUID.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in(key);
  in.append(kGUID);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
  return Base64(md, mdLen);
}

// 16 random bytes encode to 24 base64 characters.
base::Result<std::string> NewHandshakeKey() {
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail(base::New("websocket: no random bytes for the handshake key"));
  return Base64(raw, sizeof raw);
}

}  // namespace websocket
