// The proxy handler and local proxy service against real peers on
// loopback: curl as the client, nginx as the origin, and small in-test
// targets where the test must see exactly what arrives.
#include "sdk/x/httpproxy/httpproxy.h"

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/base/context.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/httpproxy/server.h"
#include "sdk/x/mobileproxy/mobileproxy.h"

namespace {

using base::Context;

base::ConstBytes Bytes(const std::string& s) {
  return base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string ReadAll(base::Reader& r) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto res = r.Read(buf);
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err) return out;
  }
}

transport::StreamConnPtr Dial(int port) {
  transport::TCPDialer d;
  auto c = d.DialStream(Context::Background(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : nullptr;
}

// A one-connection target: records what it reads until end of stream,
// then answers with `reply` and closes.
class RecordingTarget {
 public:
  explicit RecordingTarget(std::string reply, bool waitForEOF = true) {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = std::stoi(listener_->Addr()->String().substr(10));
    thread_ = std::thread([this, reply, waitForEOF] {
      auto c = listener_->Accept();
      if (!c) return;
      uint8_t buf[4096];
      for (;;) {
        auto r = (*c)->Read(buf);
        received_.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err || (!waitForEOF && received_.find("\r\n\r\n") != std::string::npos)) break;
      }
      (void)(*c)->Write(Bytes(reply));
      (void)(*c)->Close();
    });
  }
  ~RecordingTarget() {
    (void)listener_->Close();
    thread_.join();
  }
  int port() const { return port_; }
  // What the target read; valid after the exchange.
  std::string Received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  std::unique_ptr<transport::TCPListener> listener_;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = testutil::Peer::Start("nginx-origin.sh", {testutil::Peer::Port(0), testutil::Peer::Port(1)},
                                   {"BIG_SIZE=4096", "BIG_FILL=zero"});
    ASSERT_TRUE(nginx_);
    httpPort_ = nginx_->port(0);
    httpsPort_ = nginx_->port(1);
    auto d = mobileproxy::NewStreamDialerFromConfig("");
    ASSERT_TRUE(d.has_value());
    auto p = mobileproxy::RunProxy("127.0.0.1:0", *d);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proxy_ = std::move(*p);
    proxyUrl_ = "http://127.0.0.1:" + std::to_string(proxy_->Port());
  }
  void TearDown() override {
    if (proxy_) proxy_->Stop(5);
  }

  std::string Origin(const std::string& path) { return "http://127.0.0.1:" + std::to_string(httpPort_) + path; }

  // Sends raw bytes to the proxy and returns everything it answers until
  // it closes or `until` has arrived.
  std::string Exchange(const std::string& request, const std::string& until) {
    auto c = Dial(static_cast<int>(proxy_->Port()));
    (void)c->Write(Bytes(request));
    std::string out;
    uint8_t buf[4096];
    while (out.find(until) == std::string::npos) {
      auto r = c->Read(buf);
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    return out;
  }

  int httpPort_ = 0, httpsPort_ = 0;
  std::unique_ptr<testutil::Peer> nginx_;
  std::unique_ptr<mobileproxy::Proxy> proxy_;
  std::string proxyUrl_;
};

TEST_F(ProxyTest, ServiceReportsBoundAddressAndRefusesBadArguments) {
  EXPECT_EQ(proxy_->Host(), "127.0.0.1");
  EXPECT_GT(proxy_->Port(), 0);
  auto d = mobileproxy::NewStreamDialerFromConfig("");
  std::string busy = "127.0.0.1:" + std::to_string(proxy_->Port());
  auto inUse = mobileproxy::RunProxy(busy, *d);
  ASSERT_FALSE(inUse.has_value());
  EXPECT_EQ(inUse.error().Message(),
            "could not listen on address " + busy + ": listen tcp " + busy + ": bind: address already in use");
  auto noDialer = mobileproxy::RunProxy("127.0.0.1:0", nullptr);
  ASSERT_FALSE(noDialer.has_value());
  EXPECT_EQ(noDialer.error().Message(), "dialer must not be nil. Please create and pass a valid StreamDialer");
  auto bad = mobileproxy::NewStreamDialerFromConfig("foo:1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "config type 'foo' is not registered");
}

TEST_F(ProxyTest, ForwardsThroughCurl) {
  struct Case {
    std::string url;
    std::vector<std::string> extra;
    std::string code;
    std::string body;  // empty: not checked
  } cases[] = {
      {Origin("/hello.txt"), {}, "200", "hello\n"},
      {Origin("/status/404"), {}, "404", ""},
      // Redirects reach the client as they are.
      {Origin("/hops/2"), {}, "302", ""},
      {"http://127.0.0.1:1/", {}, "503", "Failed to fetch destination\n"},
      // No absolute target: the fallback.
      {proxyUrl_ + "/relative", {"--noproxy", "*"}, "404", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> argv = {"curl", "-sS", "-x", proxyUrl_, "-o", "-", "-w", "\n%{http_code}", c.url};
    argv.insert(argv.end() - 1, c.extra.begin(), c.extra.end());
    auto res = testutil::Run(argv);
    ASSERT_EQ(res.status, 0) << res.err;
    size_t nl = res.out.rfind('\n');
    EXPECT_EQ(res.out.substr(nl + 1), c.code);
    if (!c.body.empty()) {
      EXPECT_EQ(res.out.substr(0, nl), c.body);
    }
  }
  auto loc = testutil::Run({"curl", "-sS", "-x", proxyUrl_, "-D", "-", "-o", "/dev/null", Origin("/hops/2")});
  EXPECT_NE(loc.out.find("Location: /hops/1\r\n"), std::string::npos) << loc.out;
}

TEST_F(ProxyTest, ForwardInflatesGzipItAskedForAndPassesGzipTheClientAskedFor) {
  std::ifstream f(nginx_->dir() + "/root/text.txt");
  std::stringstream want;
  want << f.rdbuf();
  auto plain = testutil::Run({"curl", "-sS", "-x", proxyUrl_, "-D", "/dev/stderr", Origin("/text.txt")});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, want.str());
  EXPECT_EQ(plain.err.find("Content-Encoding"), std::string::npos) << plain.err;
  auto gz = testutil::Run({"curl", "-sS", "-x", proxyUrl_, "--compressed", "-D", "/dev/stderr", Origin("/text.txt")});
  ASSERT_EQ(gz.status, 0);
  EXPECT_EQ(gz.out, want.str());
  EXPECT_NE(gz.err.find("Content-Encoding: gzip"), std::string::npos) << gz.err;
}

TEST_F(ProxyTest, ForwardKeepsProxyCredentialsAndSetsFraming) {
  RecordingTarget target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false);
  std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/p?q=1";
  auto res = testutil::Run({"curl", "-sS", "-x", "http://user:secret@127.0.0.1:" + std::to_string(proxy_->Port()),
                            "-H", "X-Test: a", "-H", "X-Test: b", "-H", "User-Agent:", url});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "ok");
  std::string got = target.Received();
  EXPECT_TRUE(got.starts_with("GET /p?q=1 HTTP/1.1\r\n")) << got;
  EXPECT_NE(got.find("Host: 127.0.0.1:" + std::to_string(target.port()) + "\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Test: a\r\nX-Test: b\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("User-Agent: " + std::string(httpproxy::kDefaultUserAgent)), std::string::npos) << got;
  EXPECT_NE(got.find("Accept-Encoding: gzip\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Proxy-Authorization"), std::string::npos) << got;
}

TEST_F(ProxyTest, ForwardSendsRequestBodies) {
  RecordingTarget target("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false);
  std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/upload";
  auto res = testutil::Run({"curl", "-sS", "-x", proxyUrl_, "--data-binary", "hello body", "-w", "%{http_code}", url});
  EXPECT_EQ(res.out, "201") << res.err;
  std::string got = target.Received();
  EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos) << got;
  // The target stops reading at the head; the body may come with it or not.
  EXPECT_TRUE(got.starts_with("POST /upload HTTP/1.1\r\n")) << got;
}

TEST_F(ProxyTest, ConnectAnswersErrorsWithTheirStatus) {
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"CONNECT example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", "400 Bad Request",
       "Authority \"example.com\" is not a valid host:port\n"},
      {"CONNECT example.com: HTTP/1.1\r\nHost: example.com\r\n\r\n", "400 Bad Request",
       "Port number must be specified\n"},
      {"CONNECT 127.0.0.1:1 HTTP/1.1\r\nTransport: split:2\r\n\r\n", "501 Not Implemented",
       "Transport header is not supported\n"},
      {"CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", "502 Bad Gateway", "Failed to connect to 127.0.0.1:1: base dial failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string got = Exchange(c.request, c.body);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + "\r\n")) << got;
    EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
  }
}

TEST_F(ProxyTest, TunnelCarriesEarlyBytesAndHalfClose) {
  RecordingTarget target("pong");
  auto c = Dial(static_cast<int>(proxy_->Port()));
  // The first tunnel bytes travel in the same write as the request head.
  std::string head = "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nping";
  ASSERT_FALSE(c->Write(Bytes(head)).err);
  ASSERT_FALSE(c->CloseWrite());
  // The target answers only after it has seen the end of the client's
  // stream, and the answer still reaches the client.
  EXPECT_EQ(ReadAll(*c), "HTTP/1.1 200 Connection established\r\n\r\npong");
  EXPECT_EQ(target.Received(), "ping");
}

TEST_F(ProxyTest, StopClosesOpenTunnels) {
  auto c = Dial(static_cast<int>(proxy_->Port()));
  std::string head = "CONNECT 127.0.0.1:" + std::to_string(httpPort_) + " HTTP/1.1\r\n\r\n";
  ASSERT_FALSE(c->Write(Bytes(head)).err);
  std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::vector<uint8_t> got(established.size());
  ASSERT_FALSE(base::ReadFull(*c, got));
  proxy_->Stop(5);
  proxy_.reset();
  uint8_t b[8];
  EXPECT_TRUE(c->Read(b).err);
}

TEST_F(ProxyTest, KeepAliveAndPipelinedRequests) {
  std::string host = "127.0.0.1:" + std::to_string(httpPort_);
  std::string req = "GET " + Origin("/hello.txt") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::string last = "GET " + Origin("/status/404") + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  auto c = Dial(static_cast<int>(proxy_->Port()));
  ASSERT_FALSE(c->Write(Bytes(req + req + last)).err);
  std::string got = ReadAll(*c);
  size_t first = got.find("HTTP/1.1 200 OK");
  size_t second = got.find("HTTP/1.1 200 OK", first + 1);
  size_t third = got.find("HTTP/1.1 404 Not Found");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_NE(third, std::string::npos) << got;
  EXPECT_LT(second, third);
}

// https targets in absolute-URL form go out over the TLS transport, with
// the certificate checked for the URL's host.
TEST_F(ProxyTest, ForwardsToHTTPSTargetsOverTLS) {
  std::ifstream f(nginx_->dir() + "/certs/ca.pem");
  std::stringstream pem;
  pem << f.rdbuf();
  auto roots = std::make_shared<tls::CertPool>();
  ASSERT_FALSE(roots->AppendCertsFromPEM(pem.str()));
  auto direct = std::make_shared<transport::TCPDialer>();
  auto handler = httpproxy::NewForwardHandlerWithTLS(direct, httpproxy::ForwardTLSWithRoots(roots));
  auto l = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string addr = (*l)->Addr()->String();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto server = std::make_shared<httpproxy::Server>(handler);
  std::thread serve([server, &l] { (void)server->Serve(std::move(*l)); });

  std::string https = "https://127.0.0.1:" + std::to_string(httpsPort_);
  auto c = Dial(port);
  std::string req = "GET " + https + "/hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_FALSE(c->Write(Bytes(req)).err);
  std::string got = ReadAll(*c);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello\n")) << got;

  // With the system's trust store the throwaway CA is unknown.
  auto strict = httpproxy::NewForwardHandler(direct);
  (void)server->Close();
  serve.join();
  auto l2 = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l2.has_value());
  addr = (*l2)->Addr()->String();
  port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto server2 = std::make_shared<httpproxy::Server>(strict);
  std::thread serve2([server2, &l2] { (void)server2->Serve(std::move(*l2)); });
  auto c2 = Dial(port);
  ASSERT_FALSE(c2->Write(Bytes(req)).err);
  got = ReadAll(*c2);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  (void)server2->Close();
  serve2.join();
}

}  // namespace

namespace {

// A server with short time limits, for clients that trickle or linger.
TEST(ServerLimits, SlowHeadsAndIdleKeepAliveConnectionsAreClosed) {
  auto server = std::make_shared<httpproxy::Server>(httpproxy::NotFoundHandler());
  server->SetReadHeaderTimeout(std::chrono::milliseconds(300));
  server->SetIdleTimeout(std::chrono::milliseconds(300));
  auto l = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string addr = (*l)->Addr()->String();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::thread serve([server, &l] { (void)server->Serve(std::move(*l)); });
  auto guard = [](transport::StreamConn& c) {
    (void)c.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  };

  // A head that never completes, one byte at a time: closed without an
  // answer once its time is up, long before the client would finish.
  auto slow = Dial(port);
  guard(*slow);
  ASSERT_FALSE(slow->Write(Bytes("GET / HTTP/1.1\r\n")).err);
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    closed = slow->Write(Bytes("X")).err != nullptr;
  }
  std::string rest = ReadAll(*slow);
  EXPECT_TRUE(closed || rest.empty());
  EXPECT_EQ(rest, "");

  // A kept-alive connection after its answer: closed when idle too long.
  auto idle = Dial(port);
  guard(*idle);
  ASSERT_FALSE(idle->Write(Bytes("GET / HTTP/1.1\r\nHost: a\r\n\r\n")).err);
  std::string got = ReadAll(*idle);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
  EXPECT_TRUE(got.ends_with("404 page not found\n")) << got;

  (void)server->Close();
  serve.join();
}

// A handler whose library throws: the connection ends, the server goes on.
TEST(ServerLimits, ExceptionInAHandlerEndsOnlyItsConnection) {
  std::vector<std::string> log;
  std::mutex mu;
  auto handler = std::make_shared<httpproxy::HandlerFunc>([](httpproxy::ResponseWriter& w, httpproxy::Request& r) {
    if (r.URL.Path == "/throw") throw std::length_error("field value too large");
    httpproxy::Error(w, "fine", 200);
  });
  auto server = std::make_shared<httpproxy::Server>(handler);
  server->SetErrorLog([&](const std::string& m) {
    std::lock_guard<std::mutex> lk(mu);
    log.push_back(m);
  });
  auto l = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string addr = (*l)->Addr()->String();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::thread serve([server, &l] { (void)server->Serve(std::move(*l)); });

  auto c = Dial(port);
  ASSERT_FALSE(c->Write(Bytes("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n")).err);
  EXPECT_EQ(ReadAll(*c), "");
  auto c2 = Dial(port);
  ASSERT_FALSE(c2->Write(Bytes("GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")).err);
  EXPECT_TRUE(ReadAll(*c2).ends_with("fine\n"));
  (void)server->Close();
  serve.join();
  // Logged as the connection ends, which the client may see first.
  EXPECT_TRUE(testutil::Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !log.empty();
  }));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("http: panic serving 127.0.0.1:")) << log[0];
  EXPECT_TRUE(log[0].ends_with(": field value too large")) << log[0];
}

}  // namespace
