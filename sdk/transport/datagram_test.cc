// Connected UDP sockets, and sockets bound to one peer, against the datagram
// contract suite.
#include "sdk/transport/conntest/conntest.h"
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

}  // namespace
}  // namespace transport
