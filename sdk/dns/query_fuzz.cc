// Runs the UDP and TCP exchanges against a server whose every byte is the
// input. The first byte picks the exchange.
//
// UDP: the rest is a sequence of records, each a control byte, a 2-byte
// big-endian length and that many bytes: one datagram, or (control bit 1)
// a datagram a layer below dropped as malformed. Control bit 0 puts the
// query's own ID into the datagram's first two bytes, so that replies can
// match. The input running out is the read deadline passing.
//
// TCP (mode bit 0 set): the rest is the stream the server sends; with mode
// bit 1 set, its bytes 2 and 3 (the ID after the length prefix) become the
// query's ID.
//
// A query either returns a reply that answers the question, or fails with
// a category; and however many datagrams were skipped, the error it returns
// stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sdk/base/io.h"
#include "sdk/dns/internal.h"
#include "sdk/transport/bytes_only.h"

namespace {

class ScriptConn final : public transport::BytesOnlyConn {
 public:
  ScriptConn(const uint8_t* p, size_t n, bool datagrams, bool patchTCPID)
      : p_(p), n_(n), datagrams_(datagrams), patchTCPID_(patchTCPID) {}

  base::IoResult Write(base::ConstBytes b) override {
    // The ID is the first two bytes of the request (after the length
    // prefix over TCP).
    size_t at = datagrams_ ? 0 : 2;
    if (b.size() >= at + 2) {
      id_[0] = b[at];
      id_[1] = b[at + 1];
    }
    return {b.size(), nullptr};
  }

  base::IoResult Read(base::Bytes b) override { return datagrams_ ? ReadDatagram(b) : ReadStream(b); }


 private:
  base::IoResult ReadDatagram(base::Bytes b) {
    if (n_ < 3) return {0, base::ErrDeadlineExceeded};
    uint8_t ctl = p_[0];
    size_t len = std::min(static_cast<size_t>(p_[1]) << 8 | p_[2], n_ - 3);
    const uint8_t* d = p_ + 3;
    p_ += 3 + len;
    n_ -= 3 + len;
    if (ctl & 2) return {0, base::Mark(base::New("bad datagram"), base::ErrBadDatagram)};
    // A datagram longer than the buffer arrives cut, as from a socket.
    size_t n = std::min(len, b.size());
    std::memcpy(b.data(), d, n);
    if ((ctl & 1) && n >= 2) std::memcpy(b.data(), id_, 2);
    return {n, nullptr};
  }

  base::IoResult ReadStream(base::Bytes b) {
    if (b.empty()) return {0, nullptr};
    if (n_ == 0) return {0, base::ErrEOF};
    size_t n = std::min(b.size(), n_);
    std::memcpy(b.data(), p_, n);
    for (size_t i = 0; i < n; ++i) {
      size_t at = offset_ + i;
      if (patchTCPID_ && (at == 2 || at == 3)) b[i] = id_[at - 2];
    }
    p_ += n;
    n_ -= n;
    offset_ += n;
    return {n, nullptr};
  }

  const uint8_t* p_;
  size_t n_;
  bool datagrams_;
  bool patchTCPID_;
  size_t offset_ = 0;
  uint8_t id_[2] = {0, 0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  bool datagrams = (mode & 1) == 0;
  ScriptConn conn(data + 1, size - 1, datagrams, (mode & 2) != 0);
  auto q = dns::NewQuestion("a.test", dns::kTypeA);
  if (!q) abort();
  base::Context ctx = base::Context::Background();
  auto msg = datagrams ? dns::queryDatagram(ctx, conn, *q) : dns::queryStream(ctx, conn, *q);
  if (msg) {
    if (!msg->Header.Response || msg->Questions.empty() || !dns::EqualFoldNames(msg->Questions[0].Name, q->Name)) {
      abort();
    }
    return 0;
  }
  const base::Error& err = msg.error();
  if (!base::Is(err, dns::ErrReceive) && !base::Is(err, dns::ErrBadResponse)) abort();
  // A flat, bounded list of what was skipped, and the failure that ended it.
  size_t errors = 0;
  base::Walk(err, [&](const base::Error&) { return ++errors > 64; });
  if (errors > 64) abort();
  if (err.Message().size() > 64 * 1024) abort();
  return 0;
}
