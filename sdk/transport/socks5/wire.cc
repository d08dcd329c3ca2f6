#include "sdk/transport/socks5/wire.h"

#include <algorithm>
#include <cstring>

#include "sdk/base/format.h"
#include "sdk/transport/socks5/socks5.h"

namespace socks5 {

namespace {

// A decimal port, 0 to 65535, digits only.
Result<uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return base::Fail(base::Errorf("parsing %q: invalid syntax", text));
  uint32_t v = 0;
  bool range = false;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("parsing %q: invalid syntax", text));
    if (!range) {
      v = v * 10 + static_cast<uint32_t>(c - '0');
      if (v > 65535) range = true;
    }
  }
  if (range) return base::Fail(base::Errorf("parsing %q: value out of range", text));
  return static_cast<uint16_t>(v);
}

// A byte source over memory, for the relay's datagrams.
class bytesReader final : public base::Reader {
 public:
  explicit bytesReader(base::ConstBytes b) : b_(b) {}
  base::IoResult Read(base::Bytes buf) override {
    if (buf.empty()) return {0, nullptr};
    if (b_.empty()) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), b_.size());
    std::memcpy(buf.data(), b_.data(), n);
    b_ = b_.subspan(n);
    return {n, nullptr};
  }
  size_t Consumed(base::ConstBytes all) const { return all.size() - b_.size(); }

 private:
  base::ConstBytes b_;
};

}  // namespace

Result<size_t> putSOCKS5Address(uint8_t (&out)[maxAddrLen], std::string_view addr) {
  auto hp = transport::SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return base::Fail(port.error());
  const std::string& host = hp->host;
  size_t n = 0;
  if (auto ip = transport::ParseIP(host)) {
    if (auto v4 = ip->To4()) {
      out[n++] = addrTypeIPv4;
      std::memcpy(out + n, v4->data(), 4);
      n += 4;
    } else {
      out[n++] = addrTypeIPv6;
      std::memcpy(out + n, ip->bytes.data(), 16);
      n += 16;
    }
  } else {
    if (host.size() > 255) return base::Fail(base::Errorf("domain name length = %v is over 255", host.size()));
    out[n++] = addrTypeDomainName;
    out[n++] = static_cast<uint8_t>(host.size());
    std::memcpy(out + n, host.data(), host.size());
    n += host.size();
  }
  out[n++] = static_cast<uint8_t>(*port >> 8);
  out[n++] = static_cast<uint8_t>(*port & 0xFF);
  return n;
}

Error appendSOCKS5Address(std::vector<uint8_t>& buffer, std::string_view addr) {
  uint8_t out[maxAddrLen];
  auto n = putSOCKS5Address(out, addr);
  if (!n) return n.error();
  buffer.insert(buffer.end(), out, out + *n);
  return nullptr;
}

Result<address> readAddr(base::Reader& r) {
  uint8_t type = 0;
  if (Error e = base::ReadFull(r, {&type, 1})) return base::Fail(e);
  address a;
  switch (type) {
    case addrTypeIPv4: {
      uint8_t b[4];
      if (Error e = base::ReadFull(r, b)) return base::Fail(e);
      transport::IP ip;
      ip.v4 = true;
      std::memcpy(ip.bytes.data(), b, 4);
      a.IP = ip;
      break;
    }
    case addrTypeDomainName: {
      uint8_t len = 0;
      if (Error e = base::ReadFull(r, {&len, 1})) return base::Fail(e);
      // At most 255 bytes: the length is one byte.
      a.Name.resize(len);
      if (len > 0) {
        if (Error e = base::ReadFull(r, {reinterpret_cast<uint8_t*>(a.Name.data()), a.Name.size()})) {
          return base::Fail(e);
        }
      }
      break;
    }
    case addrTypeIPv6: {
      transport::IP ip;
      if (Error e = base::ReadFull(r, ip.bytes)) return base::Fail(e);
      a.IP = ip;
      break;
    }
    default:
      return base::Fail(base::New("unrecognized address type"));
  }
  uint8_t port[2];
  if (Error e = base::ReadFull(r, port)) return base::Fail(e);
  a.Port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  return a;
}

std::string addrToString(const std::optional<address>& a) {
  if (!a) return "";
  std::string host = a->IP ? a->IP->String() : a->Name;
  return transport::JoinHostPort(host, std::to_string(a->Port));
}

Result<std::vector<uint8_t>> buildRequest(const std::string* username, const std::string* password, uint8_t cmd,
                                          std::string_view dstAddr) {
  std::vector<uint8_t> buf;
  buf.reserve(3 + (username ? 3 + username->size() + (password ? password->size() : 0) : 0) + 3 + 1 + 1 + 255 + 2);
  buf.push_back(socksVersion);
  buf.push_back(1);  // one method offered
  if (username) {
    const std::string empty;
    const std::string& pass = password ? *password : empty;
    buf.push_back(authMethodUserPass);
    buf.push_back(authVersion);
    buf.push_back(static_cast<uint8_t>(username->size()));
    buf.insert(buf.end(), username->begin(), username->end());
    buf.push_back(static_cast<uint8_t>(pass.size()));
    buf.insert(buf.end(), pass.begin(), pass.end());
  } else {
    buf.push_back(authMethodNoAuth);
  }
  buf.push_back(socksVersion);
  buf.push_back(cmd);
  buf.push_back(0);  // reserved
  if (Error e = appendSOCKS5Address(buf, dstAddr)) {
    return base::Fail(base::Errorf("failed to create SOCKS5 address: %w", e));
  }
  return buf;
}

Result<address> readReplies(base::Reader& r) {
  uint8_t method[2];
  if (Error e = base::ReadFull(r, method)) {
    return base::Fail(base::Errorf("failed to read method server response: %w", e));
  }
  if (method[0] != socksVersion) {
    return base::Fail(base::Errorf("invalid protocol version %v. Expected 5", method[0]));
  }
  switch (method[1]) {
    case authMethodNoAuth:
      break;
    case authMethodUserPass: {
      uint8_t status[2];
      if (Error e = base::ReadFull(r, status)) {
        return base::Fail(base::Errorf("failed to read authentication version and status: %w", e));
      }
      if (status[0] != authVersion) {
        return base::Fail(base::Errorf("invalid authentication version %v. Expected 1", status[0]));
      }
      if (status[1] != 0) return base::Fail(base::Errorf("authentication failed: %v", status[1]));
      break;
    }
    default:
      return base::Fail(base::Errorf("unsupported SOCKS authentication method %v. Expected 2", method[1]));
  }
  uint8_t reply[3];
  if (Error e = base::ReadFull(r, reply)) {
    return base::Fail(base::Errorf("failed to read connect server response: %w", e));
  }
  if (reply[0] != socksVersion) {
    return base::Fail(base::Errorf("invalid protocol version %v. Expected 5", reply[0]));
  }
  if (reply[1] != 0) return base::Fail(ReplyError(reply[1]));
  auto bound = readAddr(r);
  if (!bound) return base::Fail(base::Errorf("failed to read bound address: %w", bound.error()));
  return bound;
}

Result<udpDatagram> parseUDPDatagram(base::ConstBytes d) {
  if (d.size() < minUDPDatagram) return base::Fail(base::New("invalid SOCKS5 UDP packet: too short"));
  if (d[0] != 0 || d[1] != 0) {
    return base::Fail(base::Errorf("invalid reserved bytes: expected 0x0000, got %#x%#x", d[0], d[1]));
  }
  if (d[2] != 0) return base::Fail(base::New("fragmentation is not supported"));
  base::ConstBytes rest = d.subspan(udpHeaderPrefix);
  bytesReader r(rest);
  auto source = readAddr(r);
  if (!source) return base::Fail(base::Errorf("failed to read address: %w", source.error()));
  return udpDatagram{std::move(*source), rest.subspan(r.Consumed(rest))};
}

}  // namespace socks5
