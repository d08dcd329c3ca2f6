// halvik-proxy with SOCKS5 access keys, end to end: curl -> halvik-proxy ->
// Dante (-> ss-server) -> nginx, all real processes on loopback.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "sdk/internal/testutil/testutil.h"
#include "tests/e2e/proxy.h"

namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::Peer;

using e2e::Proxy;

// The user name the authenticating Dante server is started with; AuthKey builds its keys from it.
const char* kUser = "tessel-e2e";

class SOCKS5ProxyTest : public ::testing::Test {
 protected:
  // Two Dante servers shared by the whole suite: one open, one that wants kUser with the password
  // "s3cr3t/pa ss". A failed start leaves its pointer null, which SetUp turns into a failure of
  // every test.
  static void SetUpTestSuite() {
    origin_ = new e2e::Origin(kBigSize);
    open_ = Peer::Start("socks5-dante.sh", {Peer::Port()}).release();
    auth_ = Peer::Start("socks5-dante.sh", {Peer::Port(), std::string(kUser) + ":s3cr3t/pa ss"}).release();
    if (open_) open_port_ = open_->port();
    if (auth_) auth_port_ = auth_->port();
  }
  static void TearDownTestSuite() {
    delete auth_;
    delete open_;
    delete origin_;
    origin_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(origin_->ok() && open_ && auth_); }

  static std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }
  // The password percent-encoded for the URL's user information.
  static std::string AuthKey(const std::string& password = "s3cr3t%2Fpa%20ss") {
    return "socks5://" + std::string(kUser) + ":" + password + "@" + Local(auth_port_);
  }

#if defined(__SANITIZE_ADDRESS__)
  // 16 MiB (16 << 20 = 16777216 bytes) under AddressSanitizer, 64 MiB otherwise.
  static constexpr long kBigSize = 16 << 20;
#else
  static constexpr long kBigSize = 64 << 20;
#endif
  static inline e2e::Origin* origin_ = nullptr;
  static inline int open_port_ = 0, auth_port_ = 0;
  static inline Peer *open_ = nullptr, *auth_ = nullptr;
};

// Each key is tried with HTTPS, which goes through a CONNECT tunnel, and with plain HTTP, which is
// forwarded by absolute URL.
TEST_F(SOCKS5ProxyTest, CurlThroughSOCKS5Keys) {
  const std::string keys[] = {
      "socks5://" + Local(open_port_),
      AuthKey(),
      // One SOCKS5 server reached through the other.
      "socks5://" + Local(open_port_) + "|" + AuthKey(),
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    Proxy proxy(key);
    origin_->ExpectHello(proxy, origin_->HttpsURL());
    origin_->ExpectHello(proxy, origin_->HttpURL());
  }
}

TEST_F(SOCKS5ProxyTest, ThroughSOCKS5ToAShadowsocksServer) {
  // A Shadowsocks server for this test alone, stopped when ss goes out of scope; the proxy reaches
  // it only through the authenticating SOCKS5 server.
  auto ss = Peer::Start("ss-server.sh", {Peer::Port(), "chacha20-ietf-poly1305", "e2e-pass"});
  ASSERT_NE(ss, nullptr);
  int ssPort = ss->port();
  Proxy proxy(AuthKey() + "|ss://chacha20-ietf-poly1305:e2e-pass@" + Local(ssPort));
  origin_->ExpectHello(proxy, origin_->HttpsURL());
}

TEST_F(SOCKS5ProxyTest, WrongPasswordFailsTheRequestNotTheProxy) {
  Proxy proxy(AuthKey("wrong"));
  // With the wrong password, the HTTPS request fails and prints nothing.
  auto r = testutil::Run(origin_->Curl(proxy, origin_->HttpsURL()));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  // -w %{http_code} makes curl print only the status code, while the body goes to /dev/null.
  auto forwarded = testutil::Run(origin_->Curl(proxy, origin_->HttpURL(), {"-o", "/dev/null", "-w", "%{http_code}"}));
  // The proxy answers for the failed dial and keeps serving.
  EXPECT_EQ(forwarded.out.substr(0, 1), "5") << forwarded.out << forwarded.err;
}

TEST_F(SOCKS5ProxyTest, LargeDownloadArrivesByteForByte) {
  Proxy proxy(AuthKey());
  origin_->ExpectBigDownload(proxy);
}

}  // namespace
