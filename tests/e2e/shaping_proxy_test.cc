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

std::string B64Url(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += tbl[(v >> (6 * k)) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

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
    origin_tls_port_ = testutil::FreePort();
    certs_ = new testutil::TempDir();
    ASSERT_TRUE(testutil::MakeCerts(certs_->path()));
    origin_ = Peer::Start("nginx-origin.sh", {std::to_string(testutil::FreePort()), std::to_string(origin_tls_port_)},
                          {"CERT_DIR=" + certs_->path(), "BIG_SIZE=4096", "BIG_FILL=zero"})
                  .release();
    ss_port_ = testutil::FreePort();
    ss_ = Peer::Start("ss-server.sh", {std::to_string(ss_port_), "chacha20-ietf-poly1305", "shaped"}).release();
  }
  static void TearDownTestSuite() {
    delete ss_;
    delete origin_;
    delete certs_;
  }
  void SetUp() override { ASSERT_TRUE(origin_ && ss_); }

  static std::string Key() {
    return "ss://" + B64Url("chacha20-ietf-poly1305:shaped") + "@127.0.0.1:" + std::to_string(ss_port_);
  }
  testutil::CommandResult Curl(const Proxy& p) {
    return testutil::Run({"curl", "-sS", "--max-time", "30", "--cacert", certs_->path() + "/ca.pem", "-x", p.Url(),
                          "https://127.0.0.1:" + std::to_string(origin_tls_port_) + "/hello.txt"});
  }

  static inline int origin_tls_port_ = 0, ss_port_ = 0;
  static inline testutil::TempDir* certs_ = nullptr;
  static inline Peer* origin_ = nullptr;
  static inline Peer* ss_ = nullptr;
};

// tlsfrag below the Shadowsocks client: it sees the encrypted stream, which
// does not start with a handshake record, and passes it unchanged.
TEST_F(ShapingProxyTest, TLSFragBelowShadowsocks) {
  Proxy proxy("tlsfrag:1|" + Key());
  auto r = Curl(proxy);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
}

// Other shapes below the Shadowsocks client carry the tunnel as well.
TEST_F(ShapingProxyTest, SplitAndDisorderBelowShadowsocks) {
  for (const std::string pipeline : {"split:2,3*5|", "disorder:0|split:1|", "override:host=127.0.0.1|"}) {
    SCOPED_TRACE(pipeline);
    Proxy proxy(pipeline + Key());
    auto r = Curl(proxy);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
  }
}

// tlsfrag above it cuts curl's own ClientHello inside the tunnel: nginx
// receives it as two records, the first of one byte, and still answers.
TEST_F(ShapingProxyTest, TLSFragInsideTheTunnelReachesTheOrigin) {
  std::string err;
  auto cap = Capture::Open(&err);
  if (!cap) GTEST_SKIP() << err;
  Proxy proxy(Key() + "|tlsfrag:1");
  auto r = Curl(proxy);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  std::vector<uint8_t> toOrigin;
  for (const auto& s : cap->Take(static_cast<uint16_t>(origin_tls_port_), true)) {
    toOrigin.insert(toOrigin.end(), s.payload.begin(), s.payload.end());
  }
  auto recs = Records(toOrigin);
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0], (std::pair<int, size_t>{0x16, 1}));
  EXPECT_EQ(recs[1].first, 0x16);
  EXPECT_GT(recs[1].second, 100u);
}

}  // namespace
