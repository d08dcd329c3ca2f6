// Target and source addresses in the SOCKS form (RFC 1928 section 5): a
// type byte (1 IPv4, 3 domain name, 4 IPv6), the address, the port as two
// bytes big-endian. Used in front of the first stream chunk and of every
// datagram body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/base/io.h"

namespace shadowsocks {

inline constexpr size_t maxSocksAddrLen = 1 + 1 + 255 + 2;

// Writes the SOCKS form of a `host:port` text into `out` (room for
// maxSocksAddrLen bytes) and returns its length; 0 when the text has no
// valid port, an unbracketed IPv6 literal, or a host over 255 bytes. IPv4
// and IPv4-mapped literals are written as type 1, other IPv6 literals as
// type 4, anything else as a name (type 3) exactly as written.
size_t writeSocksAddr(std::string_view hostport, uint8_t* out);

// The length of the SOCKS address at the front of `b`, with its text form
// (`host:port`, IPv6 in brackets) in *text; 0 when `b` holds no complete
// address of a known type.
size_t readSocksAddr(base::ConstBytes b, std::string* text);

}  // namespace shadowsocks
