// Response heads from a proxy: must never crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/x/httpconnect/response.h"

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
  httpconnect::ParseResponseHead(std::string_view(reinterpret_cast<const char*>(data), size));
  BytesReader r(data, size);
  std::string rest;
  auto head = httpconnect::ReadResponseHead(r, rest);
  if (head && rest.size() > size) __builtin_trap();
  return 0;
}
