// The proxy's time and pool limits, with short values, against scripted
// peers on loopback: origins that never answer, a SOCKS5 server that stays
// silent, origins that keep every connection.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/base/context.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/httpproxy/httpproxy.h"
#include "sdk/x/httpproxy/server.h"
#include "sdk/x/mobileproxy/mobileproxy.h"

namespace {

using namespace std::chrono_literals;

base::ConstBytes Bytes(const std::string& s) {
  return base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string ReadAll(base::Reader& r) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto res = r.Read(buf);
    out.append(reinterpret_cast<char*>(buf.data()), res.n);
    if (res.err) return out;
  }
}

transport::StreamConnPtr Dial(const std::string& addr) {
  transport::TCPDialer d;
  auto c = d.DialStream(base::Context::Background(), addr);
  EXPECT_TRUE(c.has_value());
  if (!c) return nullptr;
  // Hang guard only: every exchange here ends far sooner once fixed.
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);
  return std::move(*c);
}

// A peer on loopback: every connection gets a thread that runs `serve`;
// counts the connections it saw end (the other side closed).
class Peer {
 public:
  using Serve = std::function<void(transport::StreamConn&)>;
  explicit Peer(Serve serve) : serve_(std::move(serve)) {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    addr_ = listener_->Addr()->String();
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::lock_guard<std::mutex> lk(mu_);
        auto conn = std::shared_ptr<transport::StreamConn>(std::move(*c));
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] {
          serve_(*conn);
          // Then wait for the other side to let go.
          uint8_t b[4096];
          while (!conn->Read(b).err) {
          }
          ++ended_;
        });
      }
    });
  }
  ~Peer() {
    (void)listener_->Close();
    accept_.join();
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : threads_) t.join();
  }
  const std::string& Addr() const { return addr_; }
  int Accepted() {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(conns_.size());
  }
  int Ended() const { return ended_.load(); }

 private:
  Serve serve_;
  std::unique_ptr<transport::TCPListener> listener_;
  std::string addr_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<transport::StreamConn>> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> ended_{0};
};

// Reads one request head.
void ReadHead(transport::StreamConn& c) {
  std::string head;
  uint8_t b[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto r = c.Read(b);
    head.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) return;
  }
}

// A server for `handler` on a free port, served on a thread of its own.
class TestServer {
 public:
  explicit TestServer(httpproxy::HandlerPtr handler) : server_(std::make_shared<httpproxy::Server>(handler)) {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    addr_ = (*l)->Addr()->String();
    serve_ = std::thread([s = server_, l = std::move(*l)]() mutable { (void)s->Serve(std::move(l)); });
  }
  ~TestServer() {
    (void)server_->Close();
    serve_.join();
  }
  const std::string& Addr() const { return addr_; }

 private:
  std::shared_ptr<httpproxy::Server> server_;
  std::string addr_;
  std::thread serve_;
};

TEST(ForwardLimits, OriginsThatNeverAnswerGet504) {
  // Accepts, reads the request (or the TLS hello), and says nothing.
  Peer silent([](transport::StreamConn& c) { ReadHead(c); });
  httpproxy::ClientOptions opts;
  opts.responseHeaderTimeout = 300ms;
  opts.dialTimeout = 300ms;
  auto handler = httpproxy::NewForwardHandlerWithOptions(std::make_shared<transport::TCPDialer>(),
                                                         httpproxy::DefaultForwardTLS(), opts);
  TestServer server(handler);
  for (std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    auto c = Dial(server.Addr());
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Write(Bytes("GET " + scheme + "://" + silent.Addr() + "/ HTTP/1.1\r\nHost: a\r\n"
                                "Connection: close\r\n\r\n")).err);
    std::string got = ReadAll(*c);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nTimed out waiting for destination\n")) << got;
  }
  // The origin's connections were let go.
  EXPECT_TRUE(testutil::Eventually([&] { return silent.Ended() == 2; }));
}

// A SOCKS5 server that accepts and never answers holds a tunnel's dial. A
// client that sent bytes after its head and closed cannot be told from one
// that only half-closed: the dial limit ends both.
TEST(ConnectLimits, DialsOfClientsThatLeftEnd) {
  Peer socks([](transport::StreamConn& c) {
    uint8_t b[64];
    (void)c.Read(b);  // the greeting, left unanswered
  });
  auto dialer = mobileproxy::NewStreamDialerFromConfig("socks5://" + socks.Addr());
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  auto handler = httpproxy::NewConnectHandler(*dialer, {httpproxy::WithDialTimeout(300ms)});
  TestServer server(handler);
  const std::string connect = "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n";

  // Twenty clients send their first bytes after the head and close.
  constexpr int kGone = 20;
  for (int i = 0; i < kGone; ++i) {
    auto c = Dial(server.Addr());
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Write(Bytes(connect + "\x16\x03\x01 hello")).err);
    (void)c->Close();
  }
  EXPECT_TRUE(testutil::Eventually([&] { return socks.Ended() == kGone; }))
      << socks.Ended() << " of " << socks.Accepted() << " dials ended";

  // One that only half-closed is still there and gets the answer.
  auto c = Dial(server.Addr());
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Write(Bytes(connect + "early")).err);
  ASSERT_FALSE(c->CloseWrite());
  std::string got = ReadAll(*c);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nFailed to connect to 127.0.0.1:9: base dial failed\n")) << got;
}

TEST(ForwardLimits, IdleOriginConnectionsAreBoundedAndExpire) {
  std::vector<std::unique_ptr<Peer>> origins;
  for (int i = 0; i < 5; ++i) {
    origins.push_back(std::make_unique<Peer>([](transport::StreamConn& c) {
      ReadHead(c);
      (void)c.Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    }));
  }
  httpproxy::ClientOptions opts;
  opts.maxIdle = 3;
  opts.idleTimeout = 400ms;
  auto direct = std::make_shared<transport::TCPDialer>();
  httpproxy::Client client(
      [direct](const base::Context& ctx, std::string_view, std::string_view addr) {
        return direct->DialStream(ctx, addr);
      },
      nullptr, opts);
  for (auto& o : origins) {
    auto req = httpproxy::NewRequest(base::Context::Background(), "GET", "http://" + o->Addr() + "/", nullptr);
    ASSERT_TRUE(req.has_value());
    auto resp = client.Do(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(ReadAll(*(*resp)->Body), "ok");
    (*resp)->Body->Close();
  }
  // Three kept, the two oldest closed to make room.
  EXPECT_EQ(client.IdleConnections(), 3u);
  EXPECT_TRUE(testutil::Eventually([&] { return origins[0]->Ended() == 1 && origins[1]->Ended() == 1; }));
  EXPECT_EQ(origins[4]->Ended(), 0);
  // And the rest once their time is up, with no request to look at them.
  EXPECT_TRUE(testutil::Eventually([&] { return client.IdleConnections() == 0; }));
  for (auto& o : origins) EXPECT_TRUE(testutil::Eventually([&] { return o->Ended() == 1; }));
}

}  // namespace
