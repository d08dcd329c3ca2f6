// Fuzzes the SOCKS address parser on raw bytes: it never reads past what it
// was given, and what it accepts converts to text and back consistently.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/transport/shadowsocks/internal/socks_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that an over-read hits the sanitizer.
  std::vector<uint8_t> in(data, data + size);
  std::string text;
  size_t n = shadowsocks::readSocksAddr(base::ConstBytes(in.data(), in.size()), &text);
  if (n == 0) return 0;
  if (n > size) __builtin_trap();
  // Its text form writes back to an address (a name may turn out to be an
  // IP literal, which is then written as one), and from there on the
  // conversion is stable: writing what was read gives the same bytes.
  uint8_t out[shadowsocks::maxSocksAddrLen];
  size_t m = shadowsocks::writeSocksAddr(text, out);
  if (m == 0) return 0;  // a name that host:port text cannot carry back
  std::string again;
  if (shadowsocks::readSocksAddr(base::ConstBytes(out, m), &again) != m) __builtin_trap();
  uint8_t out2[shadowsocks::maxSocksAddrLen];
  size_t m2 = shadowsocks::writeSocksAddr(again, out2);
  if (m2 != m || std::memcmp(out, out2, m) != 0) __builtin_trap();
  return 0;
}
