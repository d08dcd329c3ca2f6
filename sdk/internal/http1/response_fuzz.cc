// Responses from a peer (a proxy answering CONNECT, a WebSocket server, a
// DNS-over-HTTPS server): the head, then a bounded body or the bytes behind
// the head. Must never crash, hang or grow without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/internal/http1/http1.h"

namespace {
class BytesReader final : public base::Reader {
 public:
  BytesReader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  base::IoResult Read(base::Bytes buf) override {
    if (n_ == 0) return {0, base::ErrEOF};
    // Small reads, so that the head's end falls across read boundaries.
    size_t k = std::min({buf.size(), n_, size_t(7)});
    std::copy(d_, d_ + k, buf.data());
    d_ += k;
    n_ -= k;
    return {k, nullptr};
  }

 private:
  const uint8_t* d_;
  size_t n_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool body : {false, true}) {
    BytesReader r(data, size);
    http1::ResponseReader rr(r);
    auto head = rr.ReadHead(4096);
    if (!head) continue;
    if (body) {
      auto b = rr.ReadBody(*head, 4096);
      if (b && b->size() > 4096) __builtin_trap();
      continue;
    }
    // What follows the head is never more than what came in.
    size_t rest = 0;
    uint8_t buf[512];
    for (base::IoResult res; !(res = rr.Read(buf)).err;) rest += res.n;
    if (rest > size) __builtin_trap();
  }
  return 0;
}
