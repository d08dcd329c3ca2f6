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
class Recorder {
 public:
  Recorder() {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
  }
  std::string Addr() const { return l_->Addr()->String(); }
  // Dials `text` with this recorder as the proxy; returns what it received.
  std::string Record(const std::string& text) {
    std::string got;
    base::Task server;
    server.Start([&] {
      auto c = l_->Accept();
      if (!c) return;
      char buf[4096];
      while (got.size() < 24 && got.find("\r\n\r\n") == std::string::npos) {
        auto r = (*c)->Read(base::Bytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
        got.append(buf, r.n);
        if (r.err) break;
        if (!got.empty() && got[0] == 0x16 && got.size() >= 5 &&
            got.size() >= 5 + ((size_t(uint8_t(got[3])) << 8) | uint8_t(got[4]))) {
          break;  // a whole TLS record
        }
      }
      (*c)->Close();
    });
    auto d = NewDefaultProviders()->NewStreamDialer(base::Context::Background(), text);
    EXPECT_TRUE(d) << d.error().Message();
    if (d) {
      EXPECT_FALSE((*d)->DialStream(base::Context::Background(), "1.2.3.4:443"));
    }
    server.Join();
    return got;
  }

 private:
  std::unique_ptr<transport::TCPListener> l_;
};

TEST(HTTPConnectConfigTest, WhatReachesTheProxy) {
  Recorder rec;
  std::string a = rec.Addr();
  std::string h = rec.Record("httpconnect://user:pw@" + a + "?plain=true");
  EXPECT_EQ(h.rfind("CONNECT 1.2.3.4:443 HTTP/1.1\r\n", 0), 0u) << h;
  EXPECT_NE(h.find("\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << h;

  h = rec.Record("httpconnect://user@" + a + "?plain=true");
  EXPECT_NE(h.find("\r\nProxy-Authorization: Basic dXNlcjo=\r\n"), std::string::npos) << h;

  // auth wins over user information.
  h = rec.Record("httpconnect://user:pw@" + a + "?plain=true&auth=Bearer+tok");
  EXPECT_NE(h.find("\r\nProxy-Authorization: Bearer tok\r\n"), std::string::npos) << h;
  EXPECT_EQ(h.find("Basic"), std::string::npos) << h;

  h = rec.Record("h2connect://" + a + "?plain=true");
  EXPECT_EQ(h.rfind("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0), 0u) << h;

  // Any other value of plain is ignored: TLS.
  h = rec.Record("h2connect://" + a + "?plain=yes");
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0], 0x16);
  EXPECT_NE(h.find("h2"), std::string::npos);

  // TLS options clear plain=true again.
  h = rec.Record("httpconnect://" + a + "?plain=true&sni=named.example.test");
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0], 0x16);
  EXPECT_NE(h.find("named.example.test"), std::string::npos);
}

}  // namespace
}  // namespace configurl
