// Connected UDP sockets, and sockets bound to one peer, against the datagram
// contract suite.
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/udp.h"

namespace transport {
namespace {

const bool kUDPContract = conntest::RegisterDatagramContractTests(
    "UDP", conntest::ViaPacketDialer([](const base::Context& ctx, const std::string& addr) {
      return UDPDialer().DialPacket(ctx, addr);
    }));

const bool kBoundContract = conntest::RegisterDatagramContractTests(
    "PacketListenerDialer", conntest::ViaPacketDialer([](const base::Context& ctx, const std::string& addr) {
      return PacketListenerDialer(std::make_shared<UDPListener>("127.0.0.1:0")).DialPacket(ctx, addr);
    }));

// A socket shared by connections that take turns: each pair gets its own.
const bool kSharedBoundContract = conntest::RegisterDatagramContractTests(
    "SharedBoundPacketConn",
    conntest::ViaPacketDialer([](const base::Context& ctx, const std::string& addr) -> base::Result<ConnPtr> {
      auto remote = MakeNetAddr("udp", addr);
      if (!remote) return base::Fail(remote.error());
      auto pc = UDPListener("127.0.0.1:0").ListenPacket(ctx);
      if (!pc) return base::Fail(pc.error());
      return NewSharedBoundPacketConn(std::shared_ptr<PacketConn>(std::move(*pc)), std::move(*remote));
    }));

}  // namespace
}  // namespace transport
