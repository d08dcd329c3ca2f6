// What split connections put on the wire: TCP segments captured on loopback
// inside the test's own network namespace, and a real TLS handshake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/internal/testutil/testutil.h"
#include "sdk/internal/wirecap/wirecap.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/configurl/config.h"

namespace split {
namespace {

using wirecap::Capture;

uint16_t PortOf(const transport::TCPListener& ln) {
  return std::dynamic_pointer_cast<const transport::IPPortAddr>(ln.Addr())->port();
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
  return v;
}

TEST(SplitWireTest, SegmentBoundariesFollowThePlan) {
  std::string err;
  auto cap = Capture::Open(&err);
  if (!cap) GTEST_SKIP() << err;
  auto providers = configurl::NewDefaultProviders();
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto ln = transport::TCPListener::Listen(transport::JoinHostPort(host, "0"));
    ASSERT_TRUE(ln) << ln.error().Message();
    uint16_t port = PortOf(**ln);
    // Two cuts of 2 and three of 5, then the rest in one piece; the second
    // connection is cut the same way.
    auto d = providers->NewStreamDialer(base::Context::Background(), "split:2,3*5");
    ASSERT_TRUE(d) << d.error().Message();
    for (int round = 0; round < 2; ++round) {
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

      auto segs = Capture::WithPayload(cap->Take(port, true));
      EXPECT_EQ(Capture::Lengths(segs), (std::vector<size_t>{2, 5, 5, 5, 83}));
      for (const auto& s : segs) EXPECT_EQ(s.v6, std::string(host) == "::1");
      // Only this connection's segments next time.
      cap = Capture::Open(&err);
      ASSERT_TRUE(cap) << err;
    }
  }
}

class SplitTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = testutil::FreePort();
    nginx_ = testutil::Peer::Start("nginx-origin.sh", {std::to_string(testutil::FreePort()), std::to_string(port_)},
                                   {"BIG_SIZE=4096", "BIG_FILL=zero"});
  }
  static void TearDownTestSuite() { nginx_.reset(); }
  void SetUp() override { ASSERT_TRUE(nginx_); }

  static inline std::unique_ptr<testutil::Peer> nginx_;
  static inline int port_ = 0;
};

TEST_F(SplitTLSTest, HandshakeThroughSplit) {
  std::string err;
  auto cap = Capture::Open(&err);
  if (!cap) GTEST_SKIP() << err;
  auto providers = configurl::NewDefaultProviders();
  auto d = providers->NewStreamDialer(base::Context::Background(), "split:1");
  ASSERT_TRUE(d);
  auto conn = (*d)->DialStream(base::Context::Background(), "127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(conn);
  auto reply = wirecap::HTTPSGet(std::move(*conn), nginx_->dir() + "/certs/ca.pem", "/hello.txt");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
  EXPECT_TRUE(reply->ends_with("\r\n\r\nhello\n")) << *reply;
  // The ClientHello's first byte travelled alone.
  auto segs = Capture::WithPayload(cap->Take(static_cast<uint16_t>(port_), true));
  ASSERT_GE(segs.size(), 2u);
  EXPECT_EQ(segs[0].payload, std::vector<uint8_t>{0x16});
  EXPECT_EQ(segs[1].payload[0], 0x03);
}

}  // namespace
}  // namespace split

int main(int argc, char** argv) {
  wirecap::IsolateLoopback();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
