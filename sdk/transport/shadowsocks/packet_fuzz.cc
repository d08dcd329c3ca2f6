// Fuzzes datagram unpacking. The first byte picks the input's role: a raw
// datagram as received (almost always failing authentication, which must
// fail cleanly), or a body that the harness seals first, so that the address
// parsing behind the tag sees fuzzer-chosen bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/transport/shadowsocks/internal/cipher.h"
#include "sdk/internal/socksaddr/socksaddr.h"
#include "sdk/transport/shadowsocks/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace shadowsocks;
  static const EncryptionKeyPtr key = *NewEncryptionKey("aes-128-gcm", "fuzz");
  static const SaltGeneratorPtr salts = NewPrefixSaltGenerator(std::vector<uint8_t>(16, 7));
  if (size < 1 || size > clientUDPBufferSize) return 0;
  const bool seal = data[0] & 1;
  std::vector<uint8_t> pkt;
  if (seal) {
    std::vector<uint8_t> buf(clientUDPBufferSize);
    auto packed = PackSalt(buf, base::ConstBytes(data + 1, size - 1), *key, *salts);
    if (!packed) return 0;  // too large for one datagram
    pkt.assign(packed->begin(), packed->end());
  } else {
    pkt.assign(data + 1, data + size);
  }
  auto body = Unpack({}, pkt, *key);
  if (seal != body.has_value()) __builtin_trap();
  if (!body) return 0;
  if (body->size() != size - 1 || std::memcmp(body->data(), data + 1, size - 1) != 0) __builtin_trap();
  socksaddr::Address source;
  auto n = socksaddr::Parse(*body, &source);
  if (n && *n > body->size()) __builtin_trap();
  return 0;
}
