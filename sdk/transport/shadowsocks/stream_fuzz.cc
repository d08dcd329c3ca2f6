// Fuzzes the stream reader over a fake connection. The input describes a
// server stream rather than being one (random bytes would never get past the
// first tag): the harness seals the chunks it describes, tampers with or cuts
// them where told, and serves the result at one of several read sizes. The
// reader must deliver exactly the payloads before the first damage, and
// report a clean end only for an undamaged stream that ends between chunks.
//
// Input: one byte selecting the read size, Read or WriteTo, and whether each
// Read is preceded by asking whether one is buffered (which opens length
// fields ahead of the read), then records
// of [length field, 2 bytes][flags, 1 byte][payload, (length & 0x3FFF) bytes,
// cut short by the end of the input]. Flags: bit 0 tampers with the length
// field, bit 1 with the payload, bit 2 ends the stream halfway through this
// chunk, bit 3 sets the unused top bits of the length field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sdk/transport/shadowsocks/internal/cipher.h"
#include "sdk/transport/shadowsocks/stream.h"

namespace {

using namespace shadowsocks;

class FeedReader final : public base::Reader {
 public:
  FeedReader(std::vector<uint8_t> b, size_t step) : b_(std::move(b)), step_(step) {}
  base::IoResult Read(base::Bytes buf) override {
    if (off_ == b_.size()) return {0, base::ErrEOF};
    size_t n = std::min({buf.size(), b_.size() - off_, step_});
    std::memcpy(buf.data(), b_.data() + off_, n);
    off_ += n;
    return {n, base::Error()};
  }

 private:
  std::vector<uint8_t> b_;
  size_t off_ = 0;
  size_t step_;
};

class Collect final : public base::Writer {
 public:
  base::IoResult Write(base::ConstBytes d) override {
    out.insert(out.end(), d.begin(), d.end());
    return {d.size(), base::Error()};
  }
  std::vector<uint8_t> out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const EncryptionKeyPtr key = *NewEncryptionKey("chacha20-ietf-poly1305", "fuzz");
  if (size < 1) return 0;
  static constexpr size_t kSteps[] = {1, 7, 18, 34, 1000, 16399, 65536, SIZE_MAX};
  const size_t step = kSteps[data[0] & 7];
  const bool viaWriteTo = (data[0] & 0x80) != 0;
  const bool peek = (data[0] & 0x40) != 0;

  std::vector<uint8_t> salt(key->SaltSize(), 0x5A);
  auto aead = key->NewAEAD(salt);
  if (!aead) __builtin_trap();
  uint8_t counter[12] = {};
  std::vector<uint8_t> wire = salt;
  std::vector<uint8_t> want;  // payloads before the first damage
  bool damaged = false, cut = false;
  auto seal = [&](const uint8_t* p, size_t n, bool tamper) {
    size_t at = wire.size();
    wire.resize(at + n + 16);
    if (n > 0) std::memcpy(wire.data() + at, p, n);
    (void)(*aead)->Seal(wire.data() + at, counter, wire.data() + at, n);
    increment(counter, sizeof counter);
    if (tamper) wire[at + (n + 16) / 2] ^= 0x40;
  };
  size_t i = 1;
  while (i + 3 <= size && !cut) {
    uint16_t field = static_cast<uint16_t>(data[i] << 8 | data[i + 1]);
    uint8_t flags = data[i + 2];
    i += 3;
    size_t len = std::min<size_t>(field & payloadSizeMask, size - i);
    uint16_t sent = static_cast<uint16_t>(len | ((flags & 8) ? 0xC000 : 0));
    uint8_t lenField[2] = {static_cast<uint8_t>(sent >> 8), static_cast<uint8_t>(sent)};
    seal(lenField, 2, flags & 1);
    seal(data + i, len, flags & 2);
    if (flags & 3) damaged = true;
    if (flags & 4) {
      wire.resize(wire.size() - (len + 16) / 2 - 1);
      cut = true;
    }
    if (!damaged && !cut) want.insert(want.end(), data + i, data + i + len);
    i += len;
  }

  FeedReader src(std::move(wire), step);
  auto r = NewReader(src, key);
  Collect got;
  base::Error err;
  if (viaWriteTo) {
    err = r->WriteTo(got).err;
  } else {
    uint8_t buf[4096];
    for (;;) {
      if (peek) (void)r->Buffered();
      auto res = r->Read(buf);
      if (res.err) {
        if (res.err != base::ErrEOF) err = res.err;
        break;
      }
      (void)got.Write(base::ConstBytes(buf, res.n));
    }
  }
  // Every payload before the first damage arrives, nothing from it or after
  // it does, and only an undamaged stream ends cleanly.
  if (got.out != want) __builtin_trap();
  if ((damaged || cut) != static_cast<bool>(err)) __builtin_trap();
  return 0;
}
