// Network addresses without name resolution.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/transport/transport.h"

namespace transport {

// An IPv4 or IPv6 address (no zone). IPv4 is kept as 4 bytes.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  // IPv4 text for v4 and IPv4-mapped IPv6, else the canonical IPv6 text.
  std::string String() const;
  // 4-byte form of an IPv4 or IPv4-mapped address.
  std::optional<std::array<uint8_t, 4>> To4() const;
  bool operator==(const IP&) const = default;
};

// Parses a dotted quad or an IPv6 literal (no brackets, no zone).
std::optional<IP> ParseIP(std::string_view s);

// An IP address and port on "tcp" or "udp".
class IPPortAddr final : public Addr {
 public:
  IPPortAddr(std::string network, IP ip, uint16_t port) : network_(std::move(network)), ip_(ip), port_(port) {}
  std::string Network() const override { return network_; }
  std::string String() const override;
  const IP& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  // As a socket address (sockaddr_in or sockaddr_in6).
  socklen_t ToSockaddr(sockaddr_storage* ss) const;

 private:
  std::string network_;
  IP ip_;
  uint16_t port_;
};

// A network address made of two texts, for hosts that are names.
class domainAddr final : public Addr {
 public:
  domainAddr(std::string network, std::string address) : network_(std::move(network)), address_(std::move(address)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return address_; }

 private:
  std::string network_;
  std::string address_;
};

// The address of a socket address on `network`; nullptr for other families.
AddrPtr AddrFromSockaddr(const std::string& network, const sockaddr* sa, socklen_t len);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port", "[v6]:port"; errors as "address %s: missing port in address" and the like.
Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The port number for `port` on `network`: decimal, or a service name from
// the system's table.
Result<uint16_t> LookupPort(std::string_view network, std::string_view port);

// A network address for `address` ("host:port") on `network`, without name
// resolution: IP literals give a TCP or UDP address ("unknown network %s"
// for other networks), anything else a domainAddr with a numeric port.
Result<AddrPtr> MakeNetAddr(std::string_view network, std::string_view address);

}  // namespace transport
