/*
 * Tests the HTTP/2 client against nginx on loopback, over cleartext HTTP/2 with prior knowledge
 * and over TLS with ALPN "h2". Tunnels are tested against an nghttpx CONNECT proxy that leads to a
 * local echo server. The tests cover plain round trips, many concurrent requests on one
 * connection, and the bound on a stalled stream. They also cover context cancellation and
 * deadlines, the body size limit, closing a connection with a stream open, and byte-exact
 * concurrent tunnels.
 */
#include "sdk/internal/h2/h2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "sdk/base/task.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/tls/tls.h"

namespace {

using base::Context;

// 8 MiB, passed to the nginx script as BIG_SIZE; this is larger than the 1 MiB connection window
// used in the stalled-reader test.
constexpr size_t kBigSize = 8 << 20;

// On a failed dial, it records a failed expectation and returns null; NewClientConn then fails
// with "conn must not be nil".
transport::StreamConnPtr DialTCP(int port) {
  transport::TCPDialer d;
  auto c = d.DialStream(Context::Background(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

// Reads until an error and returns everything read. ErrEOF counts as success, so *err is left
// null.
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

// nginx on loopback: cleartext HTTP/2 with prior knowledge and HTTP/2 over TLS.
class H2Origin : public ::testing::Test {
 protected:
  // Port 1 serves TLS and port 2 cleartext HTTP/2. If the peer cannot start, nginx_ stays null and
  // SetUp fails every test.
  static void SetUpTestSuite() {
    using testutil::Peer;
    nginx_ = Peer::Start("nginx-origin.sh", {Peer::Port(0), Peer::Port(1), Peer::Port(2)},
                         {"BIG_SIZE=" + std::to_string(kBigSize), "BIG_FILL=random"})
                 .release();
    if (!nginx_) return;
    https_ = nginx_->port(1);
    h2c_ = nginx_->port(2);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(nginx_, nullptr); }

  std::shared_ptr<h2::ClientConn> Cleartext(const h2::Options& opts = {}) {
    auto c = h2::NewClientConn(DialTCP(h2c_), opts);
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  // The served file is random (BIG_FILL=random), so the test reads the file behind the symlink to
  // compare bodies byte for byte.
  static std::string BigFile() {
    auto r = testutil::Run({"sh", "-c", "cat \"$(readlink " + nginx_->dir() + "/root/big.bin)\""});
    return r.out;
  }

  static inline int h2c_ = 0, https_ = 0;
  static inline testutil::Peer* nginx_ = nullptr;
};

TEST_F(H2Origin, RoundTripsOverCleartextAndTLS) {
  auto plain = Cleartext();
  ASSERT_TRUE(plain);

  auto pem = nginx_->ReadFile("certs/ca.pem");
  auto roots = std::make_shared<tls::CertPool>();
  ASSERT_FALSE(roots->AppendCertsFromPEM(pem));
  tls::ClientConfig cfg;
  cfg.ServerName = "localhost";
  cfg.NextProtos = {"h2"};
  cfg.CertVerifier = std::make_shared<tls::StandardCertVerifier>("localhost", roots);
  auto tc = tls::WrapConnWithConfig(Context::Background(), DialTCP(https_), cfg);
  ASSERT_TRUE(tc.has_value()) << tc.error().Message();
  // Makes sure the TLS handshake agreed on "h2" before HTTP/2 is spoken over it.
  ASSERT_EQ(tls::GetConnectionState(tc->get())->NegotiatedProtocol, "h2");
  auto secure = h2::NewClientConn(std::move(*tc));
  ASSERT_TRUE(secure.has_value());

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // For the 404 case, only the status is checked.
  const Case cases[] = {{"/hello.txt", 200, "hello\n"}, {"/status/404", 404, ""}, {"/", 200, "origin ok\n"}};
  for (auto* conn : {plain.get(), secure->get()}) {
    for (const auto& c : cases) {
      h2::Request req;
      req.Scheme = conn == plain.get() ? "http" : "https";
      req.Authority = "localhost";
      req.Path = c.path;
      auto resp = h2::RoundTrip(Context::Background(), *conn, req);
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->Status, c.status) << c.path;
      if (c.status == 200) {
        EXPECT_EQ(resp->Body, c.body) << c.path;
        EXPECT_FALSE(h2::GetHeader(resp->Header, "Content-Length").empty());
      }
    }
  }
}

// Forty tasks each run a full round trip on the same connection; the count is read only after the
// block that owns the tasks has ended.
TEST_F(H2Origin, ManyConcurrentRequestsShareOneConnection) {
  auto conn = Cleartext();
  ASSERT_TRUE(conn);
  std::atomic<int> ok{0};
  {
    std::vector<std::unique_ptr<base::Task>> tasks;
    for (int i = 0; i < 40; ++i) {
      tasks.push_back(std::make_unique<base::Task>());
      tasks.back()->Start([&] {
        h2::Request req;
        req.Scheme = "http";
        req.Authority = "localhost";
        req.Path = "/text.txt";
        auto resp = h2::RoundTrip(Context::Background(), *conn, req);
        if (resp && resp->Status == 200 && resp->Body.size() > 100000) ok++;
      });
    }
  }
  EXPECT_EQ(ok.load(), 40);
  // After the concurrent requests, the connection has neither failed nor received GOAWAY.
  EXPECT_TRUE(conn->CanTakeNewRequest());
}

// A stream whose reader stops holds no more than its window, and the other
// streams of the connection go on.
TEST_F(H2Origin, StalledReaderIsBoundedAndDoesNotBlockTheConnection) {
  h2::Options opts;
  opts.StreamWindow = 128 * 1024;
  // The numbers matter. An 8 MiB body stalls against a 1 MiB connection window. Twelve responses
  // of over 100000 bytes each add up to more than 1 MiB, so they can finish only if arriving bytes
  // reopen the connection window.
  opts.ConnWindow = 1 << 20;
  auto conn = Cleartext(opts);
  ASSERT_TRUE(conn);
  auto big = conn->OpenStream({{":method", "GET"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", "/big.bin"}},
                              true);
  ASSERT_TRUE(big.has_value());
  auto head = (*big)->AwaitResponse(Context::Background());
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->Status, 200);

  // More requests than the big file's size divided by the connection window:
  // they could not complete if the stalled stream held the connection window.
  for (int i = 0; i < 12; ++i) {
    h2::Request req;
    req.Scheme = "http";
    req.Authority = "localhost";
    req.Path = "/text.txt";
    auto resp = h2::RoundTrip(Context::Background(), *conn, req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    ASSERT_EQ(resp->Status, 200);
    // The stalled stream must never hold more than its 128 KiB window.
    EXPECT_LE((*big)->Buffered(), opts.StreamWindow);
  }
  // A nonzero count shows the server did send into the stalled stream.
  EXPECT_GT((*big)->Buffered(), 0u);
  EXPECT_LE((*big)->Buffered(), opts.StreamWindow);

  base::Error err;
  std::string body = ReadAll(**big, &err);
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(body.size(), kBigSize);
  // Every byte must arrive intact once the reader resumes, despite the long stall.
  EXPECT_TRUE(body == BigFile());
}

TEST_F(H2Origin, ContextEndsAWaitingExchange) {
  auto conn = Cleartext();
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelling before the call must make RoundTrip fail with ErrCanceled.
  cancel();
  h2::Request req;
  req.Scheme = "http";
  req.Authority = "localhost";
  req.Path = "/big.bin";
  auto resp = h2::RoundTrip(ctx, *conn, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Message();

  // A deadline that passes while the body is being read.
  auto [dctx, dcancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // The body limit is twice the file size, so only the 50 ms deadline can cut the body short.
  // Either outcome, a finished body or a deadline error, is accepted.
  auto resp2 = h2::RoundTrip(dctx, *conn, req, kBigSize * 2);
  dcancel();
  base::Error err2 = resp2 ? resp2->BodyErr : resp2.error();
  EXPECT_TRUE(!err2 || base::Is(err2, base::ErrContextDeadline)) << (err2 ? err2.Message() : "");
  // The connection stays usable.
  req.Path = "/hello.txt";
  auto resp3 = h2::RoundTrip(Context::Background(), *conn, req);
  ASSERT_TRUE(resp3.has_value()) << resp3.error().Message();
  EXPECT_EQ(resp3->Body, "hello\n");
}

TEST_F(H2Origin, BodyLimitAndClosedConnection) {
  auto conn = Cleartext();
  ASSERT_TRUE(conn);
  h2::Request req;
  req.Scheme = "http";
  req.Authority = "localhost";
  req.Path = "/text.txt";
  // text.txt is over 100000 bytes, so a 1000-byte limit still gives status 200 but sets BodyErr.
  auto resp = h2::RoundTrip(Context::Background(), *conn, req, 1000);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  ASSERT_TRUE(resp->BodyErr);
  EXPECT_EQ(resp->BodyErr.Message(), "http2: response body too large");

  auto pending = conn->OpenStream({{":method", "GET"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", "/big.bin"}},
                                  true);
  ASSERT_TRUE(pending.has_value());
  (void)conn->Close();
  EXPECT_FALSE(conn->CanTakeNewRequest());
  uint8_t buf[100];
  base::IoResult r;
  do {
    r = (*pending)->Read(buf);
  } while (!r.err);
  EXPECT_TRUE(base::Is(r.err, base::ErrClosed)) << r.err.Message();
  // Fails before any header is submitted, because the connection already holds an error.
  auto again = conn->OpenStream({{":method", "GET"}}, true);
  EXPECT_FALSE(again.has_value());
}

// Server that answers each connection by echoing until EOF, then closing.
class EchoServer {
 public:
  EchoServer() {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
    // The accept loop ends when the destructor closes the listener and Accept fails.
    accept_.Start([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::shared_ptr<transport::StreamConn> conn = std::move(*c);
        base::Go([conn] {
          base::Copy(*conn, *conn);
          (void)conn->CloseWrite();
          uint8_t b[1];
          (void)conn->Read(b);
          (void)conn->Close();
        });
      }
    });
  }
  ~EchoServer() {
    (void)l_->Close();
    accept_.Join();
  }
  std::string Addr() const { return l_->Addr()->String(); }

 private:
  std::unique_ptr<transport::TCPListener> l_;
  base::Task accept_;
};

// nghttpx does not pass the end of a CONNECT request body on to its backend
// (the tunnel would only end on its idle timeout), so each tunnel reads back
// exactly what it sent. Half-close itself is covered by the contract suite.
TEST(H2Connect, ConcurrentTunnelsThroughNghttpxAreByteExact) {
  auto proxy = testutil::Peer::Start("h2-proxy-nghttpx.sh", {testutil::Peer::Port(0), testutil::Peer::Port(1)});
  ASSERT_TRUE(proxy);
  int h2cPort = proxy->port(1);
  EchoServer echo;
  auto conn = h2::NewClientConn(DialTCP(h2cPort));
  ASSERT_TRUE(conn.has_value());
  // A fixed seed keeps the payloads the same on every run. The 70000-byte payload exceeds the 64
  // KiB SendBuffer, so its Write has to wait at least once.
  std::mt19937 rng(7);
  std::vector<std::string> payloads;
  for (size_t size : {size_t(1), size_t(70000), size_t(3 << 20)}) {
    std::string p(size, '\0');
    for (auto& ch : p) ch = static_cast<char>(rng());
    payloads.push_back(p);
  }
  std::vector<std::unique_ptr<base::Task>> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(std::make_unique<base::Task>());
    tasks.back()->Start([&, i] {
      const std::string& p = payloads[i % payloads.size()];
      auto s = (*conn)->OpenStream({{":method", "CONNECT"}, {":authority", echo.Addr()}}, false);
      if (!s) return;
      auto head = (*s)->AwaitResponse(Context::Background());
      if (!head || head->Status != 200) return;
      base::Task writer;
      // Writing runs in its own task because the echo comes back while sending. Sending 3 MiB
      // before reading could stall once the stream's receive window filled.
      writer.Start([&] { (void)(*s)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(p.data()), p.size())); });
      std::string back(p.size(), '\0');
      // Reads back exactly the payload's length; no CloseWrite is sent, since the proxy would not
      // pass it on.
      base::Error err = base::ReadFull(**s, base::Bytes(reinterpret_cast<uint8_t*>(back.data()), back.size()));
      writer.Join();
      if (!err && back == p) ok++;
    });
  }
  // Clearing the tasks comes before the count is checked.
  tasks.clear();
  EXPECT_EQ(ok.load(), 12);
}

}  // namespace
