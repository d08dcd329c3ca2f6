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
    certs_ = new testutil::TempDir();
    ASSERT_TRUE(testutil::MakeCerts(certs_->path()));
    std::vector<std::string> env = {"CERT_DIR=" + certs_->path()};
    origin_ = testutil::FreePort();
    originTLS_ = testutil::FreePort();
    squid_ = testutil::FreePort();
    squidTLS_ = testutil::FreePort();
    ng_ = testutil::FreePort();
    ngPlain_ = testutil::FreePort();
    peers_ = new std::vector<std::unique_ptr<Peer>>();
    peers_->push_back(Peer::Start("nginx-origin.sh", {std::to_string(origin_), std::to_string(originTLS_)},
                                  {"CERT_DIR=" + certs_->path(), "BIG_SIZE=33554432", "BIG_FILL=random",
                                   "BIG_DIR=" + certs_->path()}));
    peers_->push_back(Peer::Start("http-proxy-squid.sh", {std::to_string(squid_), std::to_string(squidTLS_), "u:p w"}, env));
    peers_->push_back(Peer::Start("h2-proxy-nghttpx.sh", {std::to_string(ng_), std::to_string(ngPlain_)}, env));
    for (auto& p : *peers_) ASSERT_TRUE(p);
  }
  static void TearDownTestSuite() {
    delete peers_;
    delete certs_;
  }

  // Runs halvik-proxy with `key` (trusting the test CA as the system store)
  // and fetches `url` through it with curl; returns curl's output.
  std::string Fetch(const std::string& key, const std::string& url) {
    e2e::Proxy proxy(key, {"SSL_CERT_FILE=" + certs_->path() + "/ca.pem"});
    if (!proxy.port()) return "";
    auto r = testutil::Run({"curl", "-sS", "--max-time", "60", "--cacert", certs_->path() + "/ca.pem", "-x",
                            proxy.Url(), url});
    EXPECT_EQ(r.status, 0) << r.err << proxy.child().Stderr();
    return r.out;
  }

  static inline testutil::TempDir* certs_ = nullptr;
  static inline std::vector<std::unique_ptr<Peer>>* peers_ = nullptr;
  static inline int origin_, originTLS_, squid_, squidTLS_, ng_, ngPlain_;
};

TEST_F(ConnectProxyTest, EveryProxyTypeCarriesCurl) {
  std::string big = testutil::Run({"sh", "-c", "cat " + certs_->path() + "/peers-big-33554432-random.bin"}).out;
  ASSERT_EQ(big.size(), 33554432u);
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
    EXPECT_EQ(Fetch(key, "http://127.0.0.1:" + std::to_string(origin_) + "/hello.txt"), "hello\n");
    std::string got = Fetch(key, "https://127.0.0.1:" + std::to_string(originTLS_) + "/big.bin");
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
  }
}

}  // namespace
