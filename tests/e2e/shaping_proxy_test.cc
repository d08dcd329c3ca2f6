// halvik-proxy with traffic-shaping pipelines, end to end: curl ->
// halvik-proxy -> ss-server -> nginx, all real processes on loopback in the
// test's own network namespace, where the bytes that reach nginx are
// captured.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/internal/testutil/testutil.h"
#include "tests/e2e/proxy.h"
#include "sdk/internal/wirecap/wirecap.h"

namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::Peer;
using wirecap::Capture;

using e2e::Proxy;

// The TLS records in a byte stream: (content type, payload length) each.
std::vector<std::pair<int, size_t>> Records(const std::vector<uint8_t>& s) {
  std::vector<std::pair<int, size_t>> out;
  for (size_t off = 0; off + 5 <= s.size();) {
    size_t len = s[off + 3] << 8 | s[off + 4];
    out.emplace_back(s[off], len);
    off += 5 + len;
  }
  return out;
}

class ShapingProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = new e2e::Origin();
    ss_ = Peer::Start("ss-server.sh", {Peer::Port(), "chacha20-ietf-poly1305", "shaped"}).release();
    if (ss_) ss_port_ = ss_->port();
  }
  static void TearDownTestSuite() {
    delete ss_;
    delete origin_;
    ss_ = nullptr;
    origin_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(origin_->ok() && ss_); }

  static std::string Key() {
    return "ss://" + e2e::Base64URL("chacha20-ietf-poly1305:shaped") + "@127.0.0.1:" + std::to_string(ss_port_);
  }

  static inline int ss_port_ = 0;
  static inline e2e::Origin* origin_ = nullptr;
  static inline Peer* ss_ = nullptr;
};

// tlsfrag below the Shadowsocks client: it sees the encrypted stream, which
// does not start with a handshake record, and passes it unchanged.
TEST_F(ShapingProxyTest, TLSFragBelowShadowsocks) {
  Proxy proxy("tlsfrag:1|" + Key());
  origin_->ExpectHello(proxy, origin_->HttpsURL());
}

// Other shapes below the Shadowsocks client carry the tunnel as well.
TEST_F(ShapingProxyTest, SplitAndDisorderBelowShadowsocks) {
  for (const std::string pipeline : {"split:2,3*5|", "disorder:0|split:1|", "override:host=127.0.0.1|"}) {
    SCOPED_TRACE(pipeline);
    Proxy proxy(pipeline + Key());
    origin_->ExpectHello(proxy, origin_->HttpsURL());
  }
}

// tlsfrag above it cuts curl's own ClientHello inside the tunnel: nginx
// receives it as two records, the first of one byte, and still answers.
TEST_F(ShapingProxyTest, TLSFragInsideTheTunnelReachesTheOrigin) {
  std::string err;
  auto cap = Capture::Open(&err);
  if (!cap) GTEST_SKIP() << err;
  Proxy proxy(Key() + "|tlsfrag:1");
  origin_->ExpectHello(proxy, origin_->HttpsURL());
  std::vector<uint8_t> toOrigin;
  for (const auto& s : cap->Take(static_cast<uint16_t>(origin_->tlsPort()), true)) {
    toOrigin.insert(toOrigin.end(), s.payload.begin(), s.payload.end());
  }
  auto recs = Records(toOrigin);
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0], (std::pair<int, size_t>{0x16, 1}));
  EXPECT_EQ(recs[1].first, 0x16);
  EXPECT_GT(recs[1].second, 100u);
}

}  // namespace
