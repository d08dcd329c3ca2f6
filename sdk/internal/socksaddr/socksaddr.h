// The SOCKS address (RFC 1928 section 5), the form in which Shadowsocks and
// SOCKS5 carry target and source addresses:
//
//   +------+---------------------------------------+----------+
//   | type | address                               | port     |
//   +------+---------------------------------------+----------+
//   | 1    | IPv4, 4 bytes                         | 2 bytes, |
//   | 3    | name: length (1 byte), 0..255 bytes   | big-     |
//   | 4    | IPv6, 16 bytes                        | endian   |
//   +------+---------------------------------------+----------+
//
// Its text form is `host:port`, the host in brackets when it holds a colon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sdk/base/error.h"
#include "sdk/base/io.h"
#include "sdk/transport/netaddr.h"

namespace socksaddr {

inline constexpr uint8_t kTypeIPv4 = 1;
inline constexpr uint8_t kTypeDomainName = 3;
inline constexpr uint8_t kTypeIPv6 = 4;

// The longest address: type, length, a 255-byte name, port.
inline constexpr size_t kMaxLen = 1 + 1 + 255 + 2;

// A decoded address: a name, or an IP.
struct Address {
  std::string Name;                   // set for a name (type 3)
  std::optional<transport::IP> IP;    // set for types 1 and 4
  uint16_t Port = 0;

  // `host:port`, with an IPv6 host in brackets.
  std::string String() const;
  // The network address of `network` that transport::MakeNetAddr makes of
  // String(); an IP goes straight into it, with no detour through text.
  base::Result<transport::AddrPtr> NetAddr(std::string_view network) const;
};

// Writes the SOCKS form of a `host:port` text into `out` and returns its
// length. An IPv4 or IPv4-mapped IPv6 literal becomes type 1, any other IPv6
// literal type 4, and every other host (a zoned IPv6 literal too) a name of
// at most 255 bytes, exactly as written. The port is decimal, 0 to 65535.
// Errors: the split error, "parsing %q: invalid syntax" or "parsing %q:
// value out of range" for the port, "domain name length = %v is over 255".
base::Result<size_t> Put(std::span<uint8_t, kMaxLen> out, std::string_view hostport);

// Reads one address from `r`, field by field, each with its exact length,
// so that not a byte beyond it is consumed. Errors of `r` come back
// unchanged (base::ErrEOF when it ends between fields, ErrUnexpectedEOF
// inside one); an unknown type is "unrecognized address type".
base::Result<Address> Read(base::Reader& r);

// The address at the front of `b`, read as Read would: *out gets it and the
// result is its length.
base::Result<size_t> Parse(base::ConstBytes b, Address* out);

}  // namespace socksaddr
