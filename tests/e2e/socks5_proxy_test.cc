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

const char* kUser = "tessel-e2e";

class SOCKS5ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testutil::TempDir();
    ASSERT_TRUE(testutil::MakeCerts(certs_->path()));
    origin_port_ = testutil::FreePort();
    origin_tls_port_ = testutil::FreePort();
    origin_ = Peer::Start("nginx-origin.sh", {std::to_string(origin_port_), std::to_string(origin_tls_port_)},
                          {"CERT_DIR=" + certs_->path(), "BIG_SIZE=" + std::to_string(kBigSize), "BIG_FILL=random",
                           "BIG_DIR=" + certs_->path()})
                  .release();
    open_port_ = testutil::FreePort();
    open_ = Peer::Start("socks5-dante.sh", {std::to_string(open_port_)}).release();
    auth_port_ = testutil::FreePort();
    auth_ = Peer::Start("socks5-dante.sh", {std::to_string(auth_port_), std::string(kUser) + ":s3cr3t/pa ss"})
                .release();
  }
  static void TearDownTestSuite() {
    delete auth_;
    delete open_;
    delete origin_;
    delete certs_;
  }

  static std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }
  // The password percent-encoded for the URL's user information.
  static std::string AuthKey(const std::string& password = "s3cr3t%2Fpa%20ss") {
    return "socks5://" + std::string(kUser) + ":" + password + "@" + Local(auth_port_);
  }

  std::vector<std::string> Curl(const Proxy& p, const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--cacert", certs_->path() + "/ca.pem",
                                     "-x", p.Url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return argv;
  }
  std::string HttpsHello() const { return "https://127.0.0.1:" + std::to_string(origin_tls_port_) + "/hello.txt"; }
  std::string HttpHello() const { return "http://127.0.0.1:" + std::to_string(origin_port_) + "/hello.txt"; }

#if defined(__SANITIZE_ADDRESS__)
  static constexpr long kBigSize = 16 << 20;
#else
  static constexpr long kBigSize = 64 << 20;
#endif
  static int origin_port_, origin_tls_port_, open_port_, auth_port_;
  static testutil::TempDir* certs_;
  static Peer *origin_, *open_, *auth_;
};

int SOCKS5ProxyTest::origin_port_, SOCKS5ProxyTest::origin_tls_port_, SOCKS5ProxyTest::open_port_,
    SOCKS5ProxyTest::auth_port_;
testutil::TempDir* SOCKS5ProxyTest::certs_;
Peer *SOCKS5ProxyTest::origin_, *SOCKS5ProxyTest::open_, *SOCKS5ProxyTest::auth_;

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
    auto tunnel = testutil::Run(Curl(proxy, HttpsHello()));
    EXPECT_EQ(tunnel.status, 0) << tunnel.err;
    EXPECT_EQ(tunnel.out, "hello\n");
    auto forwarded = testutil::Run(Curl(proxy, HttpHello()));
    EXPECT_EQ(forwarded.status, 0) << forwarded.err;
    EXPECT_EQ(forwarded.out, "hello\n");
  }
}

TEST_F(SOCKS5ProxyTest, ThroughSOCKS5ToAShadowsocksServer) {
  int ssPort = testutil::FreePort();
  auto ss = Peer::Start("ss-server.sh", {std::to_string(ssPort), "chacha20-ietf-poly1305", "e2e-pass"});
  ASSERT_NE(ss, nullptr);
  Proxy proxy(AuthKey() + "|ss://chacha20-ietf-poly1305:e2e-pass@" + Local(ssPort));
  auto r = testutil::Run(Curl(proxy, HttpsHello()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
}

TEST_F(SOCKS5ProxyTest, WrongPasswordFailsTheRequestNotTheProxy) {
  Proxy proxy(AuthKey("wrong"));
  auto r = testutil::Run(Curl(proxy, HttpsHello()));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  auto forwarded = testutil::Run(Curl(proxy, HttpHello(), {"-o", "/dev/null", "-w", "%{http_code}"}));
  // The proxy answers for the failed dial and keeps serving.
  EXPECT_EQ(forwarded.out.substr(0, 1), "5") << forwarded.out << forwarded.err;
}

TEST_F(SOCKS5ProxyTest, LargeDownloadArrivesByteForByte) {
  Proxy proxy(AuthKey());
  testutil::TempDir out;
  std::string file = out.path() + "/big.bin";
  auto r = testutil::Run(Curl(proxy, "https://127.0.0.1:" + std::to_string(origin_tls_port_) + "/big.bin",
                              {"--max-time", "300", "-o", file}),
                         "", 400s);
  ASSERT_EQ(r.status, 0) << r.err;
  auto want = testutil::Run({"sha256sum", certs_->path() + "/peers-big-" + std::to_string(kBigSize) + "-random.bin"});
  auto got = testutil::Run({"sha256sum", file});
  EXPECT_EQ(got.out.substr(0, 64), want.out.substr(0, 64));
}

}  // namespace
