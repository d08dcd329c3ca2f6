// halvik-proxy with Shadowsocks access keys, end to end: curl -> halvik-proxy
// -> ss-server -> nginx, all real processes on loopback.
#include <signal.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "sdk/base/context.h"
#include "sdk/internal/testutil/testutil.h"
#include "tests/e2e/proxy.h"
#include "sdk/transport/tcp.h"

namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::Peer;

// What the proxy holds for connections and their plumbing: sockets, pipes,
// event descriptors; not files. (Its serving loop keeps a spare descriptor
// on /dev/null, opened once that loop runs, which can be after the ready
// line.)
std::set<std::string> Plumbing(pid_t pid) {
  std::set<std::string> out;
  for (const auto& [fd, what] : testutil::OpenDescriptors(pid)) {
    if (!what.starts_with("/")) out.insert(what);
  }
  return out;
}

std::string Join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& e : s) out += e + " ";
  return out;
}

using e2e::Proxy;

using e2e::Base64URL;

class SSProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origin_ = new e2e::Origin(kBigSize); }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(origin_->ok()); }

  // Starts ss-server with the cipher and password; returns its port.
  int StartServer(const std::string& cipher, const std::string& password) {
    auto server = Peer::Start("ss-server.sh", {Peer::Port(), cipher, password});
    int port = server ? server->port() : 0;
    servers_.push_back(std::move(server));
    return port;
  }

#if defined(__SANITIZE_ADDRESS__)
  static constexpr long kBigSize = 64 << 20;
#else
  static constexpr long kBigSize = 256 << 20;
#endif
  static inline e2e::Origin* origin_ = nullptr;
  std::vector<std::unique_ptr<Peer>> servers_;
};

TEST_F(SSProxyTest, EveryCipherCarriesAConnectTunnel) {
  for (const char* cipher : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(cipher);
    int port = StartServer(cipher, "pass-" + std::string(cipher));
    Proxy proxy("ss://" + Base64URL(std::string(cipher) + ":pass-" + cipher) + "@127.0.0.1:" + std::to_string(port) +
                "#tag");
    origin_->ExpectHello(proxy, origin_->HttpsURL());
    // Absolute-URL forwarding travels through the same key.
    origin_->ExpectHello(proxy, origin_->HttpURL());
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
      "SS://" + Base64URL("chacha20-ietf-poly1305:" + pass) + "@" + hostport,
      // Legacy: everything base64-encoded in the host position.
      "ss://" + Base64URL("chacha20-ietf-poly1305:" + pass + "@" + hostport) + "#legacy",
      // A salt prefix that makes the first bytes look like a TLS record.
      "ss://" + Base64URL("chacha20-ietf-poly1305:" + pass) + "@" + hostport + "/?prefix=%16%03%01",
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    Proxy proxy(key);
    origin_->ExpectHello(proxy, origin_->HttpsURL());
  }
}

TEST_F(SSProxyTest, WrongPasswordCarriesNothingAndReleasesEverything) {
  int port = StartServer("aes-256-gcm", "right");
  Proxy proxy("ss://" + Base64URL("aes-256-gcm:wrong") + "@127.0.0.1:" + std::to_string(port));
  const pid_t pid = proxy.child().pid();
  const std::set<std::string> before = Plumbing(pid);
  // The server stays silent by design: the client gives up on its own.
  auto r = testutil::Run(origin_->Curl(proxy, origin_->HttpsURL(), {"--max-time", "2"}));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Once the client has gone, the proxy holds no connection for it. Its
  // descriptors settle back as the tunnel's copy loops finish.
  EXPECT_TRUE(testutil::Eventually([&] { return Plumbing(pid) == before; }))
      << "before: " << Join(before) << "\nnow: " << Join(Plumbing(pid));
  // And the proxy still serves.
  int good = StartServer("aes-256-gcm", "other");
  Proxy ok("ss://" + Base64URL("aes-256-gcm:other") + "@127.0.0.1:" + std::to_string(good));
  origin_->ExpectHello(ok, origin_->HttpsURL());
}

TEST_F(SSProxyTest, LargeDownloadArrivesByteForByte) {
  int port = StartServer("aes-128-gcm", "big");
  Proxy proxy("ss://" + Base64URL("aes-128-gcm:big") + "@127.0.0.1:" + std::to_string(port));
  origin_->ExpectBigDownload(proxy);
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
  for (std::string key : {std::string(" "), "ss://" + Base64URL("chacha20-ietf-poly1305:eos") + "@127.0.0.1:" +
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
