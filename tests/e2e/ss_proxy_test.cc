// halvik-proxy with Shadowsocks access keys, end to end: curl -> halvik-proxy
// -> ss-server -> nginx, all real processes on loopback.
#include <dirent.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sdk/base/context.h"
#include "sdk/internal/testutil/testutil.h"
#include "tests/e2e/proxy.h"
#include "sdk/transport/tcp.h"

namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::Peer;


std::string B64Url(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += tbl[(v >> (6 * k)) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

int OpenFds(pid_t pid) {
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

using e2e::Proxy;

class SSProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_port_ = testutil::FreePort();
    origin_tls_port_ = testutil::FreePort();
    certs_ = new testutil::TempDir();
    ASSERT_TRUE(testutil::MakeCerts(certs_->path()));
    origin_ = Peer::Start("nginx-origin.sh", {std::to_string(origin_port_), std::to_string(origin_tls_port_)},
                          {"CERT_DIR=" + certs_->path(), "BIG_SIZE=" + std::to_string(kBigSize), "BIG_FILL=random",
                           "BIG_DIR=" + certs_->path()})
                  .release();
  }
  static void TearDownTestSuite() {
    delete origin_;
    delete certs_;
  }

  // Starts ss-server with the cipher and password; returns its port.
  int StartServer(const std::string& cipher, const std::string& password) {
    int port = testutil::FreePort();
    servers_.push_back(Peer::Start("ss-server.sh", {std::to_string(port), cipher, password}));
    return port;
  }

  std::vector<std::string> Curl(const Proxy& p, const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--cacert", certs_->path() + "/ca.pem",
                                     "-x", p.Url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return argv;
  }

  std::string HttpsHello() const { return "https://127.0.0.1:" + std::to_string(origin_tls_port_) + "/hello.txt"; }

#if defined(__SANITIZE_ADDRESS__)
  static constexpr long kBigSize = 64 << 20;
#else
  static constexpr long kBigSize = 256 << 20;
#endif
  static int origin_port_, origin_tls_port_;
  static testutil::TempDir* certs_;
  static Peer* origin_;
  std::vector<std::unique_ptr<Peer>> servers_;
};

int SSProxyTest::origin_port_, SSProxyTest::origin_tls_port_;
testutil::TempDir* SSProxyTest::certs_;
Peer* SSProxyTest::origin_;

TEST_F(SSProxyTest, EveryCipherCarriesAConnectTunnel) {
  for (const char* cipher : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(cipher);
    int port = StartServer(cipher, "pass-" + std::string(cipher));
    Proxy proxy("ss://" + B64Url(std::string(cipher) + ":pass-" + cipher) + "@127.0.0.1:" + std::to_string(port) +
                "#tag");
    auto r = testutil::Run(Curl(proxy, HttpsHello()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    // Absolute-URL forwarding travels through the same key.
    auto plain = testutil::Run(Curl(proxy, "http://127.0.0.1:" + std::to_string(origin_port_) + "/hello.txt"));
    EXPECT_EQ(plain.out, "hello\n") << plain.err;
  }
}

TEST_F(SSProxyTest, KeyForms) {
  // Plain user information is taken as written (re-encoded), so the key
  // forms only agree for passwords made of unreserved characters.
  const std::string pass = "s3cret-Pass_1";
  int port = StartServer("chacha20-ietf-poly1305", pass);
  std::string hostport = "127.0.0.1:" + std::to_string(port);
  const std::string keys[] = {
      // SIP002 with plain, percent-encoded user information.
      "ss://chacha20-ietf-poly1305:" + pass + "@" + hostport + "/?outline=1",
      // Scheme in capitals, base64 user information.
      "SS://" + B64Url("chacha20-ietf-poly1305:" + pass) + "@" + hostport,
      // Legacy: everything base64-encoded in the host position.
      "ss://" + B64Url("chacha20-ietf-poly1305:" + pass + "@" + hostport) + "#legacy",
      // A salt prefix that makes the first bytes look like a TLS record.
      "ss://" + B64Url("chacha20-ietf-poly1305:" + pass) + "@" + hostport + "/?prefix=%16%03%01",
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    Proxy proxy(key);
    auto r = testutil::Run(Curl(proxy, HttpsHello()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
  }
}

TEST_F(SSProxyTest, WrongPasswordCarriesNothingAndReleasesEverything) {
  int port = StartServer("aes-256-gcm", "right");
  Proxy proxy("ss://" + B64Url("aes-256-gcm:wrong") + "@127.0.0.1:" + std::to_string(port));
  int before = OpenFds(proxy.child().pid());
  // The server stays silent by design: the client gives up on its own.
  auto r = testutil::Run(Curl(proxy, HttpsHello(), {"--max-time", "2"}));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Once the client has gone, the proxy holds no connection for it. Its
  // descriptors settle back as the tunnel's copy loops finish.
  int now = OpenFds(proxy.child().pid());
  for (int i = 0; i < 200 && now > before; ++i) {
    std::this_thread::sleep_for(25ms);  // polling an external process's state
    now = OpenFds(proxy.child().pid());
  }
  EXPECT_LE(now, before);
  // And the proxy still serves.
  int good = StartServer("aes-256-gcm", "other");
  Proxy ok("ss://" + B64Url("aes-256-gcm:other") + "@127.0.0.1:" + std::to_string(good));
  EXPECT_EQ(testutil::Run(Curl(ok, HttpsHello())).out, "hello\n");
}

TEST_F(SSProxyTest, LargeDownloadArrivesByteForByte) {
  int port = StartServer("aes-128-gcm", "big");
  Proxy proxy("ss://" + B64Url("aes-128-gcm:big") + "@127.0.0.1:" + std::to_string(port));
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

// A target that writes its answer and closes at once, without waiting for
// the client's end of stream: the client of a CONNECT tunnel must see the
// end of the stream (and every byte before it) while it keeps its own
// side open, through the direct transport and through Shadowsocks.
TEST_F(SSProxyTest, TunnelPassesTheTargetsEndOfStreamToTheClient) {
  auto l = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string target = (*l)->Addr()->String();
  std::string answer(300000, 'x');
  answer.replace(0, 5, "hello");
  std::thread serve([&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      (void)(*c)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
      (void)(*c)->Close();
    }
  });
  int port = StartServer("chacha20-ietf-poly1305", "eos");
  for (std::string key : {std::string(" "), "ss://" + B64Url("chacha20-ietf-poly1305:eos") + "@127.0.0.1:" +
                                                 std::to_string(port)}) {
    SCOPED_TRACE(key);
    Proxy proxy(key);
    transport::TCPDialer d;
    auto c = d.DialStream(base::Context::Background(), "127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(c.has_value());
    // Hang guard only.
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 20s);
    std::string head = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
    ASSERT_FALSE((*c)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(head.data()), head.size())).err);
    std::string got;
    std::vector<uint8_t> buf(16384);
    base::Error err;
    while (!err) {
      auto r = (*c)->Read(buf);
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
      err = r.err;
    }
    EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
    EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\n" + answer);
  }
  (void)(*l)->Close();
  serve.join();
}

}  // namespace
