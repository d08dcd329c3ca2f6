// Fuzzes the SOCKS address decoder on raw bytes: it never reads past what it
// was given, and what it accepts converts to text and back consistently.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/internal/socksaddr/socksaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that an over-read hits the sanitizer.
  std::vector<uint8_t> in(data, data + size);
  socksaddr::Address a;
  auto n = socksaddr::Parse(base::ConstBytes(in.data(), in.size()), &a);
  if (!n) return 0;
  if (*n > size) __builtin_trap();
  // Its text form writes back to an address (a name may turn out to be an
  // IP literal, which is then written as one), and from there on the
  // conversion is stable: writing what was read gives the same bytes.
  uint8_t out[socksaddr::kMaxLen];
  auto m = socksaddr::Put(out, a.String());
  if (!m) return 0;  // a name that host:port text cannot carry back
  socksaddr::Address again;
  auto back = socksaddr::Parse(base::ConstBytes(out, *m), &again);
  if (!back || *back != *m) __builtin_trap();
  uint8_t out2[socksaddr::kMaxLen];
  auto m2 = socksaddr::Put(out2, again.String());
  if (!m2 || *m2 != *m || std::memcmp(out, out2, *m) != 0) __builtin_trap();
  return 0;
}
