// IP packets as the tunnel device hands them over: parsing of the headers
// the tunnel acts on, in-place address rewriting with incremental checksum
// updates, and building UDP packets for replies.
//
// Only what local applications send is understood: IPv4 without fragments
// and IPv6 whose first header is TCP or UDP. Everything else is reported
// as not handled and dropped by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvik::tunnel {

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// An IPv4 (first 4 bytes used) or IPv6 address.
struct Ip {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static Ip v4Of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    Ip ip;
    ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
    return ip;
  }
  static std::optional<Ip> parse(const std::string& text);
  std::size_t size() const { return v6 ? 16 : 4; }
  std::string str() const;
  bool operator==(const Ip&) const = default;
};

struct Endpoint {
  Ip ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80".
  std::string str() const;
  bool operator==(const Endpoint&) const = default;
};

// A parsed TCP or UDP packet; points into the caller's buffer.
struct Packet {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;  // the IP packet's own length (trailing bytes cut)
  std::uint8_t proto = 0;
  std::size_t l4 = 0;  // offset of the TCP or UDP header
  Endpoint src;
  Endpoint dst;
  std::uint8_t tcpFlags = 0;

  std::span<std::uint8_t> payload() const;
};

std::optional<Packet> parsePacket(std::span<std::uint8_t> buffer);

// Replaces the packet's source and destination (addresses of its own
// family) and updates the IPv4 header checksum and the TCP or UDP checksum.
// `partialChecksum`: the transport checksum field holds only the sum of the
// pseudo-header, to be completed later (the kernel's checksum offload), so
// only the addresses are accounted in it.
void rewrite(Packet& packet, const Endpoint& src, const Endpoint& dst, bool partialChecksum = false);

// Writes an IP packet carrying one UDP datagram from `src` to `dst` (same
// family) into `out`; returns its length, or 0 when `out` is too small.
std::size_t buildUdp(std::span<std::uint8_t> out, const Endpoint& src, const Endpoint& dst,
                     std::span<const std::uint8_t> payload);

// The Internet checksum of `data` with `initial` as a running sum, not yet
// complemented.
std::uint32_t checksumAdd(std::uint32_t initial, std::span<const std::uint8_t> data);
std::uint16_t checksumFold(std::uint32_t sum);

}  // namespace halvik::tunnel
