/*
 * Tests round trips through build, parse, rewrite and parse again, checking every checksum with
 * independent helpers that recompute them the way a receiver would. The cases cover IPv4 and IPv6,
 * TCP and UDP, odd and empty payloads and extreme ports and addresses. Further tests cover a
 * partial (offloaded) checksum, a UDP packet sent without a checksum, malformed input that must be
 * refused, and buffers too small to build into.
 */
#include "packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace halvik::tunnel {
namespace {

// Dereferences the parse result, so each literal must be a valid address.
Endpoint at(const char* ip, std::uint16_t port) { return Endpoint{*Ip::parse(ip), port}; }

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The checksum a receiver computes over the whole segment: 0 when right.
std::uint16_t verifyTransport(const Packet& p) {
  // For UDP, size already ends at the datagram, so trailing padding is not summed.
  const std::size_t length = p.size - p.l4;
  // Sums the pseudo-header and the whole segment, stored checksum included; a correct total folds
  // to 0xFFFF, whose complement is 0.
  std::uint32_t sum = checksumAdd(0, {p.src.ip.bytes.data(), p.src.ip.size()});
  sum = checksumAdd(sum, {p.dst.ip.bytes.data(), p.dst.ip.size()});
  sum += p.proto;
  sum += static_cast<std::uint32_t>(length);
  sum = checksumAdd(sum, {p.data + p.l4, length});
  return static_cast<std::uint16_t>(~checksumFold(sum));
}

// Sums the whole IPv4 header, checksum field included; the result is 0 when the checksum is right.
std::uint16_t verifyIpv4Header(const Packet& p) {
  return static_cast<std::uint16_t>(~checksumFold(checksumAdd(0, {p.data, p.l4})));
}

// A TCP segment with a valid checksum, made by building a UDP packet of the
// same size and turning it into TCP (the header bytes are then fixed up).
std::vector<std::uint8_t> tcpPacket(const Endpoint& src, const Endpoint& dst, std::uint8_t flags,
                                    std::size_t payloadSize) {
  // The body has 12+payloadSize bytes, so the 8-byte UDP header plus the body fills exactly a
  // 20-byte TCP header and the payload. The UDP header bytes become the TCP ports and sequence
  // number.
  const std::size_t header = src.ip.v6 ? 40 : 20;
  std::vector<std::uint8_t> out(header + 20 + payloadSize);
  std::vector<std::uint8_t> body(12 + payloadSize);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::size_t built = buildUdp(out, src, dst, body);
  EXPECT_EQ(built, out.size());
  std::uint8_t* l4 = out.data() + header;
  // IPv6 only needs its next-header byte changed. IPv4 also needs its header checksum recomputed,
  // with the field zeroed, because the protocol byte is covered by it.
  if (src.ip.v6) {
    out[6] = kProtoTcp;
  } else {
    out[9] = kProtoTcp;
    out[10] = out[11] = 0;
    const auto sum = static_cast<std::uint16_t>(~checksumFold(checksumAdd(0, {out.data(), 20})));
    out[10] = static_cast<std::uint8_t>(sum >> 8);
    out[11] = static_cast<std::uint8_t>(sum);
  }
  // A data offset of 5 words (20 bytes), with no options.
  l4[12] = 5 << 4;
  l4[13] = flags;
  // The old UDP-derived value is zeroed before the TCP checksum is computed over the segment.
  l4[16] = l4[17] = 0;
  std::uint32_t sum = checksumAdd(0, {src.ip.bytes.data(), src.ip.size()});
  sum = checksumAdd(sum, {dst.ip.bytes.data(), dst.ip.size()});
  sum += kProtoTcp;
  sum += static_cast<std::uint32_t>(20 + payloadSize);
  sum = checksumAdd(sum, {l4, 20 + payloadSize});
  const auto checksum = static_cast<std::uint16_t>(~checksumFold(sum));
  l4[16] = static_cast<std::uint8_t>(checksum >> 8);
  l4[17] = static_cast<std::uint8_t>(checksum);
  return out;
}

struct RewriteCase {
  const char* name;
  std::uint8_t proto;
  Endpoint src, dst, newSrc, newDst;
  std::size_t payload;
};

TEST(TunnelPacket, RewriteKeepsEveryChecksumRight) {
  // These cases cover ports 0 and 65535, all-zero and all-ones addresses, a 1-byte payload that
  // exercises the odd-byte tail, an empty payload and a 1400-byte IPv6 segment.
  const RewriteCase cases[] = {
      {"tcp4 to listener", kProtoTcp, at("198.19.255.1", 40001), at("198.18.1.1", 443), at("198.19.255.2", 1024),
       at("198.19.255.1", 35000), 100},
      {"tcp4 back, odd payload", kProtoTcp, at("198.19.255.1", 35000), at("198.19.255.2", 1024), at("198.18.1.1", 443),
       at("198.19.255.1", 40001), 1},
      {"tcp4 empty", kProtoTcp, at("10.0.0.1", 65535), at("255.255.255.255", 1), at("0.0.0.0", 0), at("1.2.3.4", 65535),
       0},
      {"tcp6", kProtoTcp, at("fd68:616c:7669:6b00::1", 50000), at("2001:db8::1", 80),
       at("fd68:616c:7669:6b00::2", 2000), at("fd68:616c:7669:6b00::1", 41000), 1400},
      {"udp4", kProtoUdp, at("198.19.255.1", 5353), at("198.18.1.1", 53), at("198.18.0.9", 1),
       at("198.19.255.1", 65535), 33},
      {"udp6", kProtoUdp, at("::1", 1), at("ffff::ffff", 65535), at("2001:db8::2", 53), at("::", 0), 513},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes;
    if (c.proto == kProtoTcp) {
      bytes = tcpPacket(c.src, c.dst, kTcpSyn, c.payload);
    } else {
      // 48 bytes leaves room for the IPv6 header and the UDP header; the vector is then cut to the
      // length actually built.
      bytes.resize(c.payload + 48);
      std::vector<std::uint8_t> body(c.payload, 0xa5);
      bytes.resize(buildUdp(bytes, c.src, c.dst, body));
    }
    auto packet = parsePacket(bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->proto, c.proto);
    EXPECT_EQ(packet->src, c.src);
    EXPECT_EQ(packet->dst, c.dst);
    // The checksum is checked before the rewrite, so a later failure points at rewrite rather than
    // at the building.
    EXPECT_EQ(verifyTransport(*packet), 0);
    rewrite(*packet, c.newSrc, c.newDst);
    // Parsed again from the same buffer, because rewrite changed it in place.
    auto again = parsePacket(bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->src, c.newSrc);
    EXPECT_EQ(again->dst, c.newDst);
    EXPECT_EQ(again->payload().size(), c.payload);
    EXPECT_EQ(verifyTransport(*again), 0);
    if (!c.src.ip.v6) {
      EXPECT_EQ(verifyIpv4Header(*again), 0);
    }
    if (c.proto == kProtoTcp) {
      EXPECT_EQ(again->tcpFlags, kTcpSyn);
    }
  }
}

// With checksum offload the field holds the pseudo-header's sum; whoever
// completes it adds the segment. After a rewrite the completed checksum
// must be right for the new addresses.
TEST(TunnelPacket, RewriteOfAPartialChecksumCompletesRight) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "ipv6" : "ipv4");
    const Endpoint src = v6 ? at("fd68:616c:7669:6b00::1", 40000) : at("198.19.255.1", 40000);
    const Endpoint dst = v6 ? at("2001:db8::7", 443) : at("198.18.1.1", 443);
    auto bytes = tcpPacket(src, dst, kTcpAck, 999);
    auto packet = parsePacket(bytes);
    ASSERT_TRUE(packet);
    // The TCP checksum field, 16 bytes into the segment.
    std::uint8_t* field = packet->data + packet->l4 + 16;
    const std::size_t length = packet->size - packet->l4;
    std::uint32_t pseudo = checksumAdd(0, {src.ip.bytes.data(), src.ip.size()});
    pseudo = checksumAdd(pseudo, {dst.ip.bytes.data(), dst.ip.size()});
    pseudo += kProtoTcp;
    pseudo += static_cast<std::uint32_t>(length);
    // Folded but not complemented: the partial form that offload leaves in the field.
    const std::uint16_t partial = checksumFold(pseudo);
    field[0] = static_cast<std::uint8_t>(partial >> 8);
    field[1] = static_cast<std::uint8_t>(partial);

    const Endpoint newSrc = v6 ? at("fd68:616c:7669:6b00::2", 1024) : at("198.19.255.2", 1024);
    const Endpoint newDst = v6 ? at("fd68:616c:7669:6b00::1", 35000) : at("198.19.255.1", 35000);
    rewrite(*packet, newSrc, newDst, true);
    // Completing the checksum sums the segment, whose checksum field holds the updated
    // pseudo-header sum, and complements the result.
    const auto complete =
        static_cast<std::uint16_t>(~checksumFold(checksumAdd(0, {packet->data + packet->l4, length})));
    field[0] = static_cast<std::uint8_t>(complete >> 8);
    field[1] = static_cast<std::uint8_t>(complete);
    auto again = parsePacket(bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dst, newDst);
    EXPECT_EQ(verifyTransport(*again), 0);
    if (!v6) {
      EXPECT_EQ(verifyIpv4Header(*again), 0);
    }
  }
}

TEST(TunnelPacket, UdpWithoutChecksumStaysWithout) {
  std::vector<std::uint8_t> bytes(64);
  const std::uint8_t body[4] = {1, 2, 3, 4};
  bytes.resize(buildUdp(bytes, at("10.0.0.1", 1000), at("10.0.0.2", 53), body));
  // Bytes 26 and 27 are the UDP checksum: a 20-byte IPv4 header plus offset 6.
  bytes[26] = bytes[27] = 0;  // "no checksum" over IPv4
  auto packet = parsePacket(bytes);
  ASSERT_TRUE(packet);
  rewrite(*packet, at("10.9.9.9", 53), at("10.0.0.1", 1000));
  // The zero is kept, and the IPv4 header checksum is still updated for the new addresses.
  EXPECT_EQ(load16(&bytes[26]), 0);
  EXPECT_EQ(verifyIpv4Header(*parsePacket(bytes)), 0);
}

TEST(TunnelPacket, WhatIsNotHandledIsRefused) {
  auto valid = tcpPacket(at("10.0.0.1", 1), at("10.0.0.2", 2), kTcpAck, 10);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // 19 bytes is one short of the minimal IPv4 header.
  cases.push_back({"short ipv4 header", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 19)});
  auto truncated = valid;
  truncated.resize(truncated.size() - 1);  // total length says more
  cases.push_back({"truncated", truncated});
  auto fragment = valid;
  // 0x20 in byte 6 sets the more-fragments flag.
  fragment[6] = 0x20;  // more fragments
  cases.push_back({"fragment", fragment});
  auto icmp = valid;
  icmp[9] = 1;
  cases.push_back({"icmp", icmp});
  auto offset = valid;
  // 15*4 = 60 bytes exceeds the 30-byte segment (20 header bytes and 10 payload bytes).
  offset[20 + 12] = 15 << 4;  // header longer than the segment
  cases.push_back({"tcp offset", offset});
  auto version = valid;
  version[0] = 0x55;
  cases.push_back({"version 5", version});
  std::vector<std::uint8_t> udp(64);
  const std::uint8_t body[4] = {};
  udp.resize(buildUdp(udp, at("::1", 1), at("::2", 2), body));
  // Byte 45 is the low byte of the UDP length; 200 is more than the 12 bytes present.
  udp[40 + 5] = 200;  // udp length past the packet
  cases.push_back({"udp length", udp});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parsePacket(c.bytes));
  }
  EXPECT_TRUE(parsePacket(valid));
  // Bytes after the IP packet (padding) are not part of it.
  valid.push_back(0);
  auto padded = parsePacket(valid);
  ASSERT_TRUE(padded);
  // The reported size stops at the IP total length, not at the buffer's end.
  EXPECT_EQ(padded->size, valid.size() - 1);
}

TEST(TunnelPacket, BuildRefusesWhatDoesNotFit) {
  std::vector<std::uint8_t> out(40);
  const std::uint8_t body[16] = {};
  // 20+8+16 = 44 bytes are needed, so 40 fails and an exact 44 succeeds.
  EXPECT_EQ(buildUdp(out, at("1.1.1.1", 1), at("2.2.2.2", 2), body), 0u);
  out.resize(44);
  EXPECT_EQ(buildUdp(out, at("1.1.1.1", 1), at("2.2.2.2", 2), body), 44u);
}

}  // namespace
}  // namespace halvik::tunnel
