/*
 * Checks the "tls" type in two ways. A table of texts is checked against exact errors and the type
 * of dialer built. Dials to a local openssl s_server then show the SNI sent, read from the
 * server's output, and the name verified, quoted in the certificate error. Every dial is expected
 * to fail verification, and that failure is what reveals the checked name.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/x/configurl/config.h"

namespace configurl {
namespace {

TEST(TLSConfigTest, Options) {
  struct Case {
    const char* text;
    std::string wantErr;  // empty: builds
  };
  // Bare "tls" and "tls:" build with no options, and a URL-escape error from option parsing comes
  // back unchanged.
  const Case cases[] = {
      {"tls", ""},
      {"tls:", ""},
      {"tls:sni=", ""},
      {"tls:SNI=a.test&CertName=b.test", ""},
      {"tls:sni=a&sni=b", "sni option must has one value, found 2"},
      {"tls:sni=a&Sni=b", "sni option must has one value, found 2"},
      {"tls:certname=a&CERTNAME=b", "certName option must has one value, found 2"},
      {"tls:alpn=h2", "unsupported option alpn"},
      {"tls:Foo=1", "unsupported option Foo"},
      {"tls:sni=%zz", "invalid URL escape \"%zz\""},
      // The parts to the left are built first; their errors pass unchanged.
      {"nosuch|tls:alpn=h2", "config type 'nosuch' is not registered"},
  };
  auto providers = NewDefaultProviders();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto d = providers->NewStreamDialer(base::Context::Background(), tc.text);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(d) << d.error().Message();
      // The cast confirms that a tls::StreamDialer came back, not the base below it.
      EXPECT_NE(std::dynamic_pointer_cast<tls::StreamDialer>(*d), nullptr);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), tc.wantErr);
    }
  }
}

// openssl s_server prints the server name each handshake carried, so it
// shows what `sni` sends; the names checked show in the verification error
// (the type verifies with the system roots, which do not know the test CA).
TEST(TLSConfigTest, SNIAndCertNameAgainstServer) {
  testutil::TempDir certs;
  ASSERT_TRUE(testutil::MakeCerts(certs.path()));
  struct Case {
    const char* text;
    std::string host;
    std::string wantSNI;  // empty: none sent
    std::string wantCertName;
  };
  // By default the SNI is the dialed host. An IP literal sends none but is still the verified
  // name. "sni=" suppresses SNI, and certname changes only the verified name.
  const Case cases[] = {
      {"tls", "localhost", "localhost", "localhost"},
      {"tls", "127.0.0.1", "", "127.0.0.1"},
      {"tls:SNI=proxy.test", "localhost", "proxy.test", "localhost"},
      {"tls:sni=proxy.test&certname=other.test", "localhost", "proxy.test", "other.test"},
      {"tls:sni=", "localhost", "", "localhost"},
  };
  auto providers = NewDefaultProviders();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text + std::string(" to ") + tc.host);
    // A new port and a new server are used for each case, because "-naccept 1" makes the server
    // exit after one connection.
    int port = testutil::FreePort();
    const std::string& dir = certs.path();
    // stdbuf line-buffers the output so "ACCEPT" can be read at once. The -servername/-cert2 pair,
    // with a name never sent, makes s_server log any received hostname while serving the same
    // certificate.
    auto server = testutil::Child::Start(
        {"stdbuf", "-oL", "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
         dir + "/server.pem", "-key", dir + "/server.key", "-servername", "unused.invalid", "-cert2",
         dir + "/server.pem", "-key2", dir + "/server.key", "-naccept", "1", "-www"});
    ASSERT_TRUE(server);
    // Waiting for "ACCEPT" keeps the dial from racing the server's listen.
    for (;;) {
      auto line = server->ReadLine();
      ASSERT_TRUE(line) << server->Stderr();
      if (*line == "ACCEPT") break;
    }
    auto d = providers->NewStreamDialer(base::Context::Background(), tc.text);
    ASSERT_TRUE(d) << d.error().Message();
    auto c = (*d)->DialStream(base::Context::Background(), transport::JoinHostPort(tc.host, std::to_string(port)));
    ASSERT_FALSE(c);
    // The error must be a CertificateError, whose message quotes the name that was checked.
    ASSERT_NE(base::As<tls::CertificateError>(c.error()), nullptr) << c.error().Message();
    EXPECT_NE(c.error().Message().find("\"" + tc.wantCertName + "\""), std::string::npos) << c.error().Message();

    // Exit status 0 shows the server accepted its one connection and finished; only then is all
    // its output read.
    EXPECT_EQ(server->Wait(), 0);
    std::string out = server->Stdout();
    std::string seen = "Hostname in TLS extension: \"" + tc.wantSNI + "\"";
    // An absent hostname line means the handshake carried no SNI.
    if (tc.wantSNI.empty()) {
      EXPECT_EQ(out.find("Hostname in TLS extension"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(seen), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace configurl
