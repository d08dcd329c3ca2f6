#include "sdk/x/httpconnect/httpconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <random>
#include <sstream>

#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/bytes_only.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/tcp.h"

namespace {

using base::Context;
using httpconnect::Header;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Loopback TCP servers standing in for tunnel targets.
class TargetServer {
 public:
  enum Mode { kEcho, kBye, kSilent };
  explicit TargetServer(Mode mode) : mode_(mode) {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
    accept_.Start([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::shared_ptr<transport::StreamConn> conn = std::move(*c);
        base::Go([conn, mode = mode_] {
          if (mode == kEcho) {
            base::Copy(*conn, *conn);
            (void)conn->CloseWrite();
          } else if (mode == kBye) {
            const char bye[] = "bye";
            (void)conn->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(bye), 3));
            (void)conn->Close();
            return;
          }
          uint8_t b[512];
          while (!conn->Read(b).err) {
          }
          (void)conn->Close();
        });
      }
    });
  }
  ~TargetServer() {
    (void)l_->Close();
    accept_.Join();
  }
  std::string Addr() const { return l_->Addr()->String(); }
  int Port() const { return std::stoi(Addr().substr(Addr().rfind(':') + 1)); }

 private:
  Mode mode_;
  std::unique_ptr<transport::TCPListener> l_;
  base::Task accept_;
};

std::string Basic(const std::string& userpass) { return "Basic " + testutil::Base64(userpass); }

enum class Kind { kHTTP1, kHTTP2 };

struct ProxyCase {
  std::string name;
  Kind kind;
  bool tls;
  int port;
  std::string userpass;  // required credentials, empty for none
  int wrongAuthStatus = 407;  // tinyproxy answers wrong credentials with 401
};

// Every proxy of the tests, started on first use and stopped at exit:
// squid (plain and TLS, Basic auth), tinyproxy (plain, behind stunnel for
// TLS, and with Basic auth), nghttpx as an HTTP/2 proxy (TLS and
// cleartext). One CA for all.
struct Env {
  testutil::TempDir certs;
  std::vector<std::unique_ptr<testutil::Peer>> peers;
  std::vector<ProxyCase> cases;
  std::shared_ptr<tls::CertPool> roots = std::make_shared<tls::CertPool>();
  bool ok = false;

  Env() {
    if (!testutil::MakeCerts(certs.path())) return;
    std::vector<std::string> env = {"CERT_DIR=" + certs.path()};
    // Each start puts the ports chosen for Port(0) and Port(1) in `a`, `b`.
    auto start = [&](const std::string& script, std::vector<std::string> args, int* a, int* b = nullptr) {
      auto p = testutil::Peer::Start(script, args, env);
      if (!p) return false;
      *a = p->port(0);
      if (b) *b = p->port(1);
      peers.push_back(std::move(p));
      return true;
    };
    using testutil::Peer;
    int squid, squidTLS, tiny, tinyTLS, tinyAuth, ngTLS, ngPlain, h2;
    if (!start("http-proxy-squid.sh", {Peer::Port(0), Peer::Port(1), "user:pw"}, &squid, &squidTLS) ||
        !start("http-proxy-tinyproxy.sh", {Peer::Port()}, &tiny) ||
        !start("tls-wrap-stunnel.sh", {Peer::Port(), std::to_string(tiny)}, &tinyTLS) ||
        !start("http-proxy-tinyproxy.sh", {Peer::Port(), "tiny:secret"}, &tinyAuth) ||
        !start("h2-proxy-nghttpx.sh", {Peer::Port(0), Peer::Port(1)}, &ngTLS, &ngPlain) ||
        !start("h2-connect-server.sh", {Peer::Port()}, &h2)) {
      return;
    }
    cases = {
        {"squid", Kind::kHTTP1, false, squid, "user:pw"},
        {"squid-tls", Kind::kHTTP1, true, squidTLS, "user:pw"},
        {"tinyproxy", Kind::kHTTP1, false, tiny, ""},
        {"tinyproxy-stunnel", Kind::kHTTP1, true, tinyTLS, ""},
        {"tinyproxy-auth", Kind::kHTTP1, false, tinyAuth, "tiny:secret", 401},
        {"nghttpx-tls", Kind::kHTTP2, true, ngTLS, ""},
        {"nghttpx-h2c", Kind::kHTTP2, false, ngPlain, ""},
        {"h2-connect-server", Kind::kHTTP2, false, h2, ""},
    };
    ok = !roots->AppendCertsFromPEM(Slurp(certs.path() + "/ca.pem"));
  }

  const ProxyCase& Case(const std::string& name) const {
    for (const auto& c : cases) {
      if (c.name == name) return c;
    }
    std::abort();
  }
};

Env& TheEnv() {
  static auto* env = new Env();
  static struct Stopper {
    ~Stopper() { delete env; }
  } stopper;
  return *env;
}

std::shared_ptr<httpconnect::ConnectClient> Client(const ProxyCase& pc, Header headers = {}, bool withAuth = true,
                                                   std::string addr = "") {
  auto base = std::make_shared<transport::TCPDialer>();
  std::vector<httpconnect::TransportOption> topts;
  if (pc.tls) {
    topts.push_back(httpconnect::WithTLSOptions(
        {tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>("127.0.0.1", TheEnv().roots))}));
  } else {
    topts.push_back(httpconnect::WithPlainHTTP());
  }
  if (addr.empty()) addr = "127.0.0.1:" + std::to_string(pc.port);
  auto rt = pc.kind == Kind::kHTTP1 ? httpconnect::NewHTTPProxyTransport(base, addr, topts)
                                    : httpconnect::NewH2ProxyTransport(base, addr, topts);
  EXPECT_TRUE(rt.has_value());
  if (withAuth && !pc.userpass.empty()) headers.Set("Proxy-Authorization", Basic(pc.userpass));
  auto c = httpconnect::NewConnectClient(*rt, {httpconnect::WithHeaders(headers)});
  EXPECT_TRUE(c.has_value());
  return *c;
}

class Proxies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TheEnv().ok);
    cases_ = &TheEnv().cases;
  }
  const std::vector<ProxyCase>* cases_ = nullptr;
};

// The contract suite over tunnels through real proxies. The proxies close
// the whole tunnel when either end half-closes (squid, tinyproxy), or do not
// pass the end of a CONNECT stream on (nghttpx, which keeps its backend
// open), so half-close over HTTP/2 (END_STREAM both ways) is shown through
// the python3-h2 server, which passes it on.
conntest::Options ContractOptions(const ProxyCase& pc) {
  conntest::Options o;
  o.largeBytes = 2 << 20;
  if (pc.name == "h2-connect-server") return o;
  std::string why = pc.kind == Kind::kHTTP1 ? "the proxy closes the whole tunnel on a half-close"
                                            : "nghttpx does not pass the end of a tunnel stream on";
  o.noHalfCloseFromConn = why;
  o.noHalfCloseFromPeer = why;
  return o;
}

const bool kContracts = [] {
  for (std::string name : {"squid", "tinyproxy-stunnel", "nghttpx-tls", "nghttpx-h2c", "h2-connect-server"}) {
    // Built on first use, so the proxies start only when the tests run.
    conntest::Factory make = [name](const base::Context& ctx) {
      // A tunnel stays bound to its dial context, which the suite ends once
      // the pair is made; dial under one that lives as long as the tunnel.
      auto f = conntest::ViaDialer([name](const base::Context&, const std::string& addr) {
        return Client(TheEnv().Case(name))->DialStream(base::Context::Background(), addr);
      });
      return f(ctx);
    };
    bool h2 = name.rfind("nghttpx", 0) == 0 || name == "h2-connect-server";
    ProxyCase pc{name, h2 ? Kind::kHTTP2 : Kind::kHTTP1, false, 0, ""};
    conntest::Options o = ContractOptions(pc);
    o.dialSilent = [name](const base::Context& ctx, const std::string& silentAddr) {
      return Client(TheEnv().Case(name), {}, true, silentAddr)->DialStream(ctx, "127.0.0.1:9");
    };
    conntest::RegisterContractTests("HTTPConnect-" + name, make, o);
  }
  return true;
}();

TEST_F(Proxies, ConcurrentTunnelsAreByteExact) {
  TargetServer echo(TargetServer::kEcho);
  std::mt19937 rng(1);
  std::vector<std::string> payloads;
  for (size_t size : {size_t(1), size_t(16384), size_t(100001), size_t(1 << 20)}) {
    std::string p(size, '\0');
    for (auto& ch : p) ch = static_cast<char>(rng());
    payloads.push_back(std::move(p));
  }
  for (const auto& pc : *cases_) {
    SCOPED_TRACE(pc.name);
    auto client = Client(pc);
    // HTTP/2: all tunnels are streams of one connection.
    int tunnels = pc.kind == Kind::kHTTP2 ? 24 : 6;
    std::atomic<int> ok{0};
    std::vector<std::string> errors(tunnels);
    {
      std::vector<std::unique_ptr<base::Task>> tasks;
      for (int i = 0; i < tunnels; ++i) {
        tasks.push_back(std::make_unique<base::Task>());
        tasks.back()->Start([&, i] {
          const std::string& p = payloads[i % payloads.size()];
          auto conn = client->DialStream(Context::Background(), echo.Addr());
          if (!conn) {
            errors[i] = conn.error().Message();
            return;
          }
          base::Task writer;
          writer.Start([&] { (void)(*conn)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(p.data()), p.size())); });
          std::string back(p.size(), '\0');
          base::Error err = base::ReadFull(**conn, base::Bytes(reinterpret_cast<uint8_t*>(back.data()), back.size()));
          writer.Join();
          if (err) errors[i] = err.Message();
          if (!err && back == p) ok++;
        });
      }
    }
    EXPECT_EQ(ok.load(), tunnels) << errors[0];
  }
}

TEST_F(Proxies, TargetClosingEndsTheTunnel) {
  TargetServer bye(TargetServer::kBye);
  for (const auto& pc : *cases_) {
    SCOPED_TRACE(pc.name);
    auto conn = Client(pc)->DialStream(Context::Background(), bye.Addr());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ((*conn)->LocalAddr(), nullptr);
    EXPECT_EQ((*conn)->RemoteAddr()->String(), bye.Addr());
    EXPECT_EQ((*conn)->RemoteAddr()->Network(), "tcp");
    std::string got;
    uint8_t buf[64];
    base::IoResult r;
    do {
      r = (*conn)->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
    } while (!r.err);
    EXPECT_EQ(got, "bye");
    EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.Message();
  }
}

TEST_F(Proxies, RefusalsAreUnexpectedStatusCodes) {
  TargetServer echo(TargetServer::kEcho);
  int closed = testutil::FreePort();  // nothing listens there
  for (const auto& pc : *cases_) {
    SCOPED_TRACE(pc.name);
    if (!pc.userpass.empty()) {
      auto none = Client(pc, {}, false)->DialStream(Context::Background(), echo.Addr());
      ASSERT_FALSE(none.has_value());
      EXPECT_EQ(none.error().Message(), "unexpected status code: 407");
      auto wrong = Client(pc, {{"Proxy-Authorization", {Basic("user:wrong")}}}, false)
                       ->DialStream(Context::Background(), echo.Addr());
      ASSERT_FALSE(wrong.has_value());
      EXPECT_EQ(wrong.error().Message(), "unexpected status code: " + std::to_string(pc.wrongAuthStatus));
    }
    auto refused = Client(pc)->DialStream(Context::Background(), "127.0.0.1:" + std::to_string(closed));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message().rfind("unexpected status code: 5", 0), 0u) << refused.error().Message();
  }
}

TEST_F(Proxies, EndingTheDialContextEndsTheTunnel) {
  TargetServer silent(TargetServer::kSilent);
  for (const auto& pc : *cases_) {
    SCOPED_TRACE(pc.name);
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    auto conn = Client(pc)->DialStream(ctx, silent.Addr());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    base::Task reader;
    base::IoResult r;
    reader.Start([&] {
      uint8_t buf[16];
      r = (*conn)->Read(buf);
    });
    cancel();
    reader.Join();
    EXPECT_TRUE(base::Is(r.err, base::ErrCanceled)) << r.err.Message();
  }
}

// A base dialer that keeps the contexts it was asked to dial under.
class RecordingDialer final : public transport::StreamDialer {
 public:
  base::Result<transport::StreamConnPtr> DialStream(const Context& ctx, std::string_view addr) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      ctxs.push_back(ctx);
    }
    return transport::TCPDialer().DialStream(ctx, addr);
  }
  std::mutex mu;
  std::vector<Context> ctxs;
};

// The handshake limit ends with the handshake: what the base dialer bound to
// its context (a tunnel through another proxy would be) lives on past it,
// until the tunnel over HTTP/1.1 closes.
TEST_F(Proxies, TheHandshakeLimitEndsWithTheHandshake) {
  TargetServer echo(TargetServer::kEcho);
  for (std::string name : {"tinyproxy", "h2-connect-server"}) {
    SCOPED_TRACE(name);
    const ProxyCase& pc = TheEnv().Case(name);
    auto rec = std::make_shared<RecordingDialer>();
    std::vector<httpconnect::TransportOption> topts = {httpconnect::WithPlainHTTP(),
                                                       httpconnect::WithHandshakeTimeout(std::chrono::milliseconds(50))};
    std::string addr = "127.0.0.1:" + std::to_string(pc.port);
    auto rt = pc.kind == Kind::kHTTP1 ? httpconnect::NewHTTPProxyTransport(rec, addr, topts)
                                      : httpconnect::NewH2ProxyTransport(rec, addr, topts);
    ASSERT_TRUE(rt.has_value());
    auto client = httpconnect::NewConnectClient(*rt);
    ASSERT_TRUE(client.has_value());
    auto conn = (*client)->DialStream(Context::Background(), echo.Addr());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    // Well past the limit.
    (void)base::Sleep(Context::Background(), std::chrono::milliseconds(200));
    ASSERT_EQ(rec->ctxs.size(), 1u);
    EXPECT_FALSE(rec->ctxs[0].Err());
    ASSERT_FALSE((*conn)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>("ping"), 4)).err);
    uint8_t buf[4];
    ASSERT_FALSE(base::ReadFull(**conn, buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
    (void)(*conn)->Close();
    if (pc.kind == Kind::kHTTP1) {
      EXPECT_TRUE(rec->ctxs[0].Err());
    }
  }
}

// A proxy that accepts and never answers: the dial ends with its context.
TEST(HTTPConnect, DialEndsWithItsContext) {
  TargetServer silent(TargetServer::kSilent);
  auto base = std::make_shared<transport::TCPDialer>();
  for (bool h2 : {false, true}) {
    auto rt = h2 ? httpconnect::NewH2ProxyTransport(base, silent.Addr(), {httpconnect::WithPlainHTTP()})
                 : httpconnect::NewHTTPProxyTransport(base, silent.Addr(), {httpconnect::WithPlainHTTP()});
    ASSERT_TRUE(rt.has_value());
    auto client = httpconnect::NewConnectClient(*rt);
    ASSERT_TRUE(client.has_value());
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto conn = (*client)->DialStream(ctx, "127.0.0.1:9");
    cancel();
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(base::Is(conn.error(), base::ErrContextDeadline)) << conn.error().Message();
    EXPECT_EQ(conn.error().Message().rfind("do: Connect \"http://127.0.0.1:9\": ", 0), 0u) << conn.error().Message();
  }
}

// A plain HTTP/1.1 proxy on loopback for one connection: it reads the
// request head, sends each of `writes` in a write of its own (running
// `before(i)` ahead of write i, where a test may hold it back), then waits
// for the client to go.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<std::string> writes, std::function<void(size_t)> before = nullptr) {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    l_ = std::move(*l);
    server_.Start([this, writes = std::move(writes), before = std::move(before)] {
      auto c = l_->Accept();
      if (!c) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        auto r = (*c)->Read(base::Bytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
        head_.append(buf, r.n);
        if (r.err) return;
      }
      for (size_t i = 0; i < writes.size(); ++i) {
        if (before) before(i);
        (void)(*c)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(writes[i].data()), writes[i].size()));
      }
      uint8_t b[1];
      (void)(*c)->Read(b);
    });
  }
  ~ScriptedProxy() { Join(); }

  // A CONNECT client through this proxy, with `options`.
  base::Result<transport::StreamDialerPtr> Client(std::vector<httpconnect::ClientOption> options = {}) {
    auto rt = httpconnect::NewHTTPProxyTransport(std::make_shared<transport::TCPDialer>(), l_->Addr()->String(),
                                                 {httpconnect::WithPlainHTTP()});
    if (!rt) return base::Fail(rt.error());
    auto client = httpconnect::NewConnectClient(*rt, std::move(options));
    if (!client) return base::Fail(client.error());
    return transport::StreamDialerPtr(*client);
  }
  // Waits until the client has gone; the request head is complete then.
  void Join() { server_.Join(); }
  const std::string& head() const { return head_; }

 private:
  std::unique_ptr<transport::TCPListener> l_;
  base::Task server_;
  std::string head_;
};

// Records the request head a client sends, answers 200 and echoes.
TEST(HTTPConnect, RequestHeadOnTheWire) {
  // The answer and the tunnel's first bytes arrive in one segment.
  ScriptedProxy proxy({"HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nearly"});
  auto client = proxy.Client({httpconnect::WithHeaders({{"x-first", {"1"}}}),
                              httpconnect::WithHeaders({{"proxy-authorization", {"Bearer t"}}})});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto conn = (*client)->DialStream(Context::Background(), "[::1]:443");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  uint8_t buf[5];
  ASSERT_FALSE(base::ReadFull(**conn, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "early");
  (void)(*conn)->Close();
  proxy.Join();
  const std::string& head = proxy.head();
  EXPECT_EQ(head.rfind("CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nProxy-Authorization: Bearer t\r\n"), std::string::npos) << head;
  // A later WithHeaders replaces an earlier one.
  EXPECT_EQ(head.find("X-First"), std::string::npos) << head;
  EXPECT_EQ((*conn)->RemoteAddr()->String(), "[::1]:443");
}

// A proxy that answers 100 Continue (in a write of its own) before its 200.
TEST(HTTPConnect, InterimAnswersAreSkipped) {
  ScriptedProxy proxy({"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nhi"});
  auto client = proxy.Client();
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto conn = (*client)->DialStream(Context::Background(), "127.0.0.1:443");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  uint8_t buf[2];
  ASSERT_FALSE(base::ReadFull(**conn, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "hi");
  (void)(*conn)->Close();
  proxy.Join();
}

// A relay gives up an idle tunnel's fiber only when the tunnel can tell it
// when to read again: an HTTP/1.1 tunnel says so for the bytes that came
// with the answer, and then for the proxy's connection. Runs in a process of
// its own under ctest (it starts the runtime).
TEST(HTTPConnect, IdleHTTP1TunnelReportsReadiness) {
  base::StartRuntime(2);
  base::Event sendMore;
  ScriptedProxy proxy({"HTTP/1.1 200 OK\r\n\r\nearly", "later"}, [&](size_t i) {
    if (i == 1) sendMore.Wait();
  });
  auto client = proxy.Client();
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto conn = (*client)->DialStream(Context::Background(), "127.0.0.1:443");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(10));

  // The early bytes are ready at once.
  base::Event early;
  ASSERT_TRUE((*conn)->NotifyReadable([&] { early.Notify(); }));
  ASSERT_FALSE(early.Wait(ctx));
  uint8_t buf[5];
  ASSERT_FALSE(base::ReadFull(**conn, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "early");

  // Then the proxy's socket is watched: nothing until it sends.
  std::atomic<bool> fired{false};
  base::Event later;
  ASSERT_TRUE((*conn)->NotifyReadable([&] {
    fired = true;
    later.Notify();
  }));
  EXPECT_FALSE(fired.load());
  sendMore.Notify();
  ASSERT_FALSE(later.Wait(ctx));
  ASSERT_FALSE(base::ReadFull(**conn, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "later");
  (void)(*conn)->Close();
  proxy.Join();
}

TEST(HTTPConnect, ArgumentErrors) {
  auto base = std::make_shared<transport::TCPDialer>();
  EXPECT_EQ(httpconnect::NewHTTPProxyTransport(nullptr, "a:1").error().Message(), "dialer must not be nil");
  EXPECT_EQ(httpconnect::NewH2ProxyTransport(nullptr, "a:1").error().Message(), "dialer must not be nil");
  EXPECT_EQ(httpconnect::NewH3ProxyTransport(nullptr, "a:1").error().Message(), "conn must not be nil");
  EXPECT_EQ(httpconnect::NewConnectClient(nullptr).error().Message(), "transport must not be nil");
  auto bad = httpconnect::NewHTTPProxyTransport(base, "proxy");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("failed to parse proxy address proxy: ", 0), 0u) << bad.error().Message();

  auto rt = httpconnect::NewHTTPProxyTransport(base, "127.0.0.1:1", {httpconnect::WithPlainHTTP()});
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->Scheme(), "http");
  auto tlsRT = httpconnect::NewHTTPProxyTransport(base, "127.0.0.1:1",
                                                  {httpconnect::WithPlainHTTP(), httpconnect::WithTLSOptions({})});
  EXPECT_EQ((*tlsRT)->Scheme(), "https");
  auto client = httpconnect::NewConnectClient(*rt);
  for (std::string addr : {"1.2.3.4", "1.2.3.4:99999", "host:nosuchservice"}) {
    auto c = (*client)->DialStream(Context::Background(), addr);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message().rfind("failed to parse remote address " + addr + ": ", 0), 0u)
        << c.error().Message();
  }
  // Line breaks in a configured value never reach the wire.
  auto inj = httpconnect::NewConnectClient(*rt, {httpconnect::WithHeaders({{"Proxy-Authorization", {"x\r\nX-Evil: 1"}}})});
  auto c = (*inj)->DialStream(Context::Background(), "1.2.3.4:443");
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find("invalid header field value"), std::string::npos) << c.error().Message();
}

// A proxy exchange that answers 200 at once, with a tunnel whose closing
// fails as told.
class CloseFailsRT final : public httpconnect::ProxyRoundTripper {
 public:
  CloseFailsRT(base::Error readErr, base::Error closeErr) : readErr_(readErr), closeErr_(closeErr) {}
  base::Result<httpconnect::Response> RoundTrip(const Context&, const httpconnect::Request&) override {
    class FailingBody final : public transport::BytesOnlyConn {
     public:
      FailingBody(base::Error r, base::Error c) : readErr_(r), closeErr_(c) {}
      base::IoResult Read(base::Bytes) override { return {0, base::ErrEOF}; }
      base::IoResult Write(base::ConstBytes b) override { return {b.size(), nullptr}; }
      base::Error CloseRead() override { return readErr_; }
      base::Error Close() override { return closeErr_; }

     private:
      base::Error readErr_, closeErr_;
    };
    httpconnect::Response r;
    r.StatusCode = 200;
    r.Body = std::make_unique<FailingBody>(readErr_, closeErr_);
    return r;
  }
  std::string Scheme() const override { return "http"; }

 private:
  base::Error readErr_, closeErr_;
};

TEST(HTTPConnect, CloseJoinsTheReadingAndTheWritingSide) {
  base::Error readErr = base::New("read side failed"), closeErr = base::New("write side failed");
  struct Case {
    base::Error read, close;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {readErr, nullptr, "read side failed"},
      {nullptr, closeErr, "write side failed"},
      {readErr, closeErr, "read side failed\nwrite side failed"},
  };
  for (const auto& c : cases) {
    auto client = httpconnect::NewConnectClient(std::make_shared<CloseFailsRT>(c.read, c.close));
    ASSERT_TRUE(client.has_value());
    auto conn = (*client)->DialStream(Context::Background(), "127.0.0.1:443");
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    base::Error err = (*conn)->Close();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_TRUE(!c.read || base::Is(err, c.read));
      EXPECT_TRUE(!c.close || base::Is(err, c.close));
    }
    EXPECT_TRUE(base::Is((*conn)->Close(), base::ErrClosed));
  }
}

}  // namespace
