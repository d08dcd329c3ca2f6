// The bytes of the SOCKS5 exchange: the combined client request, the
// proxy's replies, the SOCKS address form and the UDP relay header. Kept
// apart from the connections so that tests and the fuzz target reach them
// without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/io.h"
#include "sdk/internal/socksaddr/socksaddr.h"
#include "sdk/transport/netaddr.h"

namespace socks5 {

using base::Error;
using base::Result;

inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;

inline constexpr uint8_t authMethodNoAuth = 0;
inline constexpr uint8_t authMethodUserPass = 2;

inline constexpr uint8_t addrTypeIPv4 = socksaddr::kTypeIPv4;
inline constexpr uint8_t addrTypeDomainName = socksaddr::kTypeDomainName;
inline constexpr uint8_t addrTypeIPv6 = socksaddr::kTypeIPv6;

// Buffers of the UDP relay: one datagram, header included.
inline constexpr size_t clientUDPBufferSize = 16384;
// RSV (2), FRAG (1), then the address: 10 bytes with an IPv4 address.
inline constexpr size_t kUDPHeaderPrefix = 3;
inline constexpr size_t kMinUDPDatagram = 10;

// A decoded SOCKS address: a name, or an IP.
using address = socksaddr::Address;

// Appends the SOCKS form of `addr` (`host:port`) to `buffer`, by the rules
// of socksaddr::Put. On error `buffer` is unchanged.
Error appendSOCKS5Address(std::vector<uint8_t>& buffer, std::string_view addr);

// Reads one SOCKS address, each field with its exact length.
inline Result<address> readAddr(base::Reader& r) { return socksaddr::Read(r); }

// `host:port` with IPv6 hosts in brackets; empty for an absent address.
std::string addrToString(const std::optional<address>& a);

// The client's whole handshake as one buffer: greeting, the RFC 1929
// request when `username` is set, then the request for `cmd` and `dstAddr`.
Result<std::vector<uint8_t>> buildRequest(const std::string* username, const std::string* password, uint8_t cmd,
                                          std::string_view dstAddr);

// Reads the proxy's replies to buildRequest's bytes (the authentication
// reply only when the proxy chose user name and password) and returns the
// bound address. Reads exactly the replies' bytes and no more. A refusal is
// the ReplyCode of socks5.h.
Result<address> readReplies(base::Reader& r);

// A datagram received from the relay, split into its source and payload.
struct UDPDatagram {
  address source;
  base::ConstBytes payload;
};
Result<UDPDatagram> parseUDPDatagram(base::ConstBytes datagram);

}  // namespace socks5
