/*
 * Converts between host:port text and the SOCKS address wire form, and decodes that form from a
 * stream or from memory. Put parses the port, then picks the IPv4, IPv6 or name encoding by
 * whether the host parses as an IP. Read decodes field by field with ReadFull, so it stops exactly
 * at the end of the address. Parse runs Read over an in-memory reader and reports how many bytes
 * it took, and Address turns a decoded value back into text or into a transport address.
 */
#include "sdk/internal/socksaddr/socksaddr.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "sdk/base/format.h"

namespace socksaddr {

namespace {

// A decimal port, 0 to 65535, digits only.
base::Result<uint16_t> parsePort(std::string_view text) {
  // An empty port, as in "example.com:", is a syntax error, not zero.
  if (text.empty()) return base::Fail(base::Errorf("parsing %q: invalid syntax", text));
  uint32_t v = 0;
  bool range = false;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("parsing %q: invalid syntax", text));
    // Once the value passes 65535 no more digits are added, so v cannot overflow on a long run of
    // digits. Scanning goes on so that a later non-digit still gives invalid syntax: "70000x" is a
    // syntax error, "65536" is out of range, and "0080" is 80.
    if (!range) {
      v = v * 10 + static_cast<uint32_t>(c - '0');
      if (v > 65535) range = true;
    }
  }
  if (range) return base::Fail(base::Errorf("parsing %q: value out of range", text));
  return static_cast<uint16_t>(v);
}

// Memory as a reader that counts what was taken.
class BytesReader final : public base::Reader {
 public:
  explicit BytesReader(base::ConstBytes b) : b_(b) {}
  base::IoResult Read(base::Bytes buf) override {
    if (buf.empty()) return {0, nullptr};
    if (b_.empty()) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), b_.size());
    std::memcpy(buf.data(), b_.data(), n);
    b_ = b_.subspan(n);
    taken += n;
    return {n, nullptr};
  }
  // Bytes handed out so far, which Parse returns as the address length; because Read asks for
  // exactly each field, trailing data is never counted.
  size_t taken = 0;

 private:
  base::ConstBytes b_;
};

}  // namespace

std::string Address::String() const {
  return transport::JoinHostPort(IP ? IP->String() : Name, std::to_string(Port));
}

base::Result<transport::AddrPtr> Address::NetAddr(std::string_view network) const {
  // Only tcp and udp with an IP take the direct route; a name, or another network such as "ip",
  // goes through MakeNetAddr on the text.
  if (IP && (network == "tcp" || network == "udp")) {
    transport::IP ip = *IP;
    // The text of an IPv4-mapped address is the IPv4 one.
    if (auto v4 = ip.To4(); v4 && !ip.v4) {
      ip = transport::IP{};
      ip.v4 = true;
      std::memcpy(ip.bytes.data(), v4->data(), 4);
    }
    return transport::AddrPtr(std::make_shared<transport::IPPortAddr>(std::string(network), ip, Port));
  }
  return transport::MakeNetAddr(network, String());
}

base::Result<size_t> Put(std::span<uint8_t, kMaxLen> out, std::string_view hostport) {
  auto hp = transport::SplitHostPort(hostport);
  if (!hp) return base::Fail(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return base::Fail(port.error());
  const std::string& host = hp->host;
  size_t n = 0;
  // A host that does not parse as an IP, such as a zoned literal like fe80::1%eth0, is sent as a
  // name.
  if (auto ip = transport::ParseIP(host)) {
    if (auto v4 = ip->To4()) {
      out[n++] = kTypeIPv4;
      std::memcpy(out.data() + n, v4->data(), 4);
      n += 4;
    } else {
      out[n++] = kTypeIPv6;
      std::memcpy(out.data() + n, ip->bytes.data(), 16);
      n += 16;
    }
  } else {
    if (host.size() > 255) return base::Fail(base::Errorf("domain name length = %v is over 255", host.size()));
    out[n++] = kTypeDomainName;
    out[n++] = static_cast<uint8_t>(host.size());
    // An empty host, as in ":65535", gives a zero length byte and no name bytes.
    if (!host.empty()) std::memcpy(out.data() + n, host.data(), host.size());
    n += host.size();
  }
  // Big-endian, so port 443 becomes 0x01, 0xBB.
  out[n++] = static_cast<uint8_t>(*port >> 8);
  out[n++] = static_cast<uint8_t>(*port & 0xFF);
  return n;
}

base::Result<Address> Read(base::Reader& r) {
  uint8_t type = 0;
  if (base::Error e = base::ReadFull(r, {&type, 1})) return base::Fail(e);
  Address a;
  switch (type) {
    case kTypeIPv4: {
      uint8_t b[4];
      if (base::Error e = base::ReadFull(r, b)) return base::Fail(e);
      transport::IP ip;
      ip.v4 = true;
      std::memcpy(ip.bytes.data(), b, 4);
      a.IP = ip;
      break;
    }
    case kTypeDomainName: {
      uint8_t len = 0;
      if (base::Error e = base::ReadFull(r, {&len, 1})) return base::Fail(e);
      // At most 255 bytes: the length is one byte.
      a.Name.resize(len);
      if (len > 0) {
        if (base::Error e = base::ReadFull(r, {reinterpret_cast<uint8_t*>(a.Name.data()), a.Name.size()})) {
          return base::Fail(e);
        }
      }
      break;
    }
    case kTypeIPv6: {
      transport::IP ip;
      if (base::Error e = base::ReadFull(r, ip.bytes)) return base::Fail(e);
      a.IP = ip;
      break;
    }
    default:
      return base::Fail(base::New("unrecognized address type"));
  }
  uint8_t port[2];
  if (base::Error e = base::ReadFull(r, port)) return base::Fail(e);
  a.Port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  return a;
}

base::Result<size_t> Parse(base::ConstBytes b, Address* out) {
  BytesReader r(b);
  auto a = Read(r);
  if (!a) return base::Fail(a.error());
  *out = std::move(*a);
  // On failure *out is left untouched.
  return r.taken;
}

}  // namespace socksaddr
