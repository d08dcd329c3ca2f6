/*
 * Checks that the three CONNECT types accept or reject option texts with exact messages. Record
 * captures the first bytes each type sends to a loopback proxy, which shows how user info, auth,
 * plain and TLS options take effect. Record replaces ADDR in the text with the listener's address,
 * builds the dialer, dials once and returns everything the server read.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/base/task.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/httpconnect/httpconnect.h"

namespace configurl {
namespace {

TEST(HTTPConnectConfigTest, Options) {
  struct Case {
    std::string text;
    std::string wantErr;  // empty: builds
  };
  // An empty wantErr means the text must build a ConnectClient. The h3connect cases build without
  // any network traffic, and plain=yes is accepted even though it has no effect.
  const Case cases[] = {
      {"httpconnect://proxy:443", ""},
      {"h2connect://proxy:443?plain=true", ""},
      {"h2connect://proxy:443?plain=yes", ""},
      {"httpconnect://u:p@proxy:443?SNI=a&certname=b&auth=x&Plain=true", ""},
      {"h3connect://127.0.0.1:443?sni=a", ""},
      // The parts to the left of h3connect are neither built nor examined.
      {"nosuch:1|h3connect://[::1]:443", ""},
      {"httpconnect://proxy", "failed to parse proxy address proxy: address proxy: missing port in address"},
      {"httpconnect://proxy:443?sni=a&sni=b", "sni option must have one value, found 2"},
      {"h2connect://proxy:443?certname=a&CertName=b", "certname option must have one value, found 2"},
      {"httpconnect://proxy:443?plain=true&plain=false", "plain option must have one value, found 2"},
      {"httpconnect://proxy:443?auth=a&auth=b", "auth option must have one value, found 2"},
      {"httpconnect://proxy:443?alpn=h2", "unsupported option alpn"},
      {"h3connect://proxy:443?Foo=1", "unsupported option Foo"},
      {"httpconnect://proxy:443?sni=%zz", "invalid URL escape \"%zz\""},
      {"nosuch:1|httpconnect://proxy:443", "config type 'nosuch' is not registered"},
  };
  auto providers = NewDefaultProviders();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto d = providers->NewStreamDialer(base::Context::Background(), tc.text);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_NE(std::dynamic_pointer_cast<httpconnect::ConnectClient>(*d), nullptr);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), tc.wantErr);
    }
  }
}

// Records the first bytes a client sends to a proxy: a CONNECT head, the
// HTTP/2 preface, or a TLS ClientHello (whose server name is in clear).
// Each connection is served on a task of its own and closed after its first
// bytes, so that the client's dial fails at once.
std::string Record(const std::string& textWithAddr) {
  // The listener's port is only known after Listen, so the text carries the placeholder ADDR, and
  // its first occurrence is replaced.
  auto l = transport::TCPListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  std::string text = textWithAddr;
  text.replace(text.find("ADDR"), 4, (*l)->Addr()->String());
  base::Mutex mu;
  std::string got;
  // Each per-connection task is kept until after server.Join(). got is appended under mu because
  // the connection tasks run concurrently.
  std::vector<std::unique_ptr<base::Task>> conns;
  base::Task server;
  server.Start([&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      std::shared_ptr<transport::StreamConn> conn = std::move(*c);
      conns.push_back(std::make_unique<base::Task>());
      conns.back()->Start([&, conn] {
        std::string mine;
        char buf[4096];
        // Stops once at least 24 bytes are in (the length of the HTTP/2 preface checked below),
        // once a blank line ends an HTTP head, or on a read error.
        while (mine.size() < 24 && mine.find("\r\n\r\n") == std::string::npos) {
          auto r = conn->Read(base::Bytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
          mine.append(buf, r.n);
          if (r.err) break;
          // 0x16 opens a TLS handshake record, and bytes 3 and 4 hold its length, so a whole
          // record is 5 plus that many bytes.
          if (!mine.empty() && mine[0] == 0x16 && mine.size() >= 5 &&
              mine.size() >= 5 + ((size_t(uint8_t(mine[3])) << 8) | uint8_t(mine[4]))) {
            break;  // a whole TLS record
          }
        }
        (void)conn->Close();
        base::Lock lk(mu);
        got += mine;
      });
    }
  });
  auto d = NewDefaultProviders()->NewStreamDialer(base::Context::Background(), text);
  EXPECT_TRUE(d) << d.error().Message();
  if (d) {
    // The proxy closes after the first bytes, so the dial must fail. Only what the client sent
    // before that matters.
    EXPECT_FALSE((*d)->DialStream(base::Context::Background(), "1.2.3.4:443"));
  }
  (void)(*l)->Close();
  server.Join();
  // Cleared after the server task has ended, so no more connection tasks can be added.
  conns.clear();
  return got;
}

TEST(HTTPConnectConfigTest, WhatReachesTheProxy) {
  const std::string a = "ADDR";
  // The Basic value is the Base64 of the user info joined by a colon.
  std::string h = Record("httpconnect://user:pw@" + a + "?plain=true");
  EXPECT_EQ(h.rfind("CONNECT 1.2.3.4:443 HTTP/1.1\r\n", 0), 0u) << h;
  EXPECT_NE(h.find("\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << h;

  h = Record("httpconnect://user@" + a + "?plain=true");
  EXPECT_NE(h.find("\r\nProxy-Authorization: Basic dXNlcjo=\r\n"), std::string::npos) << h;

  // auth wins over user information.
  h = Record("httpconnect://user:pw@" + a + "?plain=true&auth=Bearer+tok");
  EXPECT_NE(h.find("\r\nProxy-Authorization: Bearer tok\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("Basic"), std::string::npos) << h;

  // Plain h2connect opens with the HTTP/2 preface, not with a CONNECT head.
  h = Record("h2connect://" + a + "?plain=true");
  EXPECT_EQ(h.rfind("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0), 0u) << h;

  // Any other value of plain is ignored: TLS.
  h = Record("h2connect://" + a + "?plain=yes");
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0], 0x16);
  // The h2 protocol name appears in the ClientHello.
  EXPECT_NE(h.find("h2"), std::string::npos);

  // TLS options clear plain=true again.
  h = Record("httpconnect://" + a + "?plain=true&sni=named.example.test");
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0], 0x16);
  EXPECT_NE(h.find("named.example.test"), std::string::npos);
}

}  // namespace
}  // namespace configurl
