// What split connections put on the wire: TCP segments captured on loopback
// inside the test's own network namespace, and a real TLS handshake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/internal/wirecap/fixture.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/configurl/config.h"

namespace split {
namespace {

using wirecap::Capture;
using SplitWireTest = wirecap::CaptureTest;
using SplitTLSTest = wirecap::OriginTest;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
  return v;
}

TEST_F(SplitWireTest, SegmentBoundariesFollowThePlan) {
  auto providers = configurl::NewDefaultProviders();
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto ln = transport::TCPListener::Listen(transport::JoinHostPort(host, "0"));
    ASSERT_TRUE(ln) << ln.error().Message();
    uint16_t port = wirecap::PortOf(**ln);
    // Two cuts of 2 and three of 5, then the rest in one piece; the second
    // connection is cut the same way.
    auto d = providers->NewStreamDialer(base::Context::Background(), "split:2,3*5");
    ASSERT_TRUE(d) << d.error().Message();
    for (int round = 0; round < 2; ++round) {
      // Only this connection's segments.
      cap_->Clear();
      auto conn = (*d)->DialStream(base::Context::Background(), transport::JoinHostPort(host, std::to_string(port)));
      ASSERT_TRUE(conn) << conn.error().Message();
      auto peer = (*ln)->Accept();
      ASSERT_TRUE(peer);
      auto data = Pattern(100);
      ASSERT_EQ((*conn)->Write(data).n, 100u);
      ASSERT_FALSE((*conn)->CloseWrite());
      std::vector<uint8_t> got(100);
      ASSERT_FALSE(base::ReadFull(**peer, got));
      EXPECT_EQ(got, data);
      uint8_t one;
      EXPECT_EQ((*peer)->Read(base::Bytes(&one, 1)).err, base::ErrEOF);

      auto segs = Capture::WithPayload(cap_->Take(port, true));
      EXPECT_EQ(Capture::Lengths(segs), (std::vector<size_t>{2, 5, 5, 5, 83}));
      for (const auto& s : segs) EXPECT_EQ(s.v6, std::string(host) == "::1");
    }
  }
}

TEST_F(SplitTLSTest, HandshakeThroughSplit) {
  auto providers = configurl::NewDefaultProviders();
  auto d = providers->NewStreamDialer(base::Context::Background(), "split:1");
  ASSERT_TRUE(d);
  ASSERT_NO_FATAL_FAILURE(ExpectHello(**d));
  if (!cap_) return;
  // The ClientHello's first byte travelled alone.
  auto segs = Capture::WithPayload(cap_->Take(OriginPort(), true));
  ASSERT_GE(segs.size(), 2u);
  EXPECT_EQ(segs[0].payload, std::vector<uint8_t>{0x16});
  EXPECT_EQ(segs[1].payload[0], 0x03);
}

}  // namespace
}  // namespace split
