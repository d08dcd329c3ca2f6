// Fuzz target for everything the client parses from a proxy: the replies
// to the handshake (method, authentication, request reply and bound
// address) and the UDP relay's datagrams. The first input byte picks the
// parser; the rest is what the proxy sent.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "sdk/transport/socks5/wire.h"

namespace {

class memReader final : public base::Reader {
 public:
  memReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  base::IoResult Read(base::Bytes buf) override {
    if (buf.empty()) return {0, nullptr};
    if (n_ == 0) return {0, base::ErrEOF};
    // Short reads, as a trickling proxy delivers them, exercise the
    // exact-length reads.
    size_t n = std::min({buf.size(), n_, size_t{3}});
    std::memcpy(buf.data(), p_, n);
    p_ += n;
    n_ -= n;
    return {n, nullptr};
  }
  size_t Left() const { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    memReader r(data, size);
    auto bound = socks5::readReplies(r);
    if (bound) {
      std::string text = socks5::addrToString(*bound);
      // A bound address is at most a 255-byte name, a colon and a port.
      if (text.size() > 255 + 1 + 2 + 5) __builtin_trap();
    }
  } else if (mode == 1) {
    auto d = socks5::parseUDPDatagram({data, size});
    // The payload is the datagram's tail, after at least the fixed header.
    if (d && (d->payload.data() < data + 3 || d->payload.data() + d->payload.size() != data + size)) {
      __builtin_trap();
    }
  } else {
    memReader r(data, size);
    auto a = socks5::readAddr(r);
    (void)a;
  }
  return 0;
}
