// DNS over HTTPS against dnsdist (HTTP/2 and HTTP/1.1, forwarding to
// dnsmasq) and unbound (HTTP/2 only).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sdk/base/task.h"
#include "sdk/dns/dns.h"
#include "sdk/dns/internal.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"

namespace dns {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string; no error is raised here.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Counts the connections dialed through it.
class CountingDialer final : public transport::StreamDialer {
 public:
  // Counts every attempt, failed ones included, before delegating to a plain TCP dialer.
  base::Result<transport::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view addr) override {
    ++dials;
    return inner_.DialStream(ctx, addr);
  }
  // Atomic because concurrent queries, each on its own task, may dial at the same time.
  std::atomic<int> dials{0};

 private:
  transport::TCPDialer inner_;
};

std::vector<std::string> Strings(const std::vector<transport::IP>& ips) {
  std::vector<std::string> out;
  for (auto& ip : ips) out.push_back(ip.String());
  return out;
}

class DoHTest : public ::testing::Test {
 protected:
  // The peers start once for the whole suite: dnsmasq first, because dnsdist is given its port to
  // forward to. Each peer is released into a raw pointer that TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    certs_ = new testutil::TempDir();
    // The peers' own CA script: its server certificate also covers *.test.
    ASSERT_TRUE(testutil::MakeCerts(certs_->path()));
    roots_ = std::make_shared<tls::CertPool>();
    // The append must report no error; the test CA is the only root these resolvers trust.
    ASSERT_FALSE(roots_->AppendCertsFromPEM(ReadFile(certs_->path() + "/ca.pem")));
    using testutil::Peer;
    dnsmasq_ = Peer::Start("dns-dnsmasq.sh", {Peer::Port()}).release();
    ASSERT_NE(dnsmasq_, nullptr);
    dnsmasqPort_ = dnsmasq_->port();
    dnsdist_ = Peer::Start("doh-dnsdist.sh", {Peer::Port(0), std::to_string(dnsmasqPort_)},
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
    delete certs_;
  }
  // An ASSERT in SetUpTestSuite only returns from that function, so each test checks again and
  // stops if a peer did not start.
  void SetUp() override {
    ASSERT_NE(dnsmasq_, nullptr);
    ASSERT_NE(dnsdist_, nullptr);
    ASSERT_NE(unbound_, nullptr);
  }

  // A resolver for https://proxy.test:PORT/dns-query at 127.0.0.1:PORT that
  // trusts the test CA; `alpn` narrows what is offered.
  static ResolverPtr Resolver(transport::StreamDialerPtr sd, int port, std::vector<std::string> alpn = {},
                              const std::string& path = "/dns-query") {
    std::vector<tls::ClientOption> opts = {
        tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>("proxy.test", roots_))};
    if (!alpn.empty()) opts.push_back(tls::WithALPN(alpn));
    std::string p = std::to_string(port);
    return newHTTPSResolverWithTLS(std::move(sd), "127.0.0.1:" + p, "https://proxy.test:" + p + path, opts);
  }

  static inline testutil::TempDir* certs_ = nullptr;
  static inline std::shared_ptr<tls::CertPool> roots_;
  static inline int dnsmasqPort_ = 0, dnsdistPort_ = 0, unboundPort_ = 0;
  static inline testutil::Peer *dnsmasq_ = nullptr, *dnsdist_ = nullptr, *unbound_ = nullptr;
};

// Cancels its context on destruction; pair is declared before ctx, so it exists when ctx is bound
// to pair.first.
struct Timeout {
  explicit Timeout(base::Duration d) : pair(base::WithTimeout(base::Context::Background(), d)), ctx(pair.first) {}
  ~Timeout() { pair.second(); }
  std::pair<base::Context, base::CancelFunc> pair;
  const base::Context& ctx;
};

TEST_F(DoHTest, DnsdistOverHTTP2AndHTTP1ReusesItsConnection) {
  // An empty list keeps the resolver's own offer of h2 and http/1.1; the second run offers only
  // http/1.1.
  for (auto alpn : {std::vector<std::string>{}, std::vector<std::string>{"http/1.1"}}) {
    SCOPED_TRACE(alpn.empty() ? "h2" : "http/1.1");
    auto dialer = std::make_shared<CountingDialer>();
    auto r = Resolver(dialer, dnsdistPort_, alpn);
    Timeout t(20s);
    auto a = resolveIP(t.ctx, *r, kTypeA, "a.test");
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(Strings(*a), std::vector<std::string>{"127.0.0.1"});
    auto aaaa = resolveIP(t.ctx, *r, kTypeAAAA, "a.test");
    ASSERT_TRUE(aaaa.has_value()) << aaaa.error().Message();
    EXPECT_EQ(Strings(*aaaa), std::vector<std::string>{"::1"});
    // Larger than any UDP reply: comes back whole.
    auto big = r->Query(t.ctx, *NewQuestion("big.test", kTypeA));
    ASSERT_TRUE(big.has_value()) << big.error().Message();
    EXPECT_EQ(big->Answers.size(), 100u);
    // The failure comes from the reply's rcode, so the HTTP exchange itself succeeded.
    auto nx = resolveIP(t.ctx, *r, kTypeA, "missing.test");
    ASSERT_FALSE(nx.has_value());
    EXPECT_EQ(nx.error().Message(), "got RCodeNameError (3)");
    // Four queries and one dial: the shared HTTP/2 connection, or the HTTP/1.1 connection returned
    // to the idle list, serves each of them.
    EXPECT_EQ(dialer->dials.load(), 1);
  }
}

TEST_F(DoHTest, UnboundOverHTTP2) {
  auto dialer = std::make_shared<CountingDialer>();
  auto r = Resolver(dialer, unboundPort_);
  Timeout t(20s);
  // Concurrent queries share the one connection.
  std::vector<std::unique_ptr<base::Task>> tasks;
  std::vector<base::Result<std::vector<transport::IP>>> results(6, base::Fail(base::New("not run")));
  // Run alone first so the shared connection exists before the concurrent queries start; otherwise
  // each of them could find none and dial its own.
  auto first = resolveIP(t.ctx, *r, kTypeA, "v4.test");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(Strings(*first), std::vector<std::string>{"127.0.0.2"});
  for (size_t i = 0; i < results.size(); ++i) {
    tasks.push_back(std::make_unique<base::Task>());
    // Each task writes only its own slot; i % 2 alternates AAAA and A, and the expected address
    // below follows the same rule.
    tasks.back()->Start([&, i] { results[i] = resolveIP(t.ctx, *r, i % 2 ? kTypeAAAA : kTypeA, "a.test"); });
  }
  // Destroying the tasks joins them, so every result is written before it is read.
  tasks.clear();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().Message();
    EXPECT_EQ(Strings(*results[i]), std::vector<std::string>{i % 2 ? "::1" : "127.0.0.1"});
  }
  EXPECT_EQ(dialer->dials.load(), 1);
}

TEST_F(DoHTest, HTTPAndTLSFailuresAreCategorised) {
  Timeout t(20s);
  Question q = *NewQuestion("a.test", kTypeA);
  // Wrong path: an HTTP error status.
  auto status = Resolver(std::make_shared<transport::TCPDialer>(), dnsdistPort_, {}, "/nothing-here")->Query(t.ctx, q);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(base::Is(status.error(), ErrReceive));
  EXPECT_EQ(status.error().Message(), "receive DNS message failed: got HTTP status 404");

  // The system roots do not know the test CA.
  std::string p = std::to_string(dnsdistPort_);
  // NewHTTPSResolver checks against the system roots, which lack the test CA; the certificate
  // error stays reachable through the chain under ErrReceive.
  auto untrusted = NewHTTPSResolver(std::make_shared<transport::TCPDialer>(), "127.0.0.1:" + p,
                                    "https://proxy.test:" + p + "/dns-query")
                       ->Query(t.ctx, q);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(base::Is(untrusted.error(), ErrReceive));
  EXPECT_NE(untrusted.error().Message().find("failed to get HTTP response: "), std::string::npos);
  EXPECT_NE(base::As<tls::CertificateError>(untrusted.error()), nullptr) << untrusted.error().Message();

  // Nobody listens: the dial failure stays visible under the HTTP failure.
  int closed = testutil::FreePort();
  auto dial = Resolver(std::make_shared<transport::TCPDialer>(), closed)->Query(t.ctx, q);
  ASSERT_FALSE(dial.has_value());
  EXPECT_TRUE(base::Is(dial.error(), ErrReceive));
  EXPECT_TRUE(base::Is(dial.error(), ErrDial));
  EXPECT_EQ(dial.error().Message().rfind("receive DNS message failed: failed to get HTTP response: dial DNS resolver "
                                         "failed: ",
                                         0),
            0u)
      << dial.error().Message();

  // A malformed URL fails every query before anything is dialed.
  auto dialer = std::make_shared<CountingDialer>();
  // An ftp URL fails the parse at construction, which surfaces as ErrBadRequest on the query with
  // no dial made.
  auto bad = newHTTPSResolverWithTLS(dialer, "127.0.0.1:1", "ftp://proxy.test/", {})->Query(t.ctx, q);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrBadRequest));
  EXPECT_EQ(dialer->dials.load(), 0);
}

// An HTTP/1.1 server of the test's own behind a TLS terminator: every
// connection gets the current reply once the request is in, then the end.
TEST_F(DoHTest, StatusIsCheckedBeforeTheBodyIsRead) {
  auto ln = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  ASSERT_EQ((*ln)->Addr()->String().rfind("127.0.0.1:", 0), 0u);
  base::Mutex mu;
  std::string reply;
  base::Task server;
  // Serves connections one at a time until Accept fails, which closing the listener at the end
  // brings about.
  ASSERT_TRUE(server.Start([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c) return;
      std::string got;
      uint8_t b[4096];
      // The head and a body of Content-Length bytes.
      for (;;) {
        // A request is complete once the bytes after the blank line reach the Content-Length
        // value, read from just past the 16-character header prefix: with the head ending at 96
        // and a length of 40, 140 bytes are needed.
        size_t end = got.find("\r\n\r\n");
        size_t cl = got.find("Content-Length: ");
        if (end != std::string::npos && cl != std::string::npos &&
            got.size() >= end + 4 + std::stoul(got.substr(cl + 16))) {
          break;
        }
        auto r = (*c)->Read(b);
        // A read error also ends the request; the reply is written regardless.
        if (r.err) break;
        got.append(reinterpret_cast<char*>(b), r.n);
      }
      std::string out;
      {
        std::lock_guard<base::Mutex> lk(mu);
        out = reply;
      }
      (void)(*c)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      (void)(*c)->Close();
    }
  }));
  auto stunnel =
      testutil::Peer::Start("tls-wrap-stunnel.sh", {testutil::Peer::Port(), (*ln)->Addr()->String().substr(10)},
                            {"CERT_DIR=" + certs_->path()});
  ASSERT_NE(stunnel, nullptr);
  int tlsPort = stunnel->port();

  struct Case {
    std::string reply;
    std::string want;
  };
  // Nine body bytes where 100 are promised give unexpected EOF; 70000 exceeds the 65535-byte body
  // limit; the 404 is reported without reading its equally short body.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut short",
       "receive DNS message failed: failed to read response: unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n",
       "receive DNS message failed: failed to read response: http1: response body longer than 65535 bytes"},
      // The status says enough: the body that would fail is never read.
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\ncut short",
       "receive DNS message failed: got HTTP status 404"},
  };
  Question q = *NewQuestion("a.test", kTypeA);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    {
      std::lock_guard<base::Mutex> lk(mu);
      reply = c.reply;
    }
    Timeout t(20s);
    // A new resolver for each case, so no connection from an earlier case is reused.
    auto r = Resolver(std::make_shared<transport::TCPDialer>(), tlsPort)->Query(t.ctx, q);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrReceive));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  (void)(*ln)->Close();
  server.Join();
}

}  // namespace
}  // namespace dns
