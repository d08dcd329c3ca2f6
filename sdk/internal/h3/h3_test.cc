/*
 * Tests for the HTTP/3 client against an in-process CONNECT proxy and against Caddy as an outside
 * server. A World built on first use holds the test certificates and one proxy for every test, and
 * a global gtest environment deletes it when the run ends. Most tests dial the proxy over UDP and
 * open CONNECT tunnels to loopback TCP targets, either an echo server or a bare listener. They
 * check byte exactness, half-close in each direction, refusal statuses, certificate checks,
 * context cancellation, the stream window and sharing one UDP socket. The tunnel is also
 * registered with the shared connection contract tests through a dialer that reuses one cached
 * connection.
 */
#include "sdk/internal/h3/h3.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fstream>
#include <random>
#include <sstream>

#include "sdk/base/format.h"
#include "sdk/base/task.h"
#include "sdk/internal/h3/h3test/h3test.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"

namespace {

using base::Context;

// A file that cannot be opened yields an empty string, which then fails the PEM check in PoolFrom.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::shared_ptr<const tls::CertPool> PoolFrom(const std::string& pemFile) {
  auto pool = std::make_shared<tls::CertPool>();
  // A falsy result means the certificates were added. On failure the path is printed, and the pool
  // is still returned.
  EXPECT_FALSE(pool->AppendCertsFromPEM(Slurp(pemFile))) << pemFile;
  return pool;
}

// Reads until the first error and keeps any bytes that came with it. EOF counts as success, so
// *err is set to null; any other error is stored when err is given.
std::string ReadAll(transport::StreamConn& c, base::Error* err = nullptr) {
  std::string out;
  uint8_t buf[7000];
  for (;;) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      if (err) *err = base::Is(r.err, base::ErrEOF) ? nullptr : r.err;
      return out;
    }
  }
}

// Only the error of a single Write call is returned; the count written is not checked.
base::Error WriteAll(transport::StreamConn& c, std::string_view s) {
  return c.Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size())).err;
}

// The same seed always gives the same bytes, so a test can regenerate what it sent. Tunnel i, for
// example, uses seed i for both the data and the check.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Certificates and one proxy shared by every test of the binary.
struct World {
  testutil::TempDir dir;
  std::unique_ptr<h3test::Proxy> proxy;
  std::shared_ptr<const tls::CertPool> roots;
  std::string auth = "Basic dXNlcjpwYXNz";

  // If the certificates cannot be made, roots and proxy stay null, and H3::SetUp then fails every
  // test.
  World() {
    if (!testutil::MakeCerts(dir.path())) return;
    roots = PoolFrom(dir.path() + "/ca.pem");
    h3test::ProxyOptions o;
    o.CertFile = dir.path() + "/server-chain.pem";
    o.KeyFile = dir.path() + "/server.key";
    // The proxy asks this callback for each request's status. A missing x-want-status header gives
    // 0, which means carry on as usual; "407" gives 407, which the proxy refuses.
    o.Status = [](const h3::Headers& h) {
      std::string_view a = h3::GetHeader(h, "x-want-status");
      return a.empty() ? 0 : std::atoi(std::string(a).c_str());
    };
    auto p = h3test::Proxy::Start(o);
    if (p) proxy = std::move(*p);
  }

  // Trusts only the test CA. A name other than the certificate's, such as "wrong.example", makes
  // the handshake fail.
  h3::ClientConfig Config(std::string name = "localhost") const {
    h3::ClientConfig c;
    c.ServerName = std::move(name);
    c.Roots = roots;
    return c;
  }
};

// Stopped before the process exits: proxy tasks still relaying while the
// libraries' static state is torn down would crash the exit.
std::once_flag g_worldOnce;
World* g_world = nullptr;

// call_once makes the first caller build the World, with its certificates and proxy, even when
// tests run on several threads.
World& TheWorld() {
  std::call_once(g_worldOnce, [] { g_world = new World(); });
  return *g_world;
}

// Deleting the World runs the Proxy destructor, which joins all of its tasks.
struct WorldTeardown : ::testing::Environment {
  void TearDown() override {
    delete g_world;
    g_world = nullptr;
  }
};
// Registered during static initialization; gtest takes ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kWorldTeardown =
    ::testing::AddGlobalTestEnvironment(new WorldTeardown);

// A failed dial is only a non-fatal expectation and returns nullptr, so each caller must assert on
// null itself.
std::shared_ptr<h3::ClientConn> DialProxy(const h3::ClientConfig& cfg) {
  transport::UDPDialer d;
  auto c = h3::DialAddr(Context::Background(), d, TheWorld().proxy->Addr(), cfg);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// A TCP echo server on loopback.
class EchoServer {
 public:
  // One task accepts connections until the listener is closed. Each connection is echoed on its
  // own task and then half-closed for writing, so the client sees EOF after the last echoed byte.
  // Connections are kept in conns_ so the destructor can close any that are still open.
  EchoServer() {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
    task_.Start([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::shared_ptr<transport::StreamConn> conn = std::move(*c);
        base::Lock lk(mu_);
        conns_.push_back(conn);
        base::Go([conn] {
          uint8_t buf[16384];
          for (;;) {
            auto r = conn->Read(buf);
            // The echo write comes before the error check, so bytes that arrive together with EOF
            // are still sent back.
            if (r.n > 0 && conn->Write(base::ConstBytes(buf, r.n)).err) break;
            if (r.err) break;
          }
          (void)conn->CloseWrite();
        });
      }
    });
  }
  // Closing the listener makes Accept fail and ends the accept task. Joining it stops conns_ from
  // growing, and closing the connections afterwards unblocks the echo tasks' reads.
  ~EchoServer() {
    (void)l_->Close();
    task_.Join();
    base::Lock lk(mu_);
    for (auto& c : conns_) (void)c->Close();
  }
  std::string Addr() const { return l_->Addr()->String(); }

 private:
  std::unique_ptr<transport::TCPListener> l_;
  base::Task task_;
  base::Mutex mu_;
  std::vector<std::shared_ptr<transport::StreamConn>> conns_;
};

class H3 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(TheWorld().proxy, nullptr); }
};

// Twenty-four tunnels each carry 600 KiB at the same time over one QUIC connection.
TEST_F(H3, ManyConcurrentTunnelsOverOneConnectionAreByteExact) {
  EchoServer echo;
  auto conn = DialProxy(TheWorld().Config());
  ASSERT_NE(conn, nullptr);
  constexpr int kTunnels = 24;
  constexpr size_t kSize = 600 * 1024;
  std::vector<std::string> got(kTunnels);
  std::vector<std::string> errs(kTunnels);
  {
    std::vector<std::unique_ptr<base::Task>> tasks;
    for (int i = 0; i < kTunnels; ++i) {
      tasks.push_back(std::make_unique<base::Task>());
      // Each task captures its index by value and writes only its own slots of got and errs.
      tasks.back()->Start([&, i] {
        auto t = h3::Connect(Context::Background(), *conn, echo.Addr());
        if (!t) {
          errs[i] = t.error().Message();
          return;
        }
        if (t->Head.Status != 200) {
          errs[i] = "status " + std::to_string(t->Head.Status);
          return;
        }
        std::shared_ptr<h3::Stream> s = std::move(t->Tunnel);
        std::string data = RandomBytes(kSize, i);
        // Writing runs on its own task, so the reader drains the echoes while data is still being
        // sent. Otherwise both directions could fill up and the tunnel would stall.
        base::Task writer;
        // s and data are captured by value, so the writer keeps its own references.
        writer.Start([s, data] {
          (void)WriteAll(*s, data);
          (void)s->CloseWrite();
        });
        base::Error err;
        got[i] = ReadAll(*s, &err);
        writer.Join();
        if (err) errs[i] = err.Message();
      });
    }
  }
  for (int i = 0; i < kTunnels; ++i) {
    EXPECT_EQ(errs[i], "") << i;
    // The comparison sits inside EXPECT_TRUE, so a mismatch prints only the size and not 600 KiB
    // of bytes.
    EXPECT_TRUE(got[i] == RandomBytes(kSize, i)) << i << ": " << got[i].size() << " bytes";
  }
  EXPECT_FALSE(conn->Close());
}

TEST_F(H3, HalfCloseBothWays) {
  auto l = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto conn = DialProxy(TheWorld().Config());
  ASSERT_NE(conn, nullptr);
  // The test holds the target listener itself, so it drives the target's side of each half-close
  // directly.
  auto t = h3::Connect(Context::Background(), *conn, (*l)->Addr()->String());
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  ASSERT_EQ(t->Head.Status, 200);
  // The proxy dials the target before it answers 200, so the connection is already waiting to be
  // accepted.
  auto peer = (*l)->Accept();
  ASSERT_TRUE(peer.has_value());
  h3::Stream& s = *t->Tunnel;

  // Client side first: the target reads our bytes and EOF, then still answers.
  ASSERT_FALSE(WriteAll(s, "from client"));
  ASSERT_FALSE(s.CloseWrite());
  EXPECT_EQ(ReadAll(**peer), "from client");
  ASSERT_FALSE(WriteAll(**peer, "late answer"));
  uint8_t buf[64];
  // The target has not closed yet, so this Read must return the answer without an error.
  auto r = s.Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "late answer");
  ASSERT_FALSE((*peer)->CloseWrite());
  base::Error err;
  // After the target's half-close, only EOF remains, and ReadAll reports that as no error.
  EXPECT_EQ(ReadAll(s, &err), "");
  EXPECT_FALSE(err);

  // And the other way round on a second tunnel.
  auto t2 = h3::Connect(Context::Background(), *conn, (*l)->Addr()->String());
  ASSERT_TRUE(t2.has_value());
  auto peer2 = (*l)->Accept();
  ASSERT_TRUE(peer2.has_value());
  ASSERT_FALSE(WriteAll(**peer2, "from target"));
  ASSERT_FALSE((*peer2)->CloseWrite());
  EXPECT_EQ(ReadAll(*t2->Tunnel, &err), "from target");
  EXPECT_FALSE(err);
  ASSERT_FALSE(WriteAll(*t2->Tunnel, "still writing"));
  ASSERT_FALSE(t2->Tunnel->CloseWrite());
  EXPECT_EQ(ReadAll(**peer2), "still writing");
}

// The shared proxy sets no ProxyAuthorization. Its Status callback is checked before the
// authorization check, so the 407 case is refused even though it carries credentials.
TEST_F(H3, ProxyStatuses) {
  EchoServer echo;
  auto conn = DialProxy(TheWorld().Config());
  ASSERT_NE(conn, nullptr);
  struct Case {
    h3::Headers extra;
    int want;
  };
  std::vector<Case> cases = {
      {{{"x-want-status", "407"}, {"proxy-authorization", TheWorld().auth}}, 407},
      {{{"x-want-status", "403"}}, 403},
      {{{"x-want-status", "502"}}, 502},
      {{{"x-want-status", "503"}}, 503},
      {{{"proxy-authorization", TheWorld().auth}}, 200},
  };
  for (const auto& c : cases) {
    auto t = h3::Connect(Context::Background(), *conn, echo.Addr(), c.extra);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->Head.Status, c.want);
    // Refuse adds a Basic challenge only for 407.
    if (c.want == 407) {
      EXPECT_EQ(h3::GetHeader(t->Head.Header, "proxy-authenticate"), "Basic realm=\"h3test\"");
    }
    // The proxy's Refuse reads until the client's end arrives, so the client half-closes before
    // reading the refusal body.
    if (c.want != 200) {
      (void)t->Tunnel->CloseWrite();
      EXPECT_EQ(ReadAll(*t->Tunnel), "refused\n");
    }
  }
  // Targets off loopback are refused by the test proxy itself.
  auto off = h3::Connect(Context::Background(), *conn, "192.0.2.1:80");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->Head.Status, 403);
}

// A second proxy on the same certificates, but requiring credentials. It has no Status callback,
// so the authorization check alone decides.
TEST_F(H3, ProxyRequiringCredentialsAnswers407Without) {
  h3test::ProxyOptions o;
  o.CertFile = TheWorld().dir.path() + "/server-chain.pem";
  o.KeyFile = TheWorld().dir.path() + "/server.key";
  o.ProxyAuthorization = TheWorld().auth;
  auto p = h3test::Proxy::Start(o);
  ASSERT_TRUE(p.has_value());
  EchoServer echo;
  transport::UDPDialer d;
  auto conn = h3::DialAddr(Context::Background(), d, (*p)->Addr(), TheWorld().Config());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto bad = h3::Connect(Context::Background(), **conn, echo.Addr());
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Head.Status, 407);
  auto good = h3::Connect(Context::Background(), **conn, echo.Addr(), {{"proxy-authorization", TheWorld().auth}});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->Head.Status, 200);
  ASSERT_FALSE(WriteAll(*good->Tunnel, "ping"));
  ASSERT_FALSE(good->Tunnel->CloseWrite());
  EXPECT_EQ(ReadAll(*good->Tunnel), "ping");
}

TEST_F(H3, WrongCertificateNameIsRefused) {
  transport::UDPDialer d;
  auto c = h3::DialAddr(Context::Background(), d, TheWorld().proxy->Addr(), TheWorld().Config("wrong.example"));
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find("certificate"), std::string::npos) << c.error().Message();
  // base::As must find a tls::CertificateError inside the dial error, not just a message that
  // mentions certificates.
  EXPECT_NE(base::As<tls::CertificateError>(c.error()), nullptr) << c.error().Message();

  // Not trusted at all (system roots only).
  h3::ClientConfig cfg;
  cfg.ServerName = "localhost";
  auto c2 = h3::DialAddr(Context::Background(), d, TheWorld().proxy->Addr(), cfg);
  ASSERT_FALSE(c2.has_value());
}

// The silent socket never answers, so the handshake can only end through its context.
TEST_F(H3, HandshakeEndsWithContext) {
  // A UDP socket that never answers.
  transport::UDPListener l("127.0.0.1:0");
  auto silent = l.ListenPacket(Context::Background());
  ASSERT_TRUE(silent.has_value());
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  transport::UDPDialer d;
  auto c = h3::DialAddr(ctx, d, (*silent)->LocalAddr()->String(), TheWorld().Config());
  ASSERT_FALSE(c.has_value());
  // With a 300 ms timeout, the dial must fail with the context's own error.
  EXPECT_TRUE(base::Is(c.error(), ctx.Err())) << c.error().Message();

  // Cancelled, not timed out.
  auto [ctx2, cancel2] = base::WithCancel(Context::Background());
  base::Task t;
  base::Result<std::shared_ptr<h3::ClientConn>> r2 = base::Fail(base::New("not run"));
  // A lambda cannot capture a structured binding in C++17, hence the init-capture ctx2 = ctx2.
  t.Start([&, ctx2 = ctx2] { r2 = h3::DialAddr(ctx2, d, (*silent)->LocalAddr()->String(), TheWorld().Config()); });
  // The cancel may land before or during the dial; the test expects ErrCanceled in either case.
  cancel2();
  t.Join();
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(base::Is(r2.error(), base::ErrCanceled)) << r2.error().Message();
}

TEST_F(H3, StalledReaderHoldsAtMostItsWindow) {
  auto l = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  h3::ClientConfig cfg = TheWorld().Config();
  // A 64 KiB window per stream, so the amount the client holds while nobody reads is easy to
  // bound.
  cfg.Opts.StreamWindow = 64 * 1024;
  auto conn = DialProxy(cfg);
  ASSERT_NE(conn, nullptr);
  auto t = h3::Connect(Context::Background(), *conn, (*l)->Addr()->String());
  ASSERT_TRUE(t.has_value());
  auto peer = (*l)->Accept();
  ASSERT_TRUE(peer.has_value());
  // The target pushes far more than the window while nobody reads; its
  // writes must stall (the write deadline ends them) with the client holding
  // no more than one window.
  (void)(*peer)->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  std::string chunk(64 * 1024, 'x');
  size_t sent = 0;
  // Up to 1024 chunks of 64 KiB, that is 64 MiB, far more than the window and the socket buffers.
  for (int i = 0; i < 1024; ++i) {
    auto w = (*peer)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
    // The partial count of a failed write is added too, so sent matches exactly what the client
    // later reads.
    sent += w.n;
    if (w.err) break;
  }
  EXPECT_LT(sent, 1024u * chunk.size());
  EXPECT_LE(t->Tunnel->Buffered(), cfg.Opts.StreamWindow);
  // Reading lets everything through.
  (void)(*peer)->Close();
  std::string got = ReadAll(*t->Tunnel);
  EXPECT_EQ(got.size(), sent);
}

// Three connections in turn go through one UDP socket, so the proxy sees the same client address
// every time. It must tell them apart by the Initial's destination connection ID.
TEST_F(H3, ConnectionsTakeTurnsOnASharedSocket) {
  EchoServer echo;
  transport::UDPListener l("127.0.0.1:0");
  auto pc = l.ListenPacket(Context::Background());
  ASSERT_TRUE(pc.has_value());
  std::shared_ptr<transport::PacketConn> shared = std::move(*pc);
  auto proxyAddr = transport::MakeNetAddr("udp", TheWorld().proxy->Addr());
  ASSERT_TRUE(proxyAddr.has_value());
  for (int round = 0; round < 3; ++round) {
    // Each round wraps the shared socket in a new packet connection bound to the proxy's address.
    auto conn = h3::Dial(Context::Background(), transport::NewSharedBoundPacketConn(shared, *proxyAddr), TheWorld().Config());
    ASSERT_TRUE(conn.has_value()) << round << ": " << conn.error().Message();
    auto t = h3::Connect(Context::Background(), **conn, echo.Addr());
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->Head.Status, 200);
    std::string msg = "round " + std::to_string(round);
    ASSERT_FALSE(WriteAll(*t->Tunnel, msg));
    ASSERT_FALSE(t->Tunnel->CloseWrite());
    EXPECT_EQ(ReadAll(*t->Tunnel), msg);
    // Each connection is closed before the next round, because the proxy starts a new connection
    // for a known address only once the old one is done.
    EXPECT_FALSE((*conn)->Close());
  }
}

// Caddy as an independent HTTP/3 server: handshake, request and response.
TEST(H3Caddy, GetOverHTTP3) {
  // testutil::Peer runs the script on a port from Peer::Port, with BIG_SIZE set in its
  // environment.
  auto caddy = testutil::Peer::Start("h3-caddy.sh", {testutil::Peer::Port()}, {"BIG_SIZE=300000"});
  ASSERT_NE(caddy, nullptr);
  int port = caddy->port();
  h3::ClientConfig cfg;
  cfg.ServerName = "localhost";
  // Trusts the CA that the peer writes into its own directory.
  cfg.Roots = PoolFrom(caddy->dir() + "/certs/ca.pem");
  transport::UDPDialer d;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto conn = h3::DialAddr(ctx, d, "127.0.0.1:" + std::to_string(port), cfg);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  h3::Request req;
  req.Authority = "localhost:" + std::to_string(port);
  req.Path = "/hello.txt";
  auto resp = h3::RoundTrip(ctx, **conn, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "hello\n");
  req.Path = "/big.bin";
  auto big = h3::RoundTrip(ctx, **conn, req);
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  // The large body is compared byte for byte with the file the server serves.
  EXPECT_EQ(big->Body, Slurp(caddy->dir() + "/root/big.bin"));
  req.Path = "/missing";
  auto missing = h3::RoundTrip(ctx, **conn, req);
  ASSERT_TRUE(missing.has_value());
  // A 404 is still a successful round trip; only the status tells it apart.
  EXPECT_EQ(missing->Status, 404);
  EXPECT_FALSE((*conn)->Close());
}

// All contract tests share one cached connection. It is redialed when absent or when Err() reports
// it has failed, and the mutex serializes concurrent dialer calls. Returns nullptr when the proxy
// is missing or the dial fails.
std::shared_ptr<h3::ClientConn> SharedConn() {
  static base::Mutex mu;
  static std::shared_ptr<h3::ClientConn> conn;
  base::Lock lk(mu);
  if (!conn || conn->Err()) {
    if (!TheWorld().proxy) return nullptr;
    transport::UDPDialer d;
    auto c = h3::DialAddr(Context::Background(), d, TheWorld().proxy->Addr(), TheWorld().Config());
    if (!c) return nullptr;
    conn = *c;
  }
  return conn;
}

// Registered during static initialization. A tunnel whose status is not 200 becomes an error, so
// the contract tests only ever get working tunnels.
const bool kRegistered = conntest::RegisterContractTests(
    "H3Connect", conntest::ViaDialer([](const Context& ctx, const std::string& addr)
                                         -> base::Result<transport::StreamConnPtr> {
      auto conn = SharedConn();
      if (!conn) return base::Fail(base::New("no HTTP/3 connection"));
      auto t = h3::Connect(ctx, *conn, addr);
      if (!t) return base::Fail(t.error());
      if (t->Head.Status != 200) return base::Fail(base::Errorf("status %d", t->Head.Status));
      return transport::StreamConnPtr(std::move(t->Tunnel));
    }));

}  // namespace
