// What the Shadowsocks package shares between its own files: the cipher
// table, key derivation, the framing constants and the buffer pools. Not for
// other packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sdk/internal/slicepool/slicepool.h"
#include "sdk/transport/shadowsocks/cipher.h"

namespace shadowsocks {

inline constexpr std::string_view subkeyInfo = "ss-subkey";
inline constexpr uint8_t zeroNonce[12] = {};
inline constexpr size_t maxTagSize = 16;
inline constexpr size_t payloadSizeMask = 0x3FFF;  // largest payload of one stream chunk
inline constexpr size_t clientUDPBufferSize = 16 * 1024;

// One row of the cipher table. Immutable, shared.
struct cipherSpec {
  Result<std::unique_ptr<AEAD>> (*newInstance)(const cipherSpec& cipher, ConstBytes key);
  ptrdiff_t keySize;
  ptrdiff_t saltSize;
  ptrdiff_t tagSize;
  const char* evpName;  // OpenSSL's name of the construction
};

extern const cipherSpec chacha20IETFPOLY1305Cipher;
extern const cipherSpec aes256GCMCipher;
extern const cipherSpec aes192GCMCipher;
extern const cipherSpec aes128GCMCipher;

// The table row for a cipher name (case-insensitive), or ErrUnsupportedCipher.
Result<const cipherSpec*> cipherByName(std::string_view name);

// HKDF (RFC 5869) over SHA-1: fills `out` (at most 255 * 20 bytes).
Error hkdfSHA1(ConstBytes secret, ConstBytes salt, ConstBytes info, Bytes out);

// OpenSSL's EVP_BytesToKey with MD5, no salt and one iteration.
std::vector<uint8_t> simpleEVPBytesToKey(ConstBytes data, size_t keyLen);

inline constexpr size_t kMaxSaltSize = 32;

// Buffers for one datagram, and for the received stream chunks (several
// complete chunks with their length fields and tags, for large reads).
extern slicepool::Pool udpPool;
extern slicepool::Pool readBufPool;
// The stream writer's chunk buffer: salt, sealed length, sealed payload.
extern slicepool::Pool writeBufPool;

// Increments a little-endian nonce counter.
inline void increment(uint8_t* counter, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (++counter[i] != 0) return;
  }
}

}  // namespace shadowsocks
