#include "sdk/transport/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/tls1.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "sdk/base/clock.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/conntest/fake.h"
#include "sdk/transport/tcp.h"

namespace tls {
namespace {

using namespace std::chrono_literals;
using transport::StreamConnPtr;

base::ConstBytes B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads to the end of the stream; `end` receives the error that ended it.
std::string readAll(base::Reader& r, base::Error* end) {
  std::string out;
  uint8_t buf[8192];
  for (;;) {
    base::IoResult res = r.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), res.n);
    if (res.err) {
      *end = res.err;
      return out;
    }
  }
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A TCP dialer whose connections report their closing.
struct TrackingDialer {
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> dials{0};
  transport::StreamDialerPtr dialer = std::make_shared<transport::FuncStreamDialer>(
      [this](const base::Context& ctx, std::string_view addr) -> base::Result<StreamConnPtr> {
        ++dials;
        auto c = transport::TCPDialer().DialStream(ctx, addr);
        if (!c) return c;
        auto tracked = std::make_unique<conntest::FakeConn>(std::move(*c));
        tracked->onClose = [closed = closed] { *closed = true; };
        return StreamConnPtr(std::move(tracked));
      });
};

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = testutil::Peer::Start("nginx-origin.sh", {testutil::Peer::Port(0), testutil::Peer::Port(1)},
                                   {"BIG_SIZE=4096", "BIG_FILL=zero"});
    if (!nginx_) return;
    port_ = nginx_->port(1);
    roots_ = std::make_shared<CertPool>();
    base::Error err = roots_->AppendCertsFromPEM(readFile(nginx_->dir() + "/certs/ca.pem"));
    ASSERT_FALSE(err) << err.Message();
  }
  static void TearDownTestSuite() { nginx_.reset(); }
  void SetUp() override { ASSERT_TRUE(nginx_); }

  static ClientOption trust(std::string name) {
    return WithCertVerifier(std::make_shared<StandardCertVerifier>(std::move(name), roots_));
  }
  static std::string addr(const std::string& host) { return transport::JoinHostPort(host, std::to_string(port_)); }

  static inline std::unique_ptr<testutil::Peer> nginx_;
  static inline std::shared_ptr<CertPool> roots_;
  static inline int port_ = 0;
};

TEST_F(TLSTest, VerifiesNameOrAddressAndClosesOnRejection) {
  struct Case {
    const char* name;
    std::string host;
    std::vector<ClientOption> options;
    int wantCode;  // X509_V_OK: accepted
    std::string wantSNI;
  };
  const std::vector<Case> cases = {
      {"IP literal, no SNI", "127.0.0.1", {trust("127.0.0.1")}, X509_V_OK, ""},
      {"host name", "localhost", {trust("localhost")}, X509_V_OK, "localhost"},
      {"other SNI", "localhost", {WithSNI("proxy.test"), trust("localhost")}, X509_V_OK, "proxy.test"},
      {"empty SNI", "localhost", {WithSNI(""), trust("localhost")}, X509_V_OK, ""},
      {"wrong name", "127.0.0.1", {trust("other.example")}, X509_V_ERR_HOSTNAME_MISMATCH, ""},
      {"wrong address", "127.0.0.1", {trust("127.0.0.2")}, X509_V_ERR_IP_ADDRESS_MISMATCH, ""},
      // Without a verifier: the system roots, which do not know the test CA
      // (sent along by nginx, so the chain ends in an untrusted self-signed root).
      {"system roots", "localhost", {}, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TrackingDialer td;
    auto inner = td.dialer->DialStream(base::Context::Background(), addr(tc.host));
    ASSERT_TRUE(inner) << inner.error().Message();
    auto conn = WrapConn(base::Context::Background(), std::move(*inner), tc.host, tc.options);
    if (tc.wantCode != X509_V_OK) {
      ASSERT_FALSE(conn);
      const auto* ce = base::As<CertificateError>(conn.error());
      ASSERT_NE(ce, nullptr) << conn.error().Message();
      EXPECT_EQ(ce->Code(), tc.wantCode) << conn.error().Message();
      EXPECT_TRUE(*td.closed);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    const ConnectionState* st = GetConnectionState(conn->get());
    ASSERT_NE(st, nullptr);
    EXPECT_GE(st->Version, TLS1_2_VERSION);
    EXPECT_EQ(st->ServerName, tc.wantSNI);
    EXPECT_EQ(st->PeerCertificates.size(), 2u);  // leaf and the CA nginx sends along
    EXPECT_FALSE((*conn)->Close());
    EXPECT_TRUE(*td.closed);
  }
}

TEST_F(TLSTest, SNIDoesNotChangeTheNameVerified) {
  // The default verifier checks the dialed host even when another name is sent.
  auto inner = transport::TCPDialer().DialStream(base::Context::Background(), addr("localhost"));
  ASSERT_TRUE(inner);
  auto conn = WrapConn(base::Context::Background(), std::move(*inner), "localhost", {WithSNI("proxy.test")});
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("\"localhost\""), std::string::npos) << conn.error().Message();
}

TEST_F(TLSTest, ALPNRequestHalfCloseAndStreamEnds) {
  auto d = NewStreamDialer(std::make_shared<transport::TCPDialer>(), {trust("127.0.0.1")});
  ASSERT_TRUE(d);

  auto plain = (*d)->DialStream(base::Context::Background(), addr("127.0.0.1"));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(GetConnectionState(plain->get())->NegotiatedProtocol, "");

  auto withALPN = NewStreamDialer(std::make_shared<transport::TCPDialer>(),
                                  {trust("127.0.0.1"), WithALPN({"h2", "http/1.1"})});
  auto h2 = (*withALPN)->DialStream(base::Context::Background(), addr("127.0.0.1"));
  ASSERT_TRUE(h2) << h2.error().Message();
  EXPECT_EQ(GetConnectionState(h2->get())->NegotiatedProtocol, "h2");

  // close_notify right after the request; the reply still arrives. nginx
  // answers a client's close_notify by closing without one of its own, which
  // cannot be told from a cut stream.
  auto conn = std::move(*plain);
  ASSERT_FALSE(conn->Write(B("GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")).err);
  base::Error err = conn->CloseWrite();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(conn->Write(B("x")).err);
  base::Error end;
  std::string reply = readAll(*conn, &end);
  EXPECT_NE(reply.find("\r\n\r\nhello\n"), std::string::npos) << reply;
  EXPECT_EQ(end, base::ErrUnexpectedEOF) << end.Message();

  // The same when the inner stream ends before the reply.
  auto cut = (*d)->DialStream(base::Context::Background(), addr("127.0.0.1"));
  ASSERT_TRUE(cut);
  ASSERT_FALSE((*cut)->CloseRead());
  readAll(**cut, &end);
  EXPECT_EQ(end, base::ErrUnexpectedEOF) << end.Message();
}

TEST_F(TLSTest, ResumedHandshakeStillRunsTheVerifier) {
  // Counts its calls; rejects once told to.
  struct countingVerifier final : CertVerifier {
    StandardCertVerifier real{"127.0.0.1", roots_};
    mutable std::atomic<int> calls{0};
    std::atomic<bool> reject{false};
    base::Error VerifyCertificate(const CertVerificationContext& c) const override {
      ++calls;
      if (reject) return base::New("rejected by test");
      return real.VerifyCertificate(c);
    }
  };
  auto verifier = std::make_shared<countingVerifier>();
  auto cache = std::make_shared<ClientSessionCache>();
  auto d = NewStreamDialer(std::make_shared<transport::TCPDialer>(),
                           {WithCertVerifier(verifier), WithSessionCache(cache)});
  ASSERT_TRUE(d);
  // Session tickets come after the handshake: read a reply to receive them.
  auto roundTrip = [&](transport::StreamConn& c) {
    ASSERT_FALSE(c.Write(B("GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).err);
    base::Error end;
    EXPECT_NE(readAll(c, &end).find("hello"), std::string::npos);
  };

  auto first = (*d)->DialStream(base::Context::Background(), addr("127.0.0.1"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(GetConnectionState(first->get())->DidResume);
  roundTrip(**first);

  auto second = (*d)->DialStream(base::Context::Background(), addr("127.0.0.1"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(GetConnectionState(second->get())->DidResume);
  EXPECT_EQ(verifier->calls, 2);
  roundTrip(**second);

  verifier->reject = true;
  auto third = (*d)->DialStream(base::Context::Background(), addr("127.0.0.1"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "rejected by test");
  EXPECT_EQ(verifier->calls, 3);
}

TEST(TLSDialerTest, ArgumentAndAddressErrors) {
  auto nil = NewStreamDialer(nullptr, {});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "base dialer must not be nil");

  TrackingDialer td;
  auto d = NewStreamDialer(td.dialer, {});
  ASSERT_TRUE(d);
  auto c = (*d)->DialStream(base::Context::Background(), "localhost");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("invalid address: ", 0), 0u) << c.error().Message();
  EXPECT_EQ(td.dials, 0);
}

// A server that accepts and never answers: the handshake can only end
// through the context.
TEST(TLSHandshakeTest, ContextEndsHandshakeWithSilentServer) {
  enum class End { kCancel, kDeadline };
  for (End how : {End::kCancel, End::kDeadline}) {
    SCOPED_TRACE(how == End::kCancel ? "cancel" : "deadline");
    auto ln = transport::TCPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    transport::StreamConnPtr server;
    std::atomic<bool> serverRead{false};
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1h, clock);

    std::thread srv([&] {
      auto s = (*ln)->Accept();
      if (!s) return;
      server = std::move(*s);
      uint8_t b[1];
      // The first byte of the ClientHello: the client is now waiting for an answer.
      (void)server->Read(b);
      serverRead = true;
      serverRead.notify_all();
    });
    TrackingDialer td;
    std::thread ender([&, cancel = cancel] {
      serverRead.wait(false);
      if (how == End::kCancel) {
        cancel();
      } else {
        clock.Advance(2h);
      }
    });
    auto d = NewStreamDialer(td.dialer, {});
    auto c = (*d)->DialStream(ctx, (*ln)->Addr()->String());
    ender.join();
    srv.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), how == End::kCancel ? base::ErrCanceled : base::ErrContextDeadline) << c.error().Message();
    EXPECT_TRUE(*td.closed);
    cancel();
  }
}

// The contract suite over TLS to stunnel, which forwards to a listener of
// ours: the peer is the plain connection stunnel opens there.
struct StunnelFront {
  StunnelFront() {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    if (!l) return;
    ln = std::move(*l);
    auto target = std::static_pointer_cast<const transport::IPPortAddr>(ln->Addr());
    peer = testutil::Peer::Start("tls-wrap-stunnel.sh", {testutil::Peer::Port(), std::to_string(target->port())});
    if (!peer) return;
    int port = peer->port();
    auto roots = std::make_shared<CertPool>();
    if (roots->AppendCertsFromPEM(readFile(peer->dir() + "/certs/ca.pem"))) return;
    addr = "127.0.0.1:" + std::to_string(port);
    dialer = *NewStreamDialer(std::make_shared<transport::TCPDialer>(),
                              {WithCertVerifier(std::make_shared<StandardCertVerifier>("127.0.0.1", roots))});
  }
  ~StunnelFront() {
    if (ln) (void)ln->Close();
  }
  std::unique_ptr<transport::TCPListener> ln;
  std::unique_ptr<testutil::Peer> peer;
  std::shared_ptr<StreamDialer> dialer;
  std::string addr;
};

StunnelFront& Stunnel() {
  static StunnelFront front;  // one stunnel for every case, stopped at exit
  return front;
}

const bool kTLSContract = conntest::RegisterContractTests(
    "TLS",
    [](const base::Context& ctx) -> base::Result<conntest::Pair> {
      StunnelFront& f = Stunnel();
      if (!f.dialer) return base::Fail(base::New("stunnel did not start"));
      auto conn = f.dialer->DialStream(ctx, f.addr);
      if (!conn) return base::Fail(conn.error());
      // The suite runs one case at a time, so the next connection stunnel
      // opens is this one's.
      auto peer = f.ln->Accept();
      if (!peer) return base::Fail(peer.error());
      return conntest::Pair{std::move(*conn), StreamConnPtr(std::move(*peer))};
    },
    conntest::Options{
        .noHalfCloseFromConn = "stunnel drops what the server sends after the client's close_notify",
        .noHalfCloseFromPeer = "",
        .noWriteBackpressure = "",
        .largeBytes = 4 << 20,
        .dialSilent = [](const base::Context& ctx, const std::string& addr) -> base::Result<StreamConnPtr> {
          return (*NewStreamDialer(std::make_shared<transport::TCPDialer>(), {}))->DialStream(ctx, addr);
        },
    });

// TLS terminated by stunnel in front of a TCP echo server: both directions
// at once, then a half-close that travels through to the echo server.
TEST(TLSStunnelTest, ConcurrentReadWriteAndHalfClose) {
  auto ln = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::jthread echo([&] {
    auto s = (*ln)->Accept();
    if (!s) return;
    std::vector<uint8_t> buf(32 * 1024);
    base::CopyBuffer(**s, **s, buf);
    (void)(*s)->CloseWrite();
    // Keep the socket until the client is done.
    uint8_t b[1];
    (void)(*s)->Read(b);
  });
  // Destroyed before the thread is joined: ends an Accept still waiting.
  struct listenerCloser {
    transport::TCPListener* l;
    ~listenerCloser() { (void)l->Close(); }
  } closeListener{ln->get()};
  auto target = std::static_pointer_cast<const transport::IPPortAddr>((*ln)->Addr());
  auto stunnel = testutil::Peer::Start("tls-wrap-stunnel.sh", {testutil::Peer::Port(), std::to_string(target->port())});
  ASSERT_TRUE(stunnel);
  int port = stunnel->port();
  auto roots = std::make_shared<CertPool>();
  ASSERT_FALSE(roots->AppendCertsFromPEM(readFile(stunnel->dir() + "/certs/ca.pem")));

  auto d = NewStreamDialer(std::make_shared<transport::TCPDialer>(),
                           {WithCertVerifier(std::make_shared<StandardCertVerifier>("127.0.0.1", roots))});
  auto conn = (*d)->DialStream(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(conn) << conn.error().Message();

  // Far more than the socket buffers hold: without a reader running at the
  // same time as the writer, both sides would stall.
  std::string sent(8 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7919) >> 8);
  base::Error writeErr;
  std::thread writer([&] {
    size_t off = 0, step = 1;
    while (off < sent.size() && !writeErr) {
      size_t n = std::min(step, sent.size() - off);
      writeErr = (*conn)->Write(B(std::string_view(sent).substr(off, n))).err;
      off += n;
      step = step * 3 % 70000 + 1;  // odd sizes, across record boundaries
    }
  });
  std::string got(sent.size(), '\0');
  base::Error readErr = base::ReadFull(**conn, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  writer.join();
  EXPECT_FALSE(writeErr) << writeErr.Message();
  EXPECT_FALSE(readErr) << readErr.Message();
  EXPECT_TRUE(got == sent);

  // Our close_notify reaches the echo server as the end of its input; it
  // closes, and stunnel's close_notify ends our stream cleanly. (stunnel
  // drops what the server still sends after a client's close_notify, so the
  // data went both ways first.)
  base::Error err = (*conn)->CloseWrite();
  EXPECT_FALSE(err) << err.Message();
  base::Error end;
  EXPECT_EQ(readAll(**conn, &end), "");
  EXPECT_EQ(end, base::ErrEOF) << end.Message();
  EXPECT_FALSE((*conn)->Close());
}

}  // namespace
}  // namespace tls
