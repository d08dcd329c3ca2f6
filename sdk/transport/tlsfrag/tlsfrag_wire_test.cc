// What fragmented connections put on the wire: the records and TCP segments
// of a real ClientHello captured on loopback inside the test's own network
// namespace, held bytes on half-close and close, and real TLS handshakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/internal/wirecap/fixture.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/transport/tlsfrag/tlsfrag.h"
#include "sdk/x/configurl/config.h"

namespace tlsfrag {
namespace {

using Buf = std::vector<uint8_t>;
using wirecap::Capture;
using wirecap::PortOf;
using TLSFragWireTest = wirecap::CaptureTest;
using TLSFragTLSTest = wirecap::OriginTest;

// Reads one TLS record (header and payload) from `r`.
base::Result<Buf> ReadRecord(base::Reader& r) {
  Buf rec(5);
  if (base::Error err = base::ReadFull(r, rec)) return base::Fail(err);
  size_t len = rec[3] << 8 | rec[4];
  rec.resize(5 + len);
  if (base::Error err = base::ReadFull(r, base::Bytes(rec.data() + 5, len))) return base::Fail(err);
  return rec;
}

TEST_F(TLSFragWireTest, ClientHelloLeavesAsTwoRecordsInTwoSegments) {
  auto providers = configurl::NewDefaultProviders();
  struct Case {
    const char* host;
    const char* config;
    int splitLen;  // > 0: first record's length; < 0: second record's
  };
  for (const Case& tc : {Case{"127.0.0.1", "tlsfrag:1", 1}, Case{"::1", "tlsfrag:1", 1},
                         Case{"127.0.0.1", "tlsfrag:-5", -5}, Case{"::1", "tlsfrag:-5", -5}}) {
    SCOPED_TRACE(std::string(tc.config) + " to " + tc.host);
    cap_->Clear();
    auto ln = transport::TCPListener::Listen(transport::JoinHostPort(tc.host, "0"));
    ASSERT_TRUE(ln);
    uint16_t port = PortOf(**ln);
    auto d = providers->NewStreamDialer(base::Context::Background(), tc.config);
    ASSERT_TRUE(d) << d.error().Message();
    auto conn = (*d)->DialStream(base::Context::Background(), transport::JoinHostPort(tc.host, std::to_string(port)));
    ASSERT_TRUE(conn);
    auto peer = (*ln)->Accept();
    ASSERT_TRUE(peer);

    // A real client handshake; the far end only looks at what arrives.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Task client;
    client.Start([&, ctx = ctx] {
      tls::ClientConfig cfg;
      cfg.ServerName = "localhost";
      auto tc = tls::WrapConnWithConfig(ctx, std::move(*conn), cfg);
      EXPECT_FALSE(tc);
    });
    auto r1 = ReadRecord(**peer);
    auto r2 = ReadRecord(**peer);
    cancel();
    client.Join();
    ASSERT_TRUE(r1 && r2);
    size_t l1 = r1->size() - 5, l2 = r2->size() - 5;
    size_t total = l1 + l2;
    EXPECT_EQ((*r1)[0], 0x16);
    EXPECT_EQ((*r2)[0], 0x16);
    EXPECT_EQ(Buf(r1->begin() + 1, r1->begin() + 3), Buf(r2->begin() + 1, r2->begin() + 3));
    if (tc.splitLen > 0) {
      EXPECT_EQ(l1, static_cast<size_t>(tc.splitLen));
    } else {
      EXPECT_EQ(l2, static_cast<size_t>(-tc.splitLen));
    }
    // The payloads joined are one ClientHello: handshake type 1 and its
    // 3-byte length cover them exactly.
    Buf hello(r1->begin() + 5, r1->end());
    hello.insert(hello.end(), r2->begin() + 5, r2->end());
    EXPECT_EQ(hello[0], 1);
    EXPECT_EQ(static_cast<size_t>(hello[1] << 16 | hello[2] << 8 | hello[3]) + 4, total);

    // On the wire: one segment per record.
    auto segs = Capture::WithPayload(cap_->Take(port, true));
    ASSERT_GE(segs.size(), 2u);
    EXPECT_EQ(segs[0].payload, *r1);
    EXPECT_EQ(segs[1].payload, *r2);
    for (const auto& s : segs) EXPECT_EQ(s.v6, std::string(tc.host) == "::1");
  }
}

TEST(TLSFragConnTest, HeldBytesGoOutBeforeHalfCloseAndClose) {
  for (bool halfClose : {true, false}) {
    SCOPED_TRACE(halfClose ? "CloseWrite" : "Close");
    auto ln = transport::TCPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto raw = transport::TCPDialer().DialStream(base::Context::Background(),
                                                 "127.0.0.1:" + std::to_string(PortOf(**ln)));
    ASSERT_TRUE(raw);
    auto conn = WrapConnFixedLen(std::move(*raw), 1);
    ASSERT_TRUE(conn);
    auto peer = (*ln)->Accept();
    ASSERT_TRUE(peer);
    // Fewer than a header's 5 bytes: the writer must hold them, and must
    // not lose them when the stream ends there.
    const Buf start = {0x16, 0x03, 0x01};
    EXPECT_EQ((*conn)->Write(start).n, 3u);
    if (halfClose) {
      ASSERT_FALSE((*conn)->CloseWrite());
    } else {
      ASSERT_FALSE((*conn)->Close());
    }
    Buf got(3);
    ASSERT_FALSE(base::ReadFull(**peer, got));
    EXPECT_EQ(got, start);
    uint8_t one;
    EXPECT_EQ((*peer)->Read(base::Bytes(&one, 1)).err, base::ErrEOF);
    if (halfClose) {
      // Reading goes on after the half-close.
      const Buf back = {1, 2, 3};
      ASSERT_EQ((*peer)->Write(back).n, 3u);
      Buf in(3);
      ASSERT_FALSE(base::ReadFull(**conn, in));
      EXPECT_EQ(in, back);
    }
  }
}

TEST(TLSFragConnTest, ZeroReturnsTheBaseDialer) {
  auto base = std::make_shared<transport::TCPDialer>();
  auto d = NewFixedLenStreamDialer(base, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get(), base.get());
}

TEST_F(TLSFragTLSTest, HandshakeThroughTLSFrag) {
  auto providers = configurl::NewDefaultProviders();
  for (const char* config : {"tlsfrag:1", "tlsfrag:-5", "tlsfrag:100", "split:3|tlsfrag:2", "tlsfrag:2|split:3"}) {
    SCOPED_TRACE(config);
    if (cap_) cap_->Clear();
    auto d = providers->NewStreamDialer(base::Context::Background(), config);
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_NO_FATAL_FAILURE(ExpectHello(**d));
    if (cap_ && std::string(config) == "tlsfrag:1") {
      auto segs = Capture::WithPayload(cap_->Take(OriginPort(), true));
      ASSERT_GE(segs.size(), 2u);
      EXPECT_EQ(segs[0].payload.size(), 6u);
      EXPECT_EQ(segs[0].payload[4], 1);  // a record of one byte
    }
  }
}

}  // namespace
}  // namespace tlsfrag
