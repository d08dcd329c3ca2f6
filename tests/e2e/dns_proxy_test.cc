// halvik-proxy whose pipeline resolves names through its own DNS server:
// curl -> halvik-proxy (do53 or doh) -> nginx, with names of the zone
// "test." served by dnsmasq (directly, or behind dnsdist and unbound for
// DNS over HTTPS). No name reaches the system resolver: curl hands the
// names to the proxy, and the proxy asks only the configured server.
#include <signal.h>

#include <gtest/gtest.h>

#include "sdk/internal/testutil/testutil.h"
#include "tests/e2e/proxy.h"

namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::Peer;

using DNSProxy = e2e::Proxy;

class DNSProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testutil::TempDir();
    // The peers' CA script: the server certificate also covers proxy.test.
    ASSERT_TRUE(testutil::MakeCerts(certs_->path()));
    origin_ = Peer::Start("nginx-origin.sh", {Peer::Port()}).release();
    ASSERT_NE(origin_, nullptr);
    originPort_ = origin_->port();
    dnsmasq_ = Peer::Start("dns-dnsmasq.sh", {Peer::Port()}).release();
    ASSERT_NE(dnsmasq_, nullptr);
    dnsPort_ = dnsmasq_->port();
    dnsdist_ = Peer::Start("doh-dnsdist.sh", {Peer::Port(0), std::to_string(dnsPort_)},
                           {"CERT_DIR=" + certs_->path(), "PLAIN_PORT=" + Peer::Port(1)})
                   .release();
    ASSERT_NE(dnsdist_, nullptr);
    dnsdistPort_ = dnsdist_->port();
    unbound_ = Peer::Start("doh-unbound.sh", {Peer::Port(0), Peer::Port(1)}, {"CERT_DIR=" + certs_->path()}).release();
    ASSERT_NE(unbound_, nullptr);
    unboundPort_ = unbound_->port();
  }
  static void TearDownTestSuite() {
    delete unbound_;
    delete dnsdist_;
    delete dnsmasq_;
    delete origin_;
    delete certs_;
  }
  void SetUp() override {
    ASSERT_NE(origin_, nullptr);
    ASSERT_NE(dnsmasq_, nullptr);
    ASSERT_NE(dnsdist_, nullptr);
    ASSERT_NE(unbound_, nullptr);
  }

  // The proxy trusts the test CA the way any OpenSSL program can be told
  // to: through OpenSSL's own SSL_CERT_FILE.
  std::vector<std::string> TrustTestCA() const { return {"SSL_CERT_FILE=" + certs_->path() + "/ca.pem"}; }

  // curl through the proxy, as a forwarded request or (tunnel) a CONNECT.
  static testutil::CommandResult Curl(const DNSProxy& p, const std::string& host, bool tunnel) {
    return e2e::CurlByName(p, host, originPort_, tunnel);
  }
  // Both ways through the proxy, the name resolved by it.
  static void ExpectServes(const DNSProxy& p, const std::string& host) {
    for (bool tunnel : {false, true}) {
      auto r = Curl(p, host, tunnel);
      EXPECT_EQ(r.status, 0) << r.err << p.child().Stderr();
      EXPECT_EQ(r.out, "hello\n");
    }
  }

  static inline testutil::TempDir* certs_ = nullptr;
  static inline int originPort_ = 0, dnsPort_ = 0, dnsdistPort_ = 0, unboundPort_ = 0;
  static inline Peer *origin_ = nullptr, *dnsmasq_ = nullptr, *dnsdist_ = nullptr, *unbound_ = nullptr;
};

TEST_F(DNSProxyTest, Do53ResolvesZoneNames) {
  DNSProxy proxy("do53:address=127.0.0.1:" + std::to_string(dnsPort_));
  // a.test is ::1 and 127.0.0.1; nginx listens on 127.0.0.1 only, so the
  // IPv6 attempt is refused and IPv4 wins.
  ExpectServes(proxy, "a.test");
  auto alias = Curl(proxy, "chain.test", true);
  EXPECT_EQ(alias.out, "hello\n") << alias.err;
  EXPECT_NE(dnsmasq_->ReadFile("queries.log").find("query[AAAA] a.test"), std::string::npos);
  // A name the zone does not have: the tunnel is refused.
  auto missing = Curl(proxy, "missing.test", true);
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.out, "");
}

TEST_F(DNSProxyTest, DohResolvesOverHTTP2AndHTTP1Servers) {
  for (int port : {dnsdistPort_, unboundPort_}) {
    SCOPED_TRACE(port == dnsdistPort_ ? "dnsdist" : "unbound");
    DNSProxy proxy("doh:name=proxy.test&address=127.0.0.1:" + std::to_string(port), TrustTestCA());
    ExpectServes(proxy, "a.test");
  }
  // Shaping parts to the left carry the DNS traffic too.
  DNSProxy shaped("split:2|doh:name=proxy.test&address=127.0.0.1:" + std::to_string(dnsdistPort_), TrustTestCA());
  auto r = Curl(shaped, "a.test", true);
  EXPECT_EQ(r.out, "hello\n") << r.err << shaped.child().Stderr();
}

TEST_F(DNSProxyTest, DohRefusesAnUntrustedServer) {
  // Without the test CA the server's certificate does not verify: nothing
  // is resolved, nothing connects.
  DNSProxy proxy("doh:name=proxy.test&address=127.0.0.1:" + std::to_string(dnsdistPort_));
  auto r = Curl(proxy, "a.test", true);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
