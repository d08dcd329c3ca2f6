// Datagrams through the proxy's UDP relay (UDP ASSOCIATE). Every datagram
// on the relay, both ways, starts with RSV (2 bytes, zero), FRAG (1 byte,
// zero: fragments are neither sent nor accepted) and a SOCKS address: the
// destination when sending, the source when receiving.
#include <cstring>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/internal/slicepool/slicepool.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/socks5/socks5.h"
#include "sdk/transport/socks5/wire.h"

namespace socks5 {

namespace {

// One byte more than the largest datagram taken, so that a longer one shows
// as longer instead of arriving cut: the relay has no integrity check that
// would catch the missing tail.
slicepool::Pool udpPool{clientUDPBufferSize + 1};

class packetConn final : public transport::PacketConn {
 public:
  packetConn(transport::ConnPtr pc, transport::StreamConnPtr sc) : pc_(std::move(pc)), sc_(std::move(sc)) {}

  base::IoResult WriteTo(base::ConstBytes b, const transport::Addr& addr) override {
    uint8_t target[socksaddr::kMaxLen];
    auto targetLen = socksaddr::Put(target, addr.String());
    if (!targetLen) return {0, base::Errorf("failed to append SOCKS5 address: %w", targetLen.error())};
    slicepool::LazySlice slice(udpPool);
    base::Bytes buf = slice.Acquire();
    size_t total = kUDPHeaderPrefix + *targetLen + b.size();
    std::vector<uint8_t> large;
    uint8_t* out = buf.data();
    if (total > clientUDPBufferSize) {
      // Too large for the relay in practice, but the relay says so, not us.
      large.resize(total);
      out = large.data();
    }
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    std::memcpy(out + kUDPHeaderPrefix, target, *targetLen);
    if (!b.empty()) std::memcpy(out + kUDPHeaderPrefix + *targetLen, b.data(), b.size());
    base::IoResult w = pc_->Write({out, total});
    return {b.size(), w.err};
  }

  ReadFromResult ReadFrom(base::Bytes b) override {
    slicepool::LazySlice slice(udpPool);
    base::Bytes buf = slice.Acquire();
    base::IoResult r = pc_->Read(buf);
    if (r.err) return {0, nullptr, r.err};
    if (r.n > clientUDPBufferSize) {
      return {0, nullptr,
              base::Mark(base::Errorf("invalid SOCKS5 UDP packet: longer than %v bytes",
                                      static_cast<int64_t>(clientUDPBufferSize)),
                         base::ErrBadDatagram)};
    }
    // A datagram that cannot be used costs this read only: the error says
    // so (ErrBadDatagram), and a caller waiting for a reply reads on.
    auto d = parseUDPDatagram(buf.first(r.n));
    if (!d) return {0, nullptr, base::Mark(d.error(), base::ErrBadDatagram)};
    auto source = d->source.NetAddr("udp");
    if (!source) {
      return {0, nullptr,
              base::Mark(base::Errorf("failed to convert address: %w", source.error()), base::ErrBadDatagram)};
    }
    if (b.size() < d->payload.size()) return {0, nullptr, base::Mark(base::ErrShortBuffer, base::ErrBadDatagram)};
    if (!d->payload.empty()) std::memcpy(b.data(), d->payload.data(), d->payload.size());
    return {d->payload.size(), *source, nullptr};
  }

  // The control connection first: closing it ends the association at the
  // proxy, whatever happens to the datagram socket.
  Error Close() override {
    Error scErr = sc_->Close();
    Error pcErr = pc_->Close();
    return base::Join({scErr, pcErr});
  }
  transport::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(base::TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(base::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(base::TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  transport::ConnPtr pc_;
  transport::StreamConnPtr sc_;
};

bool isUnspecified(const transport::IP& ip) {
  if (auto v4 = ip.To4()) return (*v4)[0] == 0 && (*v4)[1] == 0 && (*v4)[2] == 0 && (*v4)[3] == 0;
  for (uint8_t b : ip.bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

Result<transport::PacketConnPtr> Client::ListenPacket(const base::Context& ctx) {
  if (!pd_) return base::Fail(base::New("SOCKS5 client has no packet dialer: UDP is not enabled"));
  address relay;
  auto sc = connectAndRequest(ctx, CmdUDPAssociate, "0.0.0.0:0", &relay);
  if (!sc) return base::Fail(sc.error());
  auto fail = [&](Error e) -> Result<transport::PacketConnPtr> {
    (void)(*sc)->Close();
    return base::Fail(std::move(e));
  };
  // A proxy that relays on all its addresses names none: the relay is then
  // at the address the control connection reached.
  if (relay.IP && isUnspecified(*relay.IP)) {
    transport::AddrPtr remote = (*sc)->RemoteAddr();
    if (!remote) return fail(base::Errorf("failed to parse tcp address: %w", base::New("no remote address")));
    auto hp = transport::SplitHostPort(remote->String());
    if (!hp) return fail(base::Errorf("failed to parse tcp address: %w", hp.error()));
    auto ip = transport::ParseIP(hp->host);
    if (!ip) {
      return fail(base::Errorf("failed to parse bind address: %w", base::Errorf("invalid IP address %q", hp->host)));
    }
    relay.IP = *ip;
  }
  auto pc = pd_->DialPacket(ctx, addrToString(relay));
  if (!pc) return fail(base::Errorf("could not connect to packet endpoint: %w", pc.error()));
  return transport::PacketConnPtr(std::make_unique<packetConn>(std::move(*pc), std::move(*sc)));
}

}  // namespace socks5
