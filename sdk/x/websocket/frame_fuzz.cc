// Fuzz target for the frame reader: the input is what a server sends after
// the handshake. The first byte picks the read sizes of the inner stream
// and of the caller; the rest is the byte stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sdk/transport/bytes_only.h"
#include "sdk/x/websocket/internal/conn.h"
#include "sdk/x/websocket/internal/frame.h"

namespace {

class MemoryConn final : public transport::BytesOnlyConn {
 public:
  MemoryConn(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  base::IoResult Read(base::Bytes buf) override {
    if (closed_) return {0, base::ErrClosed};
    if (pos_ == size_) return {0, base::ErrEOF};
    size_t n = std::min({buf.size(), size_ - pos_, chunk_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }
  base::IoResult Write(base::ConstBytes b) override {
    if (closed_) return {0, base::ErrClosed};
    return {b.size(), nullptr};
  }
  base::Error Close() override {
    closed_ = true;
    return nullptr;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = size_t(data[0] & 0x0F) * 97 + 1;
  const size_t readSize = size_t(data[0] >> 4) * 331 + 1;
  ++data;
  --size;

  // The header parser alone, for both roles.
  if (size >= 2) {
    const size_t hs = websocket::FrameHeaderSize(data[0], data[1]);
    if (size >= hs) {
      for (auto role : {websocket::Role::kClient, websocket::Role::kServer}) {
        auto h = websocket::ParseFrameHeader(base::ConstBytes(data, hs), role, 1 << 20);
        if (h && h->IsControl() && h->length > websocket::kMaxControlPayload) __builtin_trap();
        if (h && !h->IsControl() && h->length > (1 << 20)) __builtin_trap();
      }
    }
  }

  // The whole reader, as a client with a small limit.
  websocket::messageConn conn(std::make_unique<MemoryConn>(data, size, chunk), websocket::Role::kClient, 1 << 16);
  std::vector<uint8_t> buf(readSize);
  size_t total = 0;
  for (int i = 0; i < 100000; ++i) {
    base::IoResult r = conn.Read(buf);
    if (r.n > buf.size()) __builtin_trap();
    total += r.n;
    if (r.err && r.err.Message() != "read message is not binary") break;
  }
  if (total > size) __builtin_trap();
  (void)conn.Close();
  return 0;
}
