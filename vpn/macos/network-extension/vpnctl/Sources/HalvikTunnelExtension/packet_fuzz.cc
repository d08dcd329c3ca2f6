// Packets from the TUN device are outside input: parse them and, when they
// parse, rewrite them both ways and build a reply of their payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvik::tunnel;
  std::vector<std::uint8_t> bytes(data, data + size);
  auto packet = parsePacket(bytes);
  if (!packet) return 0;
  const bool v6 = packet->src.ip.v6;
  Endpoint a{v6 ? *Ip::parse("fd68:616c:7669:6b00::2") : *Ip::parse("198.19.255.2"), 1024};
  Endpoint b{v6 ? *Ip::parse("fd68:616c:7669:6b00::1") : *Ip::parse("198.19.255.1"), 40000};
  const Endpoint src = packet->src;
  const Endpoint dst = packet->dst;
  rewrite(*packet, a, b, size % 2 == 0);
  rewrite(*packet, src, dst, size % 2 == 0);
  const auto payload = packet->payload();
  std::vector<std::uint8_t> reply(payload.size() + 48);
  (void)buildUdp(reply, dst, src, payload);
  return 0;
}
