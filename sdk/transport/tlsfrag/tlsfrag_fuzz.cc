// Fuzz target: an application's byte stream through the fragmenting writer,
// in writes and bulk copies of varying sizes. The output must be the input
// with only the first record re-cut (or the input unchanged), and every
// call must account for exactly the caller's bytes.
//
// Input: byte 0 picks the split length (signed), byte 1 the piece sizes and
// whether pieces go as bulk copies; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sdk/transport/tlsfrag/tlsfrag.h"

namespace {

using Buf = std::vector<uint8_t>;

class sink : public base::Writer, public base::ReaderFrom, public base::VectorWriter {
 public:
  base::IoResult Write(base::ConstBytes d) override {
    out.insert(out.end(), d.begin(), d.end());
    return {d.size(), nullptr};
  }
  base::IoResult WriteV(std::span<const base::ConstBytes> parts) override {
    size_t n = 0;
    for (auto p : parts) n += Write(p).n;
    return {n, nullptr};
  }
  base::CopyResult ReadFrom(base::Reader& src) override {
    Buf buf(readSize);
    return base::CopyBuffer(static_cast<base::Writer&>(*this), src, buf);
  }
  Buf out;
  size_t readSize = 7;
};

class piece final : public base::Reader {
 public:
  piece(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  base::IoResult Read(base::Bytes buf) override {
    if (n_ == 0) return {0, base::ErrEOF};
    size_t k = std::min(buf.size(), n_);
    std::memcpy(buf.data(), p_, k);
    p_ += k;
    n_ -= k;
    return {k, nullptr};
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

Buf Expected(const Buf& in, int64_t splitLen) {
  if (in.size() < 5) return in;
  bool valid = in[0] == 0x16 && in[1] == 0x03 && in[2] >= 0x01 && in[2] <= 0x04;
  int64_t l = in[3] << 8 | in[4];
  if (!valid || l < 1 || l > 16384) return in;
  int64_t s = splitLen > 0 ? splitLen : l + splitLen;
  if (s <= 0 || s >= l) return in;
  Buf out = {in[0], in[1], in[2], static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
  size_t body = in.size() - 5;
  size_t first = std::min<size_t>(body, static_cast<size_t>(s));
  out.insert(out.end(), in.begin() + 5, in.begin() + 5 + first);
  // The second header goes out once the first record is complete.
  if (body >= static_cast<size_t>(s)) {
    Buf h2 = {in[0], in[1], in[2], static_cast<uint8_t>((l - s) >> 8), static_cast<uint8_t>(l - s)};
    out.insert(out.end(), h2.begin(), h2.end());
    out.insert(out.end(), in.begin() + 5 + s, in.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t splitLen = static_cast<int8_t>(data[0]);
  const uint8_t shape = data[1];
  Buf in(data + 2, data + size);
  sink s;
  s.readSize = 1 + (shape >> 4);
  auto w = tlsfrag::NewRecordLenFuncWriter(s, [splitLen](int64_t l) { return splitLen > 0 ? splitLen : l + splitLen; });
  if (!w) abort();
  auto* rf = dynamic_cast<base::ReaderFrom*>(w->get());
  size_t off = 0, step = 0;
  while (off < in.size()) {
    size_t n = std::min(in.size() - off, static_cast<size_t>(1 + ((shape & 0x0f) * (step + 3)) % 23));
    if ((shape >> step % 8) & 1) {
      piece src(in.data() + off, n);
      auto c = rf->ReadFrom(src);
      if (c.err || c.n != static_cast<int64_t>(n)) abort();
    } else {
      auto r = (*w)->Write(base::ConstBytes(in.data() + off, n));
      if (r.err || r.n != n) abort();
    }
    off += n;
    ++step;
  }
  if ((*w)->Flush()) abort();
  if (s.out != Expected(in, splitLen)) abort();
  return 0;
}
