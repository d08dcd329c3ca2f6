/*
 * Seals and opens Shadowsocks datagrams and carries them over a connected datagram connection.
 * PackSalt puts a new salt at the front of the buffer, gets an AEAD for that salt from the key,
 * and seals the plaintext in place behind it; Unpack reads the salt back and opens the rest.
 * packetConn's WriteTo builds the target address and payload in a udpPool buffer and packs them.
 * Its ReadFrom unpacks one received datagram and splits off the source address. packetListener
 * connects its endpoint once per ListenPacket, and each connection shares the listener's key and
 * RandomSaltGenerator.
 */
#include "sdk/transport/shadowsocks/packet.h"

#include <algorithm>
#include <cstring>

#include "sdk/base/format.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"
#include "sdk/internal/socksaddr/socksaddr.h"

namespace shadowsocks {

const Error ErrShortPacket = base::New("short packet");

// The layout is salt, sealed plaintext, then tag. With a 32-byte salt and a 16-byte tag, 1207
// bytes of plaintext give 32 + 1207 + 16 = 1255. The salt is drawn before the full size check
// because the AEAD that reports the overhead comes from it.
Result<Bytes> PackSalt(Bytes dst, ConstBytes plaintext, const EncryptionKey& key, const SaltGenerator& sg) {
  size_t saltSize = key.SaltSize();
  if (dst.size() < saltSize) return base::Fail(base::ErrShortBuffer);
  Bytes salt = dst.first(saltSize);
  if (Error e = sg.GetSalt(salt)) return base::Fail(e);
  auto aead = key.NewAEAD(salt);
  if (!aead) return base::Fail(aead.error());
  size_t total = saltSize + plaintext.size() + (*aead)->Overhead();
  if (dst.size() < total) return base::Fail(base::ErrShortBuffer);
  uint8_t* out = dst.data() + saltSize;
  // The plaintext may already sit at out, as WriteTo arranges. Otherwise memmove handles any
  // overlap with dst.
  if (!plaintext.empty() && plaintext.data() != out) std::memmove(out, plaintext.data(), plaintext.size());
  // Every datagram is sealed with the same zero nonce; only the salt, and with it the AEAD,
  // changes from one datagram to the next.
  if (Error e = (*aead)->Seal(out, zeroNonce, out, plaintext.size())) return base::Fail(e);
  return dst.first(total);
}

// With an empty dst the body is opened in place, into pkt just past the salt. A packet shorter
// than the salt gives ErrShortPacket, and one with no room for the tag gives ErrUnexpectedEOF.
Result<Bytes> Unpack(Bytes dst, Bytes pkt, const EncryptionKey& key) {
  size_t saltSize = key.SaltSize();
  if (pkt.size() < saltSize) return base::Fail(ErrShortPacket);
  size_t tagSize = key.TagSize();
  if (pkt.size() - saltSize < tagSize) return base::Fail(base::ErrUnexpectedEOF);
  Bytes out = dst.empty() ? pkt.subspan(saltSize) : dst;
  size_t bodyLen = pkt.size() - saltSize - tagSize;
  if (out.size() < bodyLen) return base::Fail(base::ErrShortBuffer);
  auto aead = key.NewAEAD(pkt.first(saltSize));
  if (!aead) return base::Fail(aead.error());
  if (Error e = (*aead)->Open(out.data(), zeroNonce, pkt.data() + saltSize, pkt.size() - saltSize)) {
    return base::Fail(e);
  }
  return out.first(bodyLen);
}

namespace {

class packetConn final : public transport::PacketConn {
 public:
  packetConn(transport::ConnPtr conn, EncryptionKeyPtr key, SaltGeneratorPtr saltGenerator)
      : Conn(std::move(conn)), key(std::move(key)), saltGenerator(std::move(saltGenerator)) {}

  base::IoResult WriteTo(ConstBytes b, const transport::Addr& addr) override {
    uint8_t target[socksaddr::kMaxLen];
    auto put = socksaddr::Put(target, addr.String());
    if (!put) return {0, base::New("failed to parse target address")};
    size_t targetLen = *put;
    slicepool::LazySlice slice(udpPool);
    Bytes buf = slice.Acquire();
    size_t saltSize = key->SaltSize();
    // Checked up front: the body would not fit, however it is assembled.
    if (saltSize + targetLen + b.size() + key->TagSize() > buf.size()) return {0, base::ErrShortBuffer};
    std::memcpy(buf.data() + saltSize, target, targetLen);
    if (!b.empty()) std::memcpy(buf.data() + saltSize + targetLen, b.data(), b.size());
    auto pkt = PackSalt(buf, buf.subspan(saltSize, targetLen + b.size()), *key, *saltGenerator);
    if (!pkt) return {0, pkt.error()};
    base::IoResult w = Conn->Write(*pkt);
    // The result reports the payload length, not the sealed length, along with any write error.
    return {b.size(), w.err};
  }

  ReadFromResult ReadFrom(Bytes b) override {
    slicepool::LazySlice slice(udpPool);
    Bytes buf = slice.Acquire();
    base::IoResult r = Conn->Read(buf);
    if (r.err) return {0, nullptr, r.err};
    // The body is opened in place inside buf, so the payload is copied into b before returning.
    auto body = Unpack({}, buf.first(r.n), *key);
    if (!body) return {0, nullptr, body.error()};
    socksaddr::Address source;
    auto addrLen = socksaddr::Parse(*body, &source);
    if (!addrLen) return {0, nullptr, base::New("failed to read source address")};
    auto addr = source.NetAddr("udp");
    if (!addr) return {0, nullptr, base::Errorf("failed to convert incoming address: %w", addr.error())};
    Bytes payload = body->subspan(*addrLen);
    size_t n = std::min(b.size(), payload.size());
    if (n > 0) std::memcpy(b.data(), payload.data(), n);
    // A payload larger than b is cut to b's size and reported with ErrShortBuffer. The rest of
    // that datagram is not returned by any later read.
    if (n < payload.size()) return {n, *addr, base::ErrShortBuffer};
    return {n, *addr, Error()};
  }

  Error Close() override { return Conn->Close(); }
  transport::AddrPtr LocalAddr() const override { return Conn->LocalAddr(); }
  Error SetDeadline(base::TimePoint t) override { return Conn->SetDeadline(t); }
  Error SetReadDeadline(base::TimePoint t) override { return Conn->SetReadDeadline(t); }
  Error SetWriteDeadline(base::TimePoint t) override { return Conn->SetWriteDeadline(t); }

 private:
  transport::ConnPtr Conn;
  EncryptionKeyPtr key;
  SaltGeneratorPtr saltGenerator;
};

class packetListener final : public transport::PacketListener {
 public:
  packetListener(transport::PacketEndpointPtr endpoint, EncryptionKeyPtr key)
      : endpoint(std::move(endpoint)), key(std::move(key)), saltGenerator(RandomSaltGenerator) {}

  Result<transport::PacketConnPtr> ListenPacket(const base::Context& ctx) override {
    auto conn = endpoint->ConnectPacket(ctx);
    if (!conn) return base::Fail(base::Errorf("could not connect to endpoint: %w", conn.error()));
    return transport::PacketConnPtr(std::make_unique<packetConn>(std::move(*conn), key, saltGenerator));
  }

 private:
  transport::PacketEndpointPtr endpoint;
  EncryptionKeyPtr key;
  SaltGeneratorPtr saltGenerator;
};

}  // namespace

// A null endpoint or key is refused here, so packetListener and packetConn use both without
// further checks.
Result<transport::PacketListenerPtr> NewPacketListener(transport::PacketEndpointPtr endpoint, EncryptionKeyPtr key) {
  if (!endpoint) return base::Fail(base::New("argument endpoint must not be nil"));
  if (!key) return base::Fail(base::New("argument key must not be nil"));
  return transport::PacketListenerPtr(std::make_shared<packetListener>(std::move(endpoint), std::move(key)));
}

}  // namespace shadowsocks
