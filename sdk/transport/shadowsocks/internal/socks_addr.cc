/*
 * Converts between `host:port` text and the SOCKS address form. writeSocksAddr splits the text,
 * checks the port with ParsePort, and picks the type by whether the host parses as an IP.
 * readSocksAddr reads the type byte, makes sure the whole address is present, and rebuilds the
 * text with JoinHostPort. Both return 0 for anything they cannot handle, never a partial length.
 */
#include "sdk/transport/shadowsocks/internal/socks_addr.h"

#include <cstring>

#include "sdk/transport/netaddr.h"

namespace shadowsocks {

namespace {

// Only digits are accepted, with no sign or blank. The check after each digit stops at 65535
// before v can overflow, so "65536" fails and "0" passes.
bool ParsePort(std::string_view s, uint16_t* port) {
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

size_t writeSocksAddr(std::string_view hostport, uint8_t* out) {
  auto hp = transport::SplitHostPort(hostport);
  if (!hp) return 0;
  uint16_t port;
  if (!ParsePort(hp->port, &port)) return 0;
  size_t n = 0;
  if (auto ip = transport::ParseIP(hp->host)) {
    if (auto v4 = ip->To4()) {
      out[n++] = 1;
      std::memcpy(out + n, v4->data(), 4);
      n += 4;
    } else {
      out[n++] = 4;
      std::memcpy(out + n, ip->bytes.data(), 16);
      n += 16;
    }
  } else {
    if (hp->host.size() > 255) return 0;
    out[n++] = 3;
    out[n++] = static_cast<uint8_t>(hp->host.size());
    if (!hp->host.empty()) std::memcpy(out + n, hp->host.data(), hp->host.size());
    n += hp->host.size();
  }
  out[n++] = static_cast<uint8_t>(port >> 8);
  out[n++] = static_cast<uint8_t>(port);
  return n;
}

size_t readSocksAddr(base::ConstBytes b, std::string* text) {
  if (b.empty()) return 0;
  std::string host;
  size_t n;
  switch (b[0]) {
    case 1: {
      n = 1 + 4 + 2;
      if (b.size() < n) return 0;
      transport::IP ip;
      ip.v4 = true;
      std::memcpy(ip.bytes.data(), b.data() + 1, 4);
      host = ip.String();
      break;
    }
    case 4: {
      n = 1 + 16 + 2;
      if (b.size() < n) return 0;
      transport::IP ip;
      std::memcpy(ip.bytes.data(), b.data() + 1, 16);
      host = ip.String();
      break;
    }
    case 3: {
      if (b.size() < 2) return 0;
      size_t len = b[1];
      // A zero-length name still needs 4 bytes: the type, the length and the port.
      n = 1 + 1 + len + 2;
      if (b.size() < n) return 0;
      host.assign(reinterpret_cast<const char*>(b.data() + 2), len);
      break;
    }
    default:
      return 0;
  }
  uint16_t port = static_cast<uint16_t>(b[n - 2] << 8 | b[n - 1]);
  *text = transport::JoinHostPort(host, std::to_string(port));
  return n;
}

}  // namespace shadowsocks
