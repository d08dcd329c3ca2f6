// halvik-proxy over HTTP CONNECT proxies, end to end: curl -> halvik-proxy
// -> squid (HTTP/1.1, plain and TLS) or nghttpx (HTTP/2, TLS and cleartext)
// -> nginx, all real processes on loopback.
#include <signal.h>

#include <gtest/gtest.h>

#include "sdk/internal/testutil/testutil.h"
#include "tests/e2e/proxy.h"

namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::Peer;

class ConnectProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = new e2e::Origin(kBigSize);
    std::vector<std::string> env = {"CERT_DIR=" + origin_->CertDir()};
    peers_ = new std::vector<std::unique_ptr<Peer>>();
    peers_->push_back(Peer::Start("http-proxy-squid.sh", {Peer::Port(0), Peer::Port(1), "u:p w"}, env));
    peers_->push_back(Peer::Start("h2-proxy-nghttpx.sh", {Peer::Port(0), Peer::Port(1)}, env));
    for (auto& p : *peers_) ASSERT_TRUE(p);
    squid_ = (*peers_)[0]->port(0);
    squidTLS_ = (*peers_)[0]->port(1);
    ng_ = (*peers_)[1]->port(0);
    ngPlain_ = (*peers_)[1]->port(1);
  }
  static void TearDownTestSuite() {
    delete peers_;
    delete origin_;
    peers_ = nullptr;
    origin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(origin_->ok());
    for (auto& p : *peers_) ASSERT_TRUE(p);
  }

  // Runs halvik-proxy with `key` (trusting the test CA as the system store)
  // and fetches `url` through it with curl; returns curl's output.
  std::string Fetch(const std::string& key, const std::string& url) {
    e2e::Proxy proxy(key, {"SSL_CERT_FILE=" + origin_->CA()});
    if (!proxy.port()) return "";
    auto r = testutil::Run(origin_->Curl(proxy, url, {"--max-time", "60"}));
    EXPECT_EQ(r.status, 0) << r.err << proxy.child().Stderr();
    return r.out;
  }

  static constexpr long kBigSize = 32 << 20;
  static inline e2e::Origin* origin_ = nullptr;
  static inline std::vector<std::unique_ptr<Peer>>* peers_ = nullptr;
  static inline int squid_, squidTLS_, ng_, ngPlain_;
};

TEST_F(ConnectProxyTest, EveryProxyTypeCarriesCurl) {
  std::string big = testutil::Run({"cat", origin_->BigFile()}).out;
  ASSERT_EQ(big.size(), size_t{kBigSize});
  const std::string keys[] = {
      "httpconnect://u:p%20w@127.0.0.1:" + std::to_string(squid_) + "?plain=true",
      "httpconnect://u:p%20w@localhost:" + std::to_string(squidTLS_),
      "h2connect://127.0.0.1:" + std::to_string(ng_),
      "h2connect://127.0.0.1:" + std::to_string(ngPlain_) + "?plain=true",
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // Plain HTTP (forwarded by halvik-proxy through a tunnel) and HTTPS
    // (a CONNECT tunnel end to end).
    EXPECT_EQ(Fetch(key, origin_->HttpURL()), "hello\n");
    std::string got = Fetch(key, origin_->HttpsURL("/big.bin"));
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
  }
}

}  // namespace
