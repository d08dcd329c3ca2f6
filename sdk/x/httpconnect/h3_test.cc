// CONNECT tunnels over HTTP/3, against the test HTTP/3 proxy.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "sdk/base/task.h"
#include "sdk/internal/h3/h3test/h3test.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"
#include "sdk/x/httpconnect/httpconnect.h"

namespace httpconnect {
namespace {

// Built once for the whole binary: two test HTTP/3 proxies from the same certificate, one of them
// also demanding a Proxy-Authorization value, a root pool holding the test CA, and a TCP echo
// target. Any step that fails leaves its member empty, and each test asserts on the members it
// needs instead of crashing.
struct H3World {
  testutil::TempDir dir;
  std::unique_ptr<h3test::Proxy> open;    // no credentials asked
  std::unique_ptr<h3test::Proxy> locked;  // wants proxy-authorization
  std::shared_ptr<tls::CertPool> roots = std::make_shared<tls::CertPool>();
  std::unique_ptr<transport::TCPListener> echo;
  base::Task echoTask;

  H3World() {
    // When certificate creation fails, nothing else is set up, so open, locked and echo all stay
    // null.
    if (!testutil::MakeCerts(dir.path())) return;
    std::ifstream f(dir.path() + "/ca.pem");
    std::stringstream ss;
    ss << f.rdbuf();
    (void)roots->AppendCertsFromPEM(ss.str());
    h3test::ProxyOptions o;
    o.CertFile = dir.path() + "/server-chain.pem";
    o.KeyFile = dir.path() + "/server.key";
    if (auto p = h3test::Proxy::Start(o)) open = std::move(*p);
    // The same options plus a required credential make the second proxy; the credential test later
    // sends exactly this string.
    o.ProxyAuthorization = "Basic dXNlcjpwYXNz";
    if (auto p = h3test::Proxy::Start(o)) locked = std::move(*p);
    // An echo target: each connection gets back what it sends, then the end.
    auto ln = transport::TCPListener::Listen("127.0.0.1:0");
    if (!ln) return;
    echo = std::move(*ln);
    (void)echoTask.Start([l = echo.get()] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        // Held in a shared_ptr so the per-connection task can keep the connection alive after this
        // loop iteration moves on.
        std::shared_ptr<transport::StreamConn> conn(std::move(*c));
        (void)base::Go([conn] {
          (void)base::Copy(*conn, *conn);
          (void)conn->CloseWrite();
        });
      }
    });
  }
};

// Stopped before the process exits: proxy tasks still relaying while the
// libraries' static state is torn down would crash the exit.
std::once_flag g_worldOnce;
H3World* g_world = nullptr;

H3World& World() {
  // The first caller builds the world; call_once keeps tests and their tasks from building it
  // twice when they race to the first call.
  std::call_once(g_worldOnce, [] { g_world = new H3World(); });
  return *g_world;
}

struct WorldTeardown : ::testing::Environment {
  // Closing the listener makes Accept fail so echoTask returns; the join has to come before delete
  // because the task still uses the listener.
  void TearDown() override {
    if (g_world == nullptr) return;
    if (g_world->echo) (void)g_world->echo->Close();
    g_world->echoTask.Join();
    delete g_world;
    g_world = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const kWorldTeardown =
    ::testing::AddGlobalTestEnvironment(new WorldTeardown);

std::shared_ptr<ConnectClient> Client(const std::string& proxyAddr, Header headers = {}) {
  // Every client gets its own UDP socket on a free port, which the transport then uses for each
  // QUIC connection it opens.
  auto pc = transport::UDPListener("127.0.0.1:0").ListenPacket(base::Context::Background());
  EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
  if (!pc) return nullptr;
  std::shared_ptr<transport::PacketConn> shared(std::move(*pc));
  auto rt = NewH3ProxyTransport(
      shared, proxyAddr,
      {WithTLSOptions({tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>("localhost", World().roots))})});
  EXPECT_TRUE(rt);
  if (!rt) return nullptr;
  std::vector<ClientOption> opts;
  if (!headers.Empty()) opts.push_back(WithHeaders(headers));
  auto c = NewConnectClient(*rt, opts);
  return c ? *c : nullptr;
}

// Writes msg and half-closes on a second task while this thread reads back until EOF. Reading
// while writing lets the echo target send back early bytes before the whole message is out.
std::string Echo(transport::StreamConn& c, const std::string& msg) {
  std::string out;
  base::Error werr;
  base::Task w;
  EXPECT_TRUE(w.Start([&] {
    werr = c.Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())).err;
    if (!werr) werr = c.CloseWrite();
  }));
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    // Bytes are kept before the error is looked at, because a read may return data together with
    // EOF.
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.Message();
      break;
    }
  }
  w.Join();
  EXPECT_FALSE(werr) << werr.Message();
  return out;
}

// Eight tunnels run at once through one client. Task i sends 100000 + i copies of its own letter,
// for example 100003 'd' bytes for i = 3, so a short, merged or swapped stream fails the
// comparison.
TEST(H3ProxyTransport, TunnelsShareOneConnectionAndHalfClose) {
  ASSERT_TRUE(World().open && World().echo);
  auto client = Client(World().open->Addr());
  ASSERT_TRUE(client);
  std::string target = World().echo->Addr()->String();
  std::vector<std::string> got(8);
  std::vector<std::unique_ptr<base::Task>> tasks;
  for (size_t i = 0; i < got.size(); i++) {
    tasks.push_back(std::make_unique<base::Task>());
    ASSERT_TRUE(tasks.back()->Start([&, i] {
      auto c = client->DialStream(base::Context::Background(), target);
      if (!c) {
        ADD_FAILURE() << c.error().Message();
        return;
      }
      got[i] = Echo(**c, std::string(100000 + i, static_cast<char>('a' + i)));
    }));
  }
  for (auto& t : tasks) t->Join();
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], std::string(100000 + i, static_cast<char>('a' + i)));
}

// The locked proxy answers 407 without the header, and that status shows in the dial error; with
// the header the tunnel echoes.
TEST(H3ProxyTransport, CredentialsAndStatus) {
  ASSERT_TRUE(World().locked && World().echo);
  std::string target = World().echo->Addr()->String();
  auto without = Client(World().locked->Addr());
  ASSERT_TRUE(without);
  auto r = without->DialStream(base::Context::Background(), target);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("unexpected status code: 407"), std::string::npos) << r.error().Message();
  auto with = Client(World().locked->Addr(), {{"Proxy-Authorization", {"Basic dXNlcjpwYXNz"}}});
  ASSERT_TRUE(with);
  auto c = with->DialStream(base::Context::Background(), target);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Echo(**c, "hello"), "hello");
}

// The verifier wants a name other than the one the certificate was made for, so the handshake must
// be refused; the 20-second context bounds the dial.
TEST(H3ProxyTransport, WrongCertificateNameIsRefused) {
  ASSERT_TRUE(World().open);
  auto pc = transport::UDPListener("127.0.0.1:0").ListenPacket(base::Context::Background());
  ASSERT_TRUE(pc);
  auto rt = NewH3ProxyTransport(
      std::shared_ptr<transport::PacketConn>(std::move(*pc)), World().open->Addr(),
      {WithTLSOptions({tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>("other.example", World().roots))})});
  ASSERT_TRUE(rt);
  auto client = NewConnectClient(*rt);
  ASSERT_TRUE(client);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto c = (*client)->DialStream(ctx, World().echo->Addr()->String());
  cancel();
  EXPECT_FALSE(c);
}

TEST(H3ProxyTransport, ProxyAddressThatDoesNotResolve) {
  // Checked when a connection is opened: the name may resolve by then.
  for (std::string addr : {"localhost:nosuchservice", "[::1]:99999"}) {
    SCOPED_TRACE(addr);
    auto pc = transport::UDPListener("127.0.0.1:0").ListenPacket(base::Context::Background());
    ASSERT_TRUE(pc);
    auto rt = NewH3ProxyTransport(std::shared_ptr<transport::PacketConn>(std::move(*pc)), addr);
    ASSERT_TRUE(rt) << rt.error().Message();
    auto client = NewConnectClient(*rt);
    ASSERT_TRUE(client);
    auto c = (*client)->DialStream(base::Context::Background(), "127.0.0.1:1");
    ASSERT_FALSE(c);
    std::string want = "failed to parse proxy address " + addr + ": ";
    EXPECT_NE(c.error().Message().find(want), std::string::npos) << c.error().Message();
  }
}

// The tunnel lives as long as the context it was dialed under, so the
// suite's dials use one that stays alive.
const bool kContract = conntest::RegisterContractTests(
    "H3ConnectTunnel", conntest::ViaDialer([](const base::Context&, const std::string& addr) {
      static std::shared_ptr<ConnectClient> client = Client(World().open ? World().open->Addr() : "127.0.0.1:1");
      if (!client) return base::Result<transport::StreamConnPtr>(base::Fail(base::New("no client")));
      return client->DialStream(base::Context::Background(), addr);
    }));

}  // namespace
}  // namespace httpconnect
