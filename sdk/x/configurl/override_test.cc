/*
 * Tests the "override" type through the default providers. Recording replaces both base dialers
 * with ones that note each address asked of them and then fail with "recorded". A dial that
 * reaches the base therefore shows that error and exactly one noted address, while a failed
 * rewrite shows its own error and none. Option errors are checked at build time for stream and
 * packet dialers alike. A last test runs a real TLS handshake to a local nginx peer through the
 * override.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/x/configurl/config.h"

namespace configurl {
namespace {

// Base dialers that record the addresses they are asked for.
struct Recorder {
  std::vector<std::string> streams, packets;
};

// The lambdas capture the recorder by reference, so it must outlive the returned container and
// every dialer built from it.
std::shared_ptr<ProviderContainer> Recording(Recorder& r) {
  auto c = NewDefaultProviders();
  c->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
      [&r](const base::Context&, std::string_view addr) -> base::Result<transport::StreamConnPtr> {
        r.streams.emplace_back(addr);
        return base::Fail(base::New("recorded"));
      });
  c->PacketDialers.BaseInstance = std::make_shared<transport::FuncPacketDialer>(
      [&r](const base::Context&, std::string_view addr) -> base::Result<transport::ConnPtr> {
        r.packets.emplace_back(addr);
        return base::Fail(base::New("recorded"));
      });
  return c;
}

TEST(OverrideConfigTest, RewritesEveryDial) {
  struct Case {
    std::string text;
    std::string addr;
    std::string want;  // the address dialed below; empty: nothing dialed
    std::string wantErr;
  };
  // The third case shows that the dialed text is not parsed when both parts are given. "Host"
  // shows that names ignore case, and "a+b" that '+' decodes to a blank. The last two show that a
  // missing port fails only when a part must come from the address.
  const Case cases[] = {
      {"override:host=1.2.3.4", "example.com:443", "1.2.3.4:443", "recorded"},
      {"override:port=8443", "example.com:443", "example.com:8443", "recorded"},
      {"override:host=::1&port=53", "no-port-at-all", "[::1]:53", "recorded"},
      {"override:Host=10.0.0.1", "[::1]:80", "10.0.0.1:80", "recorded"},
      {"override:host=::1", "example.com:443", "[::1]:443", "recorded"},
      {"override:host=&port=", "example.com:443", "example.com:443", "recorded"},
      {"override:host=a+b", "x:1", "a b:1", "recorded"},
      {"override:", "example.com:443", "example.com:443", "recorded"},
      {"override", "[::1]:443", "[::1]:443", "recorded"},
      {"override:", "example.com", "", "address is not valid host:port: address example.com: missing port in address"},
      {"override:port=1", "example.com", "", "address is not valid host:port: address example.com: missing port in address"},
  };
  // A fresh recorder and container for each case keep noted addresses from piling up across cases.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text + " dialing " + tc.addr);
    Recorder r;
    auto c = Recording(r);
    auto sd = c->NewStreamDialer(base::Context::Background(), tc.text);
    ASSERT_TRUE(sd) << sd.error().Message();
    auto s = (*sd)->DialStream(base::Context::Background(), tc.addr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), tc.wantErr);
    auto pd = c->NewPacketDialer(base::Context::Background(), tc.text);
    ASSERT_TRUE(pd) << pd.error().Message();
    auto p = (*pd)->DialPacket(base::Context::Background(), tc.addr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), tc.wantErr);
    // An empty want means no address reached the base, so both lists must stay empty.
    std::vector<std::string> want;
    if (!tc.want.empty()) want.push_back(tc.want);
    EXPECT_EQ(r.streams, want);
    EXPECT_EQ(r.packets, want);
  }
}

TEST(OverrideConfigTest, OptionErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"override:host=a&host=b", "host option must has one value, found 2"},
      {"override:host=a&HOST=b", "host option must has one value, found 2"},
      {"override:port=1&Port=2&port=3", "port option must has one value, found 3"},
      {"override:foo=1", "unsupported option foo"},
      {"override:Foo=1&host=x", "unsupported option Foo"},
      {"override:host=%zz", "invalid URL escape \"%zz\""},
      {"override:host=a;port=1", "invalid semicolon separator in query"},
      {"nosuch|override:host=x", "config type 'nosuch' is not registered"},
  };
  // Every text here fails while the dialer is built, before any dial; "nosuch|override" shows that
  // the left part is built first.
  auto c = NewDefaultProviders();
  for (const auto& [text, wantErr] : cases) {
    SCOPED_TRACE(text);
    auto sd = c->NewStreamDialer(base::Context::Background(), text);
    ASSERT_FALSE(sd);
    EXPECT_EQ(sd.error().Message(), wantErr);
    auto pd = c->NewPacketDialer(base::Context::Background(), text);
    ASSERT_FALSE(pd);
    EXPECT_EQ(pd.error().Message(), wantErr);
  }
  // Only the opaque text is read: options elsewhere in the URL are ignored.
  Recorder r;
  auto rc = Recording(r);
  // With an authority the opaque text is empty, so the host in the query is ignored and the dial
  // goes out unchanged.
  auto sd = rc->NewStreamDialer(base::Context::Background(), "override://h?host=1.2.3.4");
  ASSERT_TRUE(sd) << sd.error().Message();
  (void)(*sd)->DialStream(base::Context::Background(), "example.com:443");
  EXPECT_EQ(r.streams, std::vector<std::string>{"example.com:443"});
}

// A real handshake with nginx: the application asks for localhost on some
// port; the override sends the TCP connection to nginx's address, and TLS
// above it still speaks and checks the name asked for.
TEST(OverrideConfigTest, TLSHandshakeThroughOverride) {
  auto nginx = testutil::Peer::Start("nginx-origin.sh", {testutil::Peer::Port(0), testutil::Peer::Port(1)},
                                     {"BIG_SIZE=4096", "BIG_FILL=zero"});
  ASSERT_TRUE(nginx);
  // The TLS port is the second of the two ports the peer was started with.
  int port = nginx->port(1);
  std::ifstream f(nginx->dir() + "/certs/ca.pem");
  std::stringstream pem;
  pem << f.rdbuf();
  auto roots = std::make_shared<tls::CertPool>();
  ASSERT_FALSE(roots->AppendCertsFromPEM(pem.str()));
  auto providers = NewDefaultProviders();
  const std::string override = "override:host=127.0.0.1&port=" + std::to_string(port);

  auto base = providers->NewStreamDialer(base::Context::Background(), override);
  ASSERT_TRUE(base);
  // The verifier checks the certificate against the peer's own CA and against "localhost", the
  // name the application asks for.
  auto d = tls::NewStreamDialer(*base, {tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>("localhost", roots))});
  ASSERT_TRUE(d);
  auto conn = (*d)->DialStream(base::Context::Background(), "localhost:1");
  ASSERT_TRUE(conn) << conn.error().Message();
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));  // hang guard
  const std::string req = "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n";
  ASSERT_FALSE((*conn)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size())).err);
  std::string reply;
  uint8_t buf[1024];
  // Reads until the first error, keeping any bytes that came with it; under HTTP/1.0 the server
  // closes the connection after the reply.
  for (;;) {
    auto r = (*conn)->Read(buf);
    reply.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello\n")) << reply;

  // The whole text as a pipeline: the handshake reaches nginx and fails only
  // on the trust check (the "tls" type trusts the system roots).
  auto full = providers->NewStreamDialer(base::Context::Background(), override + "|tls");
  ASSERT_TRUE(full);
  auto c2 = (*full)->DialStream(base::Context::Background(), "localhost:1");
  ASSERT_FALSE(c2);
  // The failure must be a certificate error naming "localhost", which shows the handshake reached
  // nginx through the rewritten address.
  EXPECT_NE(base::As<tls::CertificateError>(c2.error()), nullptr) << c2.error().Message();
  EXPECT_NE(c2.error().Message().find("\"localhost\""), std::string::npos) << c2.error().Message();
}

}  // namespace
}  // namespace configurl
