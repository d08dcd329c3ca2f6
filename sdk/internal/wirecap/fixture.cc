/*
 * CaptureTest skips a test when no capture can be opened. OriginTest starts one nginx peer for the
 * whole suite and opens a capture that may stay null.
 */
#include "sdk/internal/wirecap/fixture.h"

#include "sdk/transport/netaddr.h"

namespace wirecap {

uint16_t PortOf(const transport::TCPListener& ln) {
  return std::dynamic_pointer_cast<const transport::IPPortAddr>(ln.Addr())->port();
}

void CaptureTest::SetUp() {
  std::string err;
  cap_ = Capture::Open(&err);
  if (!cap_) GTEST_SKIP() << err;
}

void OriginTest::SetUpTestSuite() {
  // The origin's TLS port is the second placeholder, which Peer::Start fills in along with the
  // first.
  nginx_ = testutil::Peer::Start("nginx-origin.sh", {testutil::Peer::Port(0), testutil::Peer::Port(1)},
                                 {"BIG_SIZE=4096", "BIG_FILL=zero"});
  if (nginx_) port_ = static_cast<uint16_t>(nginx_->port(1));
}

void OriginTest::TearDownTestSuite() { nginx_.reset(); }

void OriginTest::SetUp() {
  // A failed start for the suite leaves nginx_ null, so every test in the suite fails here.
  ASSERT_TRUE(nginx_);
  std::string err;
  cap_ = Capture::Open(&err);
}

void OriginTest::ExpectHello(transport::StreamDialer& dialer) {
  auto conn = dialer.DialStream(base::Context::Background(), "127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto reply = HTTPSGet(std::move(*conn), nginx_->dir() + "/certs/ca.pem", "/hello.txt");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
  EXPECT_TRUE(reply->ends_with("\r\n\r\nhello\n")) << *reply;
}

}  // namespace wirecap
