/*
 * Tests Shadowsocks datagram sealing, opening and the packet listener. The fixture binds a
 * loopback UDP socket that plays the server, aims a PacketDialerEndpoint at its address, and opens
 * `pc` through NewPacketListener. The server reads what `pc` sends and writes datagrams back to
 * `pc`'s local address. A 20-second deadline on both sockets makes a lost datagram fail the test
 * instead of hanging it. The free tests call PackSalt and Unpack on plain buffers and check the
 * listener's argument and dial errors.
 */
#include "sdk/transport/shadowsocks/packet.h"

#include <gtest/gtest.h>

#include "sdk/transport/netaddr.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"
#include "sdk/transport/udp.h"

namespace shadowsocks {
namespace {

using namespace std::chrono_literals;

// Helpers for building expected bodies: B turns text into bytes, and Cat appends `b` to a copy of
// `a`.
std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A packet listener aimed at a loopback UDP socket that plays the server.
class ShadowsocksPacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = *NewEncryptionKey("aes-128-gcm", "pw");  // 16-byte salt
    auto ctx = base::Context::Background();
    server = std::move(*transport::UDPListener("127.0.0.1:0").ListenPacket(ctx));
    auto endpoint = std::make_shared<transport::PacketDialerEndpoint>(std::make_shared<transport::UDPDialer>(),
                                                                      server->LocalAddr()->String());
    auto listener = NewPacketListener(endpoint, key);
    ASSERT_TRUE(listener.has_value());
    pc = std::move(*(*listener)->ListenPacket(ctx));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    (void)server->SetDeadline(deadline);
    (void)pc->SetDeadline(deadline);
  }

  std::vector<uint8_t> ServerReceive() {
    // 70000 bytes is larger than any UDP datagram, so ReadFrom never truncates what the server
    // receives.
    std::vector<uint8_t> buf(70000);
    auto r = server->ReadFrom(buf);
    EXPECT_FALSE(r.err) << r.err.Message();
    buf.resize(r.n);
    return buf;
  }

  void ServerSend(const std::vector<uint8_t>& datagram) {
    ASSERT_FALSE(server->WriteTo(datagram, *pc->LocalAddr()).err);
  }

  std::vector<uint8_t> Sealed(const std::vector<uint8_t>& body) {
    // The extra 32 bytes hold the 16-byte salt and the 16-byte tag of aes-128-gcm.
    std::vector<uint8_t> out(body.size() + 32);
    auto pkt = PackSalt(out, body, *key, *RandomSaltGenerator);
    EXPECT_TRUE(pkt.has_value());
    return std::vector<uint8_t>(pkt->begin(), pkt->end());
  }

  EncryptionKeyPtr key;
  transport::PacketConnPtr server;
  transport::PacketConnPtr pc;
};

const std::vector<uint8_t> kV4Source = {1, 192, 0, 2, 1, 0, 53};

TEST_F(ShadowsocksPacketTest, WriteToSealsAddressAndPayload) {
  auto to = *transport::MakeNetAddr("udp", "192.0.2.1:53");
  std::vector<uint8_t> payload(100, 0x42);
  auto w = pc->WriteTo(payload, *to);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 100u);
  auto first = ServerReceive();
  // 16 salt + 7 address + 100 payload + 16 tag = 139 bytes.
  EXPECT_EQ(first.size(), 16u + 7 + 100 + 16);
  auto body = Unpack({}, first, *key);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(std::vector<uint8_t>(body->begin(), body->end()), Cat(kV4Source, payload));

  ASSERT_FALSE(pc->WriteTo(payload, *to).err);
  EXPECT_NE(ServerReceive(), first);  // a fresh salt every time

  // A name is sent as it is, not resolved.
  transport::domainAddr named("udp", "dns.example:53");
  ASSERT_FALSE(pc->WriteTo(B("q"), named).err);
  auto got = ServerReceive();
  body = Unpack({}, got, *key);
  ASSERT_TRUE(body.has_value());
  // Type 3 (name), length 11, the name bytes, port bytes 0 and 53, then the payload 'q'.
  EXPECT_EQ(std::vector<uint8_t>(body->begin(), body->end()), Cat(Cat({3, 11}, B("dns.example")), {0, 53, 'q'}));
}

TEST_F(ShadowsocksPacketTest, WriteToLimits) {
  auto to = *transport::MakeNetAddr("udp", "192.0.2.1:53");
  // 16384 - 16 salt - 16 tag - 7 address = 16345 bytes of payload make a datagram of exactly 16384
  // bytes; one byte more is rejected with n = 0 and ErrShortBuffer.
  std::vector<uint8_t> largest(16384 - 16 - 16 - 7, 1);
  auto w = pc->WriteTo(largest, *to);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(ServerReceive().size(), 16384u);
  largest.push_back(1);
  w = pc->WriteTo(largest, *to);
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, base::ErrShortBuffer);
  // A name without a port fails address parsing, so nothing is sent.
  w = pc->WriteTo(B("x"), transport::domainAddr("udp", "no-port"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Message(), "failed to parse target address");
}

// Each case sends one datagram from the server and reads it into a buffer of bufSize. Only "buffer
// too small" returns both an error and an address: 10 of the 20 payload bytes are copied. "empty
// host name" is type 3 with length 0 and port 53, so its address prints as ":53". "unconvertible
// source" carries the name "a]b", which parses but does not convert to an address.
TEST_F(ShadowsocksPacketTest, ReadFromCases) {
  std::vector<uint8_t> emptyBody = Sealed({});
  std::vector<uint8_t> tampered = Sealed(Cat(kV4Source, B("x")));
  tampered.back() ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    size_t bufSize;
    size_t wantN;
    std::string wantAddr;
    std::string wantErr;
  } cases[] = {
      {"payload", Sealed(Cat(kV4Source, B("0123456789abcdefghij"))), 100, 20, "192.0.2.1:53", ""},
      {"buffer too small", Sealed(Cat(kV4Source, B("0123456789abcdefghij"))), 10, 10, "192.0.2.1:53", "short buffer"},
      {"empty host name", Sealed({3, 0, 0, 53, 'p'}), 100, 1, ":53", ""},
      {"IPv6 source", Sealed({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7}), 100, 0, "[::1]:7", ""},
      {"empty body", emptyBody, 100, 0, "", "failed to read source address"},
      {"unknown address type", Sealed({2, 1, 2, 3, 4, 0, 53}), 100, 0, "", "failed to read source address"},
      {"body shorter than its address", Sealed({3, 9, 'a', 'b'}), 100, 0, "", "failed to read source address"},
      {"no room for a tag", std::vector<uint8_t>(emptyBody.begin(), emptyBody.end() - 1), 100, 0, "", "unexpected EOF"},
      {"shorter than the salt", std::vector<uint8_t>(15, 0), 100, 0, "", "short packet"},
      {"tampered", tampered, 100, 0, "", "cipher: message authentication failed"},
      {"unconvertible source", Sealed({3, 3, 'a', ']', 'b', 0, 1}), 100, 0, "",
       "failed to convert incoming address: "},
  };
  for (const auto& c : cases) {
    ServerSend(c.datagram);
    std::vector<uint8_t> buf(c.bufSize);
    auto r = pc->ReadFrom(buf);
    EXPECT_EQ(r.n, c.wantN) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Message();
    } else {
      // rfind at position 0 tests for a prefix, since some messages carry a wrapped cause after
      // wantErr.
      EXPECT_EQ(r.err.Message().rfind(c.wantErr, 0), 0u) << c.name << ": " << r.err.Message();
      if (c.wantErr == "short buffer") {
        EXPECT_TRUE(base::Is(r.err, base::ErrShortBuffer)) << c.name;
      }
    }
    if (c.wantAddr.empty()) {
      EXPECT_EQ(r.addr, nullptr) << c.name;
    } else {
      ASSERT_NE(r.addr, nullptr) << c.name;
      EXPECT_EQ(r.addr->String(), c.wantAddr) << c.name;
      EXPECT_EQ(r.addr->Network(), "udp") << c.name;
    }
  }
}

TEST(ShadowsocksPacket, PackAndUnpackBuffers) {
  auto key = *NewEncryptionKey("chacha20-ietf-poly1305", "pw");
  // chacha20-ietf-poly1305 uses a 32-byte salt. So 31 bytes cannot even hold the salt, 32+5+15 is
  // one byte short of the 16-byte tag, and 32+5+16 fits exactly.
  std::vector<uint8_t> small(31);
  EXPECT_EQ(PackSalt(small, {}, *key, *RandomSaltGenerator).error(), base::ErrShortBuffer);
  std::vector<uint8_t> dst(32 + 5 + 15);
  EXPECT_EQ(PackSalt(dst, B("hello"), *key, *RandomSaltGenerator).error(), base::ErrShortBuffer);
  dst.resize(32 + 5 + 16);
  // A 33-byte prefix is longer than the 32-byte salt.
  auto pkt = PackSalt(dst, B("hello"), *key, *NewPrefixSaltGenerator(std::vector<uint8_t>(33)));
  EXPECT_EQ(pkt.error().Message(), "prefix is too long");
  pkt = PackSalt(dst, B("hello"), *key, *RandomSaltGenerator);
  ASSERT_TRUE(pkt.has_value());
  std::vector<uint8_t> out(4);
  // With a non-empty `dst`, Unpack needs room for the whole 5-byte body. It then returns the body
  // inside `out`, as the pointer check confirms.
  EXPECT_EQ(Unpack(out, *pkt, *key).error(), base::ErrShortBuffer);
  out.resize(5);
  auto body = Unpack(out, *pkt, *key);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(std::vector<uint8_t>(body->begin(), body->end()), B("hello"));
  EXPECT_EQ(body->data(), out.data());
}

TEST(ShadowsocksPacket, ListenerArgumentsAndEndpointFailure) {
  auto key = *NewEncryptionKey("aes-128-gcm", "pw");
  auto failing = std::make_shared<transport::FuncPacketDialer>(
      [](const base::Context&, std::string_view) -> base::Result<transport::ConnPtr> {
        return base::Fail(base::New("no route"));
      });
  auto endpoint = std::make_shared<transport::PacketDialerEndpoint>(failing, "127.0.0.1:1");
  // The endpoint is checked first, so passing both arguments as null reports the endpoint.
  EXPECT_EQ(NewPacketListener(nullptr, nullptr).error().Message(), "argument endpoint must not be nil");
  EXPECT_EQ(NewPacketListener(endpoint, nullptr).error().Message(), "argument key must not be nil");
  auto listener = NewPacketListener(endpoint, key);
  ASSERT_TRUE(listener.has_value());
  // Creating the listener does not dial. The dial failure shows only at ListenPacket, wrapped as
  // "could not connect to endpoint".
  auto pc = (*listener)->ListenPacket(base::Context::Background());
  ASSERT_FALSE(pc.has_value());
  EXPECT_EQ(pc.error().Message(), "could not connect to endpoint: no route");
}

}  // namespace
}  // namespace shadowsocks
