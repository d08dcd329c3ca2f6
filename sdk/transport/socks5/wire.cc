/*
 * Encodes the client side of the SOCKS5 handshake and decodes the proxy's replies and the UDP
 * relay's datagram header. buildRequest writes the greeting, an optional username/password
 * subnegotiation and the command request into one buffer, so the whole handshake can be sent in a
 * single write. readReplies then reads the method, authentication and command replies from the
 * stream in that order and returns the bound address. Each fixed field is read with an
 * exact-length ReadFull. parseUDPDatagram checks an inbound datagram's header and splits off the
 * source address, with address encoding and parsing done by socksaddr.
 */
#include "sdk/transport/socks5/wire.h"

#include <algorithm>
#include <cstring>

#include "sdk/base/format.h"
#include "sdk/transport/socks5/socks5.h"

namespace socks5 {

// Encodes into a stack buffer first, so `buffer` is left unchanged when the address cannot be
// encoded.
Error appendSOCKS5Address(std::vector<uint8_t>& buffer, std::string_view addr) {
  uint8_t out[socksaddr::kMaxLen];
  auto n = socksaddr::Put(out, addr);
  if (!n) return n.error();
  buffer.insert(buffer.end(), out, out + *n);
  return nullptr;
}

std::string addrToString(const std::optional<address>& a) { return a ? a->String() : ""; }

Result<std::vector<uint8_t>> buildRequest(const std::string* username, const std::string* password, uint8_t cmd,
                                          std::string_view dstAddr) {
  std::vector<uint8_t> buf;
  // A capacity hint sized for the longest name; exceeding it only costs a reallocation.
  buf.reserve(3 + (username ? 3 + username->size() + (password ? password->size() : 0) : 0) + 3 + 1 + 1 + 255 + 2);
  buf.push_back(kSocksVersion);
  // Only one method is offered, so the method reply must name that method or the handshake fails.
  buf.push_back(1);  // one method offered
  if (username) {
    const std::string empty;
    // A username with a null password sends a zero-length password field.
    const std::string& pass = password ? *password : empty;
    buf.push_back(authMethodUserPass);
    buf.push_back(kAuthVersion);
    // The length must be at most 255 to fit the one-byte field. The tests show SetCredentials
    // refuses longer values.
    buf.push_back(static_cast<uint8_t>(username->size()));
    buf.insert(buf.end(), username->begin(), username->end());
    buf.push_back(static_cast<uint8_t>(pass.size()));
    buf.insert(buf.end(), pass.begin(), pass.end());
  } else {
    buf.push_back(authMethodNoAuth);
  }
  buf.push_back(kSocksVersion);
  buf.push_back(cmd);
  buf.push_back(0);  // reserved
  if (Error e = appendSOCKS5Address(buf, dstAddr)) {
    // %w keeps the encoder's error reachable under the added prefix.
    return base::Fail(base::Errorf("failed to create SOCKS5 address: %w", e));
  }
  return buf;
}

// The replies must be read in the same order the requests went out. A refusal is returned as the
// bare ReplyError so that As<ReplyCode> finds it.
Result<address> readReplies(base::Reader& r) {
  uint8_t method[2];
  if (Error e = base::ReadFull(r, method)) {
    return base::Fail(base::Errorf("failed to read method server response: %w", e));
  }
  if (method[0] != kSocksVersion) {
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
      if (status[0] != kAuthVersion) {
        return base::Fail(base::Errorf("invalid authentication version %v. Expected 1", status[0]));
      }
      // Any non-zero status, e.g. 1, is a failure and its value is reported.
      if (status[1] != 0) return base::Fail(base::Errorf("authentication failed: %v", status[1]));
      break;
    }
    default:
      // Also covers 0xFF, the proxy's "no acceptable method" answer.
      return base::Fail(base::Errorf("unsupported SOCKS authentication method %v. Expected 2", method[1]));
  }
  uint8_t reply[3];
  if (Error e = base::ReadFull(r, reply)) {
    return base::Fail(base::Errorf("failed to read connect server response: %w", e));
  }
  if (reply[0] != kSocksVersion) {
    return base::Fail(base::Errorf("invalid protocol version %v. Expected 5", reply[0]));
  }
  if (reply[1] != 0) return base::Fail(ReplyError(reply[1]));
  auto bound = readAddr(r);
  if (!bound) return base::Fail(base::Errorf("failed to read bound address: %w", bound.error()));
  return bound;
}

// The returned payload and any source name are views into `d`, so they are valid only while `d`'s
// storage lives. A datagram with no payload is accepted.
Result<UDPDatagram> parseUDPDatagram(base::ConstBytes d) {
  if (d.size() < kMinUDPDatagram) return base::Fail(base::New("invalid SOCKS5 UDP packet: too short"));
  if (d[0] != 0 || d[1] != 0) {
    return base::Fail(base::Errorf("invalid reserved bytes: expected 0x0000, got %#x%#x", d[0], d[1]));
  }
  if (d[2] != 0) return base::Fail(base::New("fragmentation is not supported"));
  // Skips the two reserved bytes and the fragment byte, so that `rest` starts at the address type.
  base::ConstBytes rest = d.subspan(kUDPHeaderPrefix);
  UDPDatagram out;
  auto n = socksaddr::Parse(rest, &out.source);
  if (!n) return base::Fail(base::Errorf("failed to read address: %w", n.error()));
  out.payload = rest.subspan(*n);
  return out;
}

}  // namespace socks5
