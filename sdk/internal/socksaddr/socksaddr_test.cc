/*
 * Tests the SOCKS address codec. Each text is written with Put and compared with its expected
 * bytes, then decoded from memory with Parse and from a one-byte-at-a-time stream with Read; both
 * must give back the same text and stop at the end of the address. Further tests check that
 * NetAddr agrees with MakeNetAddr on the text, and fix the exact error for each bad text and for
 * each truncated or unknown wire form.
 */
#include "sdk/internal/socksaddr/socksaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace socksaddr {
namespace {

using Buf = std::vector<uint8_t>;

// The bytes of s without a terminator; Cat appends b to a copy of a.
Buf B(std::string_view s) { return Buf(s.begin(), s.end()); }
Buf Cat(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Hands out at most one byte per read, to show that every field is read
// with its exact length.
class Trickle final : public base::Reader {
 public:
  explicit Trickle(Buf b) : b_(std::move(b)) {}
  base::IoResult Read(base::Bytes buf) override {
    if (buf.empty()) return {0, nullptr};
    if (off_ == b_.size()) return {0, base::ErrEOF};
    buf[0] = b_[off_++];
    return {1, nullptr};
  }
  // Bytes handed out so far. Forms compares it with the wire length to show that nothing past the
  // address was read.
  size_t off_ = 0;

 private:
  Buf b_;
};

TEST(SocksAddrTest, Forms) {
  // Type 3, length 11, the name, then port 443 as 0x01 0xBB.
  const Buf example443 = Cat({3, 11}, Cat(B("example.com"), {0x01, 0xBB}));
  struct Case {
    std::string text;
    Buf wire;
    std::string back;  // text read back from the wire form
  } cases[] = {
      {"example.com:443", example443, "example.com:443"},
      {"192.0.2.1:0080", {1, 192, 0, 2, 1, 0, 80}, "192.0.2.1:80"},
      {"[::ffff:192.0.2.1]:80", {1, 192, 0, 2, 1, 0, 80}, "192.0.2.1:80"},
      {"[2001:db8::1]:53", {4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "[2001:db8::1]:53"},
      {"[fe80::1%eth0]:53", Cat({3, 12}, Cat(B("fe80::1%eth0"), {0, 53})), "[fe80::1%eth0]:53"},
      {":65535", {3, 0, 0xFF, 0xFF}, ":65535"},
      {"Ex\xC3\xA9mple:1", Cat({3, 8}, Cat(B("Ex\xC3\xA9mple"), {0, 1})), "Ex\xC3\xA9mple:1"},
      {std::string(255, 'a') + ":1", Cat({3, 255}, Cat(B(std::string(255, 'a')), {0, 1})), std::string(255, 'a') + ":1"},
  };
  // In the cases, leading zeros of a port are dropped ("0080" reads back as 80). An IPv4-mapped
  // literal is written as type 1 and reads back as plain IPv4. A zoned IPv6 literal travels as a
  // 12-byte name, an empty host gives a zero-length name, a name's length byte counts bytes (8 for
  // the non-ASCII name), and 255 is the longest name.
  for (const auto& c : cases) {
    // The first 40 characters keep the trace short for the 255-byte name.
    SCOPED_TRACE(c.text.substr(0, 40));
    uint8_t out[kMaxLen];
    auto n = Put(out, c.text);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(Buf(out, out + *n), c.wire);

    // From memory, with a payload behind: the address's length.
    Address a;
    // The payload behind the address must not count toward the returned length.
    auto m = Parse(Cat(c.wire, B("payload")), &a);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(*m, c.wire.size());
    EXPECT_EQ(a.String(), c.back);

    // From a stream: nothing beyond the address is consumed.
    Trickle r(Cat(c.wire, B("payload")));
    auto got = Read(r);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->String(), c.back);
    EXPECT_EQ(r.off_, c.wire.size());
  }
}

// An address read from the wire becomes the network address that
// MakeNetAddr makes of its text, IPs without the detour through text.
TEST(SocksAddrTest, NetAddrIsMakeNetAddrOfTheText) {
  // The IPv6 wire form of an IPv4-mapped address. NetAddr must turn it into the same IPv4 address
  // that MakeNetAddr derives from its text.
  const Buf mapped = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1, 0, 80};
  const Buf wires[] = {
      {1, 192, 0, 2, 1, 0, 80},
      {4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53},
      mapped,
      Cat({3, 11}, Cat(B("example.com"), {0x01, 0xBB})),
      {3, 0, 0, 53},
  };
  for (const Buf& w : wires) {
    // NetAddr's direct route does not take the ip network, so that network tests the text path.
    // The empty name {3,0,0,53} may fail; then both sides must fail with the same message.
    for (const char* network : {"udp", "tcp", "ip"}) {
      Address a;
      ASSERT_TRUE(Parse(w, &a));
      SCOPED_TRACE(a.String() + " " + network);
      auto got = a.NetAddr(network);
      auto want = transport::MakeNetAddr(network, a.String());
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(got.error().Message(), want.error().Message());
        continue;
      }
      EXPECT_EQ((*got)->Network(), (*want)->Network());
      EXPECT_EQ((*got)->String(), (*want)->String());
      // Where MakeNetAddr yields an IP address, the direct route must do so too, with equal bytes,
      // family flag and port.
      auto* gotIP = dynamic_cast<const transport::IPPortAddr*>(got->get());
      auto* wantIP = dynamic_cast<const transport::IPPortAddr*>(want->get());
      ASSERT_EQ(gotIP != nullptr, wantIP != nullptr);
      if (wantIP) {
        EXPECT_EQ(gotIP->ip().bytes, wantIP->ip().bytes);
        EXPECT_EQ(gotIP->ip().v4, wantIP->ip().v4);
        EXPECT_EQ(gotIP->port(), wantIP->port());
      }
    }
  }
}

// Each bad text with its exact error: no port, a non-digit port, a port over 65535, an empty port,
// and a 256-byte name.
TEST(SocksAddrTest, PutErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"example.com", "address example.com: missing port in address"},
      {"example.com:x", "parsing \"x\": invalid syntax"},
      {"example.com:65536", "parsing \"65536\": value out of range"},
      {"example.com:", "parsing \"\": invalid syntax"},
      {std::string(256, 'a') + ":1", "domain name length = 256 is over 255"},
  };
  for (const auto& c : cases) {
    uint8_t out[kMaxLen];
    auto n = Put(out, c.text);
    ASSERT_FALSE(n) << c.text.substr(0, 40);
    EXPECT_EQ(n.error().Message(), c.want);
  }
}

// A truncated wire ends in ErrEOF when it stops between fields (before the type, the port or a
// name's length byte) and in ErrUnexpectedEOF inside one. Parse and the trickling Read must fail
// the same way.
TEST(SocksAddrTest, ReadErrors) {
  struct Case {
    const char* name;
    Buf wire;
    base::Error want;  // null: the message below
    std::string wantMessage;
  } cases[] = {
      {"empty", {}, base::ErrEOF, ""},
      {"unknown type", {2, 1, 2, 3, 4, 0, 80}, nullptr, "unrecognized address type"},
      {"inside an IPv4 address", {1, 1, 2}, base::ErrUnexpectedEOF, ""},
      {"before the port", {1, 1, 2, 3, 4}, base::ErrEOF, ""},
      {"inside the port", {1, 1, 2, 3, 4, 0}, base::ErrUnexpectedEOF, ""},
      {"name without length", {3}, base::ErrEOF, ""},
      {"inside a name", {3, 5, 'a', 'b', 0, 80}, base::ErrUnexpectedEOF, ""},
      {"inside an IPv6 address", {4, 1, 2, 3}, base::ErrUnexpectedEOF, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Address a;
    auto n = Parse(c.wire, &a);
    ASSERT_FALSE(n);
    Trickle r(c.wire);
    auto got = Read(r);
    ASSERT_FALSE(got);
    if (c.want) {
      EXPECT_EQ(n.error(), c.want) << n.error().Message();
      EXPECT_EQ(got.error(), c.want) << got.error().Message();
    } else {
      EXPECT_EQ(n.error().Message(), c.wantMessage);
      EXPECT_EQ(got.error().Message(), c.wantMessage);
    }
  }
}

}  // namespace
}  // namespace socksaddr
