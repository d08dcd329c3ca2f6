/*
 * Parses the IP and TCP/UDP headers of a packet in a caller's buffer, rewrites addresses and ports
 * in place, and builds IPv4 or IPv6 UDP packets. checksumAdd accumulates big-endian 16-bit words
 * and checksumFold folds the carries back in. rewrite keeps checksums right without rescanning the
 * payload: adjust takes each changed word out of a checksum and puts its replacement in. buildUdp
 * computes its checksums from scratch. A Packet points into the caller's buffer, so that buffer
 * must outlive it, and rewrite changes those bytes.
 */
#include "packet.h"

#include <arpa/inet.h>

#include <cstring>

namespace halvik::tunnel {
namespace {

// Reads a big-endian word, the byte order used on the wire.
std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// RFC 1624: the checksum at `field` stays right when the 16-bit words `from`
// become `to`.
void adjust(std::uint8_t* field, std::span<const std::uint8_t> from, std::span<const std::uint8_t> to) {
  // Works on the complemented field: each old word is subtracted by adding its ones' complement,
  // and each new word is added. For example, data 0x0001 with checksum 0xFFFE becomes 0x0002:
  // 0x0001+0xFFFE+0x0002 folds to 0x0002, and its complement 0xFFFD is right. A trailing odd byte
  // is ignored, so callers pass even lengths.
  std::uint32_t sum = static_cast<std::uint16_t>(~load16(field));
  for (std::size_t i = 0; i + 1 < from.size(); i += 2) sum += static_cast<std::uint16_t>(~load16(&from[i]));
  for (std::size_t i = 0; i + 1 < to.size(); i += 2) sum += load16(&to[i]);
  store16(field, static_cast<std::uint16_t>(~checksumFold(sum)));
}

// The length goes in as two 16-bit halves, so a 32-bit IPv6 length counts fully; below 65536 the
// high half is 0. The protocol is the low byte of a word whose high byte is zero.
std::uint32_t pseudoHeaderSum(const Endpoint& src, const Endpoint& dst, std::uint8_t proto, std::size_t length) {
  std::uint32_t sum = checksumAdd(0, {src.ip.bytes.data(), src.ip.size()});
  sum = checksumAdd(sum, {dst.ip.bytes.data(), dst.ip.size()});
  sum += proto;
  sum += static_cast<std::uint32_t>(length >> 16);
  sum += static_cast<std::uint32_t>(length & 0xffff);
  return sum;
}

}  // namespace

std::optional<Ip> Ip::parse(const std::string& text) {
  Ip ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string Ip::str() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof(text));
  return text;
}

// IPv6 addresses are bracketed so the port's colon cannot be read as part of the address.
std::string Endpoint::str() const { return (ip.v6 ? "[" + ip.str() + "]" : ip.str()) + ":" + std::to_string(port); }

// When the top bit is set the sum is folded early, so the 32-bit total cannot overflow. An odd
// last byte counts as a high byte with a zero low byte: {0x01,0x02,0x03} gives 0x0102+0x0300 =
// 0x0402. In chained calls, only the last piece may therefore have an odd length.
std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) {
    sum += load16(&data[i]);
    if (sum & 0x80000000u) sum = (sum & 0xffff) + (sum >> 16);
  }
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  return sum;
}

// May need more than one pass: 0x1FFFF folds to 0x10000 and then to 0x0001.
std::uint16_t checksumFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The TCP header length is the high nibble of byte 12 in 32-bit words, so 0x50 means 20 bytes.
// This relies on parsePacket having checked it, and on size ending at the datagram's end.
std::span<std::uint8_t> Packet::payload() const {
  std::size_t header = 8;
  if (proto == kProtoTcp) header = static_cast<std::size_t>(data[l4 + 12] >> 4) * 4;
  return {data + l4 + header, size - l4 - header};
}

std::optional<Packet> parsePacket(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return std::nullopt;
  Packet packet;
  packet.data = buffer.data();
  const std::uint8_t version = buffer[0] >> 4;
  if (version == 4) {
    if (buffer.size() < 20) return std::nullopt;
    // The header length is given in 32-bit words, so the low nibble 5 means 20 bytes.
    const std::size_t headerLength = static_cast<std::size_t>(buffer[0] & 0x0f) * 4;
    const std::size_t total = load16(&buffer[2]);
    if (headerLength < 20 || total < headerLength || total > buffer.size()) return std::nullopt;
    // Fragments carry no ports past the first; locally sent traffic
    // fits the device's large MTU, so they are not reassembled.
    if ((load16(&buffer[6]) & 0x3fff) != 0) return std::nullopt;
    packet.size = total;
    packet.proto = buffer[9];
    packet.l4 = headerLength;
    std::memcpy(packet.src.ip.bytes.data(), &buffer[12], 4);
    std::memcpy(packet.dst.ip.bytes.data(), &buffer[16], 4);
  } else if (version == 6) {
    if (buffer.size() < 40) return std::nullopt;
    // The payload length excludes the fixed 40-byte header; extension headers are not walked, so
    // the next header must itself be TCP or UDP.
    const std::size_t total = 40 + static_cast<std::size_t>(load16(&buffer[4]));
    if (total > buffer.size()) return std::nullopt;
    packet.size = total;
    packet.proto = buffer[6];
    packet.l4 = 40;
    packet.src.ip.v6 = packet.dst.ip.v6 = true;
    std::memcpy(packet.src.ip.bytes.data(), &buffer[8], 16);
    std::memcpy(packet.dst.ip.bytes.data(), &buffer[24], 16);
  } else {
    return std::nullopt;
  }
  const std::size_t segment = packet.size - packet.l4;
  const std::uint8_t* l4 = packet.data + packet.l4;
  if (packet.proto == kProtoTcp) {
    if (segment < 20) return std::nullopt;
    const std::size_t offset = static_cast<std::size_t>(l4[12] >> 4) * 4;
    // Data offsets from 20 up to the segment length are accepted, so TCP options are allowed.
    if (offset < 20 || offset > segment) return std::nullopt;
    packet.tcpFlags = l4[13];
  } else if (packet.proto == kProtoUdp) {
    if (segment < 8) return std::nullopt;
    const std::size_t length = load16(l4 + 4);
    if (length < 8 || length > segment) return std::nullopt;
    // The UDP length is what the payload is; anything after it is padding.
    packet.size = packet.l4 + length;
  } else {
    return std::nullopt;
  }
  // TCP and UDP both keep the source and destination ports in their first four bytes.
  packet.src.port = load16(l4);
  packet.dst.port = load16(l4 + 2);
  return packet;
}

void rewrite(Packet& packet, const Endpoint& src, const Endpoint& dst, bool partialChecksum) {
  std::uint8_t* l4 = packet.data + packet.l4;
  // The TCP checksum sits at offset 16 and the UDP checksum at offset 6.
  std::uint8_t* checksum = packet.proto == kProtoTcp ? l4 + 16 : l4 + 6;
  // A zero UDP checksum over IPv4 means "none" and stays so.
  const bool keepChecksum = !(packet.proto == kProtoUdp && !packet.src.ip.v6 && load16(checksum) == 0);
  // The length comes from the packet's own family; the new endpoints must be of that family.
  const std::size_t length = packet.src.ip.size();
  std::uint8_t* srcField = packet.data + (packet.src.ip.v6 ? 8 : 12);
  std::uint8_t* dstField = packet.data + (packet.src.ip.v6 ? 24 : 16);

  // 36 bytes is the IPv6 maximum: two 16-byte addresses and two ports.
  std::array<std::uint8_t, 36> before{};
  std::array<std::uint8_t, 36> after{};
  std::memcpy(before.data(), srcField, length);
  std::memcpy(before.data() + length, dstField, length);
  // The old ports are copied as raw wire bytes; the new ones are stored big-endian so both buffers
  // hold the same word layout.
  std::memcpy(before.data() + 2 * length, l4, 4);
  std::memcpy(after.data(), src.ip.bytes.data(), length);
  std::memcpy(after.data() + length, dst.ip.bytes.data(), length);
  store16(after.data() + 2 * length, src.port);
  store16(after.data() + 2 * length + 2, dst.port);
  // Comes to 12 bytes for IPv4 and 36 bytes for IPv6.
  const std::size_t changed = 2 * length + 4;

  if (partialChecksum) {
    // The field is the pseudo-header's sum itself, not its complement.
    store16(checksum, static_cast<std::uint16_t>(~load16(checksum)));
    // Complementing before and after lets adjust, which expects a complemented field, update a
    // plain sum. Only addresses are passed, because the pseudo-header has no ports; whoever
    // completes the checksum adds the segment with its new ports.
    adjust(checksum, {before.data(), 2 * length}, {after.data(), 2 * length});
    store16(checksum, static_cast<std::uint16_t>(~load16(checksum)));
  } else if (keepChecksum) {
    adjust(checksum, {before.data(), changed}, {after.data(), changed});
    // In ones' complement 0 and 0xFFFF are the same value, and 0 must not appear here because it
    // would mean "no checksum".
    if (packet.proto == kProtoUdp && load16(checksum) == 0) store16(checksum, 0xffff);
  }
  // The IPv4 header checksum covers the addresses but not the ports; IPv6 has no header checksum.
  if (!packet.src.ip.v6) adjust(packet.data + 10, {before.data(), 2 * length}, {after.data(), 2 * length});
  std::memcpy(srcField, after.data(), length);
  std::memcpy(dstField, after.data() + length, length);
  std::memcpy(l4, after.data() + 2 * length, 4);
  // Keeps the parsed view consistent with the bytes just written.
  packet.src = src;
  packet.dst = dst;
}

std::size_t buildUdp(std::span<std::uint8_t> out, const Endpoint& src, const Endpoint& dst,
                     std::span<const std::uint8_t> payload) {
  const std::size_t header = src.ip.v6 ? 40 : 20;
  const std::size_t udpLength = 8 + payload.size();
  const std::size_t total = header + udpLength;
  // For example, a 16-byte payload over IPv4 needs 20+8+16 = 44 bytes, so a 40-byte buffer gives
  // 0. Both the UDP length and the IPv4 total length are 16-bit fields.
  if (total > out.size() || udpLength > 0xffff || (!src.ip.v6 && total > 0xffff)) return 0;
  std::uint8_t* p = out.data();
  // Zeroing leaves the unused fields (traffic class, flow label, identification) at 0, along with
  // both checksum fields before they are summed.
  std::memset(p, 0, header + 8);
  if (src.ip.v6) {
    // Version 6 in the high nibble; traffic class and flow label are 0, and the hop limit is 64.
    p[0] = 0x60;
    store16(p + 4, static_cast<std::uint16_t>(udpLength));
    p[6] = kProtoUdp;
    p[7] = 64;
    std::memcpy(p + 8, src.ip.bytes.data(), 16);
    std::memcpy(p + 24, dst.ip.bytes.data(), 16);
  } else {
    // Version 4 with a 5-word (20-byte) header and no options.
    p[0] = 0x45;
    store16(p + 2, static_cast<std::uint16_t>(total));
    store16(p + 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = kProtoUdp;
    std::memcpy(p + 12, src.ip.bytes.data(), 4);
    std::memcpy(p + 16, dst.ip.bytes.data(), 4);
    // Computed last, over all header fields with the checksum field itself still zero.
    store16(p + 10, static_cast<std::uint16_t>(~checksumFold(checksumAdd(0, {p, 20}))));
  }
  std::uint8_t* udp = p + header;
  store16(udp, src.port);
  store16(udp + 2, dst.port);
  store16(udp + 4, static_cast<std::uint16_t>(udpLength));
  if (!payload.empty()) std::memcpy(udp + 8, payload.data(), payload.size());
  // The UDP checksum field is still zero from the memset while the segment is summed.
  std::uint32_t sum = pseudoHeaderSum(src, dst, kProtoUdp, udpLength);
  sum = checksumAdd(sum, {udp, udpLength});
  std::uint16_t checksum = static_cast<std::uint16_t>(~checksumFold(sum));
  // 0 is sent as 0xFFFF because 0 would mean "no checksum".
  if (checksum == 0) checksum = 0xffff;
  store16(udp + 6, checksum);
  return total;
}

}  // namespace halvik::tunnel
