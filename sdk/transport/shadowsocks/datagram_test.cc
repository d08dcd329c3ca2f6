// Shadowsocks datagram connections through ss-server against the datagram
// contract suite: the suite's peer is the UDP socket ss-server relays to.
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/shadowsocks/cipher.h"
#include "sdk/transport/shadowsocks/packet.h"
#include "sdk/transport/udp.h"

namespace shadowsocks {
namespace {

// One server for every case, started on the first dial and stopped at exit.
const std::string& ServerAddr() {
  static std::unique_ptr<testutil::Peer> peer =
      testutil::Peer::Start("ss-server.sh", {testutil::Peer::Port(), "chacha20-ietf-poly1305", "datagrams"});
  static const std::string addr = peer ? "127.0.0.1:" + std::to_string(peer->port()) : "";
  return addr;
}

const bool kContract = conntest::RegisterDatagramContractTests(
    "Shadowsocks",
    conntest::ViaPacketDialer([](const base::Context& ctx, const std::string& addr) -> base::Result<transport::ConnPtr> {
      if (ServerAddr().empty()) return base::Fail(base::New("ss-server did not start"));
      auto endpoint =
          std::make_shared<transport::PacketDialerEndpoint>(std::make_shared<transport::UDPDialer>(), ServerAddr());
      auto key = NewEncryptionKey("chacha20-ietf-poly1305", "datagrams");
      if (!key) return base::Fail(key.error());
      auto listener = NewPacketListener(endpoint, *key);
      if (!listener) return base::Fail(listener.error());
      return transport::PacketListenerDialer(*listener).DialPacket(ctx, addr);
    }),
    [] {
      conntest::DatagramOptions o;
      // ss-server (shadowsocks-libev) relays sealed datagrams of up to 2794
      // bytes: 32 of salt, 7 of address (IPv4) and 16 of tag leave 2739.
      o.largestDatagram = 2794 - 32 - 7 - 16;
      // The client's own limit: a 16384-byte sealed datagram.
      o.tooLarge = 16384 - 32 - 7 - 16 + 1;
      o.noCutToBuffer = "a payload longer than the read buffer fills it and fails the read with \"short buffer\"";
      return o;
    }());

}  // namespace
}  // namespace shadowsocks
