// What disordered connections put on the wire, captured on loopback inside
// the test's own network namespace: the hop limit of each segment and the
// order in which the receiving kernel gets them.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/internal/wirecap/fixture.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/configurl/config.h"

namespace disorder {
namespace {

using wirecap::Capture;
using wirecap::PortOf;
using DisorderWireTest = wirecap::CaptureTest;
using DisorderTLSTest = wirecap::OriginTest;

base::ConstBytes Text(const std::string& s) {
  return base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST_F(DisorderWireTest, FirstWriteExpiresAndArrivesAfterTheSecond) {
  auto providers = configurl::NewDefaultProviders();
  auto d = providers->NewStreamDialer(base::Context::Background(), "disorder:0");
  ASSERT_TRUE(d);
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const bool v6 = std::string(host) == "::1";
    const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int hopOpt = v6 ? IPV6_UNICAST_HOPS : IP_TTL;
    // TCP may resend the dropped segment before the second write when this
    // thread is slow to get there; then nothing arrived out of order, so try
    // again (a few times at most).
    bool overtaken = false;
    for (int attempt = 0; attempt < 5 && !overtaken; ++attempt) {
      cap_->Clear();
      auto ln = transport::TCPListener::Listen(transport::JoinHostPort(host, "0"));
      ASSERT_TRUE(ln);
      uint16_t port = PortOf(**ln);
      auto conn = (*d)->DialStream(base::Context::Background(), transport::JoinHostPort(host, std::to_string(port)));
      ASSERT_TRUE(conn) << conn.error().Message();
      auto peer = (*ln)->Accept();
      ASSERT_TRUE(peer);
      // A hop limit of our own choosing, to see it restored.
      int fd = transport::BaseConn(conn->get())->SocketFd();
      ASSERT_GE(fd, 0);
      int mine = 77;
      ASSERT_EQ(setsockopt(fd, level, hopOpt, &mine, sizeof mine), 0);
      // The receiver drops what arrives with hop limit 1, as the first
      // router on a real path would.
      int minHops = 2;
      ASSERT_EQ(setsockopt((*peer)->SocketFd(), level, v6 ? IPV6_MINHOPCOUNT : IP_MINTTL, &minHops, sizeof minHops), 0);

      ASSERT_EQ((*conn)->Write(Text("hello")).n, 5u);
      ASSERT_EQ((*conn)->Write(Text(" world")).n, 6u);
      int now = 0;
      socklen_t len = sizeof now;
      ASSERT_EQ(getsockopt(fd, level, hopOpt, &now, &len), 0);
      EXPECT_EQ(now, 77);
      (void)(*peer)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));  // hang guard
      std::string got(11, '\0');
      ASSERT_FALSE(base::ReadFull(**peer, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size())));
      EXPECT_EQ(got, "hello world");

      auto segs = Capture::WithPayload(cap_->Take(port, true));
      ASSERT_GE(segs.size(), 2u);
      // The first write went out with hop limit 1 and was dropped; every
      // other segment, the first write's bytes sent again among them, left
      // with the restored hop limit.
      EXPECT_EQ(segs[0].hopLimit, 1);
      EXPECT_EQ(std::string(segs[0].payload.begin(), segs[0].payload.end()), "hello");
      size_t world = 0, resent = 0;
      for (size_t i = 1; i < segs.size(); ++i) {
        EXPECT_EQ(segs[i].hopLimit, 77);
        EXPECT_EQ(segs[i].v6, v6);
        if (!world && segs[i].seq == segs[0].seq + 5) world = i;
        if (!resent && segs[i].seq == segs[0].seq) resent = i;
      }
      EXPECT_GT(resent, 0u);
      // The receiving kernel got the second write before the first one's
      // bytes: out of order.
      overtaken = world > 0 && world < resent;
    }
    EXPECT_TRUE(overtaken) << "the second write never overtook the first";
  }
}

TEST_F(DisorderTLSTest, HandshakeThroughDisorderAndSplit) {
  auto providers = configurl::NewDefaultProviders();
  auto d = providers->NewStreamDialer(base::Context::Background(), "disorder:0|split:1");
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_NO_FATAL_FAILURE(ExpectHello(**d));
  if (!cap_) return;
  // The first byte of the ClientHello alone, with hop limit 1; the rest with
  // the usual one.
  auto segs = Capture::WithPayload(cap_->Take(OriginPort(), true));
  ASSERT_GE(segs.size(), 2u);
  EXPECT_EQ(segs[0].payload, std::vector<uint8_t>{0x16});
  EXPECT_EQ(segs[0].hopLimit, 1);
  for (size_t i = 1; i < segs.size(); ++i) EXPECT_EQ(segs[i].hopLimit, 64);
}

}  // namespace
}  // namespace disorder
