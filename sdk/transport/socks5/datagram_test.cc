// SOCKS5 UDP associations through Dante against the datagram contract
// suite: the suite's peer is the UDP socket Dante relays to.
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/socks5/socks5.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"

namespace socks5 {
namespace {

// One proxy for every case, started on the first dial and stopped at exit.
const std::string& ProxyAddr() {
  static std::unique_ptr<testutil::Peer> peer = testutil::Peer::Start("socks5-dante.sh", {testutil::Peer::Port()});
  static const std::string addr = peer ? "127.0.0.1:" + std::to_string(peer->port()) : "";
  return addr;
}

const bool kContract = conntest::RegisterDatagramContractTests(
    "SOCKS5",
    conntest::ViaPacketDialer([](const base::Context& ctx, const std::string& addr) -> base::Result<transport::ConnPtr> {
      if (ProxyAddr().empty()) return base::Fail(base::New("Dante did not start"));
      auto client = NewClient(
          std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(), ProxyAddr()));
      if (!client) return base::Fail(client.error());
      (*client)->EnablePacket(std::make_shared<transport::UDPDialer>());
      return transport::PacketListenerDialer(*client).DialPacket(ctx, addr);
    }),
    [] {
      conntest::DatagramOptions o;
      // Each read takes one relay datagram into a 16 KiB buffer, which
      // holds the relay's 10-byte header (an IPv4 source) and the payload.
      o.largestDatagram = 16384 - 10;
      o.noCutToBuffer = "a payload longer than the read buffer fails the read with \"short buffer\"";
      return o;
    }());

}  // namespace
}  // namespace socks5
