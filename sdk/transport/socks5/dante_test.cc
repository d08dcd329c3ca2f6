// The SOCKS5 client against real proxies on loopback: Dante (no
// authentication and user name/password; CONNECT and UDP ASSOCIATE) in front
// of nginx and dnsmasq, and microsocks, which this client does not support.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/socks5/socks5.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"
#include "sdk/x/configurl/config.h"

namespace socks5 {
namespace {

using testutil::Peer;

// Both the second proxy and the clients take their credentials from these two. The second Dante
// gets them at start, and NewFor, the wrong-password case and the URL texts present them.
const char* kUser = "tessel-socks";
const char* kPass = "p@ss:word";

// Starts four loopback peers once per suite and shares them through static members; each test
// builds its own clients against them.
class DanteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each peer is released into a raw static and deleted in TearDownTestSuite in the reverse of
    // start order.
    origin = Peer::Start("nginx-origin.sh", {Peer::Port()}).release();
    dns = Peer::Start("dns-dnsmasq.sh", {Peer::Port()}).release();
    open = Peer::Start("socks5-dante.sh", {Peer::Port()}).release();
    auth = Peer::Start("socks5-dante.sh", {Peer::Port(), std::string(kUser) + ":" + kPass}).release();
    // A peer that failed to start leaves its port at 0, so the tests fail on the dial instead of
    // dereferencing null.
    originPort = origin ? origin->port() : 0;
    dnsPort = dns ? dns->port() : 0;
    openPort = open ? open->port() : 0;
    authPort = auth ? auth->port() : 0;
  }
  static void TearDownTestSuite() {
    delete auth;
    delete open;
    delete dns;
    delete origin;
  }

  static std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }

  // A client for one proxy, with credentials when asked and UDP always enabled, so one helper
  // serves both the stream tests and the datagram tests.
  static std::shared_ptr<Client> NewFor(int proxyPort, bool withCredentials) {
    auto ep = std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(),
                                                                Local(proxyPort));
    auto c = NewClient(ep);
    EXPECT_TRUE(c.has_value());
    if (withCredentials) {
      // SetCredentials returns a null Error on success, hence EXPECT_FALSE.
      EXPECT_FALSE((*c)->SetCredentials(kUser, kPass));
    }
    (*c)->EnablePacket(std::make_shared<transport::UDPDialer>());
    return *c;
  }

  // GET /hello.txt over a stream to the origin; the whole response.
  static std::string Hello(transport::StreamConn& c) {
    // HTTP/1.0 without keep-alive makes the origin close after the response, so reading to EOF
    // yields exactly one whole response.
    std::string req = "GET /hello.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    auto w = c.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    EXPECT_FALSE(w.err);
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      auto r = c.Read(buf);
      // Bytes are appended before the error is checked because a read may return data together
      // with EOF.
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) {
        // Only EOF ends the loop cleanly; any other error fails the test but still returns what
        // was read.
        EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.Message();
        break;
      }
    }
    return out;
  }

  static int originPort, dnsPort, openPort, authPort;
  static Peer *origin, *dns, *open, *auth;
};

// The out-of-class definitions the static members need; they stay zero until SetUpTestSuite runs.
int DanteTest::originPort, DanteTest::dnsPort, DanteTest::openPort, DanteTest::authPort;
Peer *DanteTest::origin, *DanteTest::dns, *DanteTest::open, *DanteTest::auth;

bool EndsWithHello(const std::string& resp) {
  // rfind from position 0 is a prefix test. The size check keeps the size-6 start from wrapping
  // around before substr is called.
  return resp.rfind("HTTP/1.1 200", 0) == 0 && resp.size() >= 6 && resp.substr(resp.size() - 6) == "hello\n";
}

TEST_F(DanteTest, StreamsWithAndWithoutAuthentication) {
  // Runs once against the open proxy and once against the user/password proxy, each time with the
  // credentials that proxy expects.
  for (bool creds : {false, true}) {
    SCOPED_TRACE(creds ? "user/password" : "no authentication");
    auto client = NewFor(creds ? authPort : openPort, creds);
    auto conn = client->DialStream(base::Context::Background(), Local(originPort));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_TRUE(EndsWithHello(Hello(**conn)));
  }
}

TEST_F(DanteTest, ConfigurationTexts) {
  auto providers = configurl::NewDefaultProviders();
  // The password's reserved characters are percent-encoded in the URL.
  const std::string authURL = "socks5://" + std::string(kUser) + ":p%40ss%3Aword@" + Local(authPort);
  const std::string texts[] = {
      "socks5://" + Local(openPort),
      authURL,
      // One SOCKS5 proxy reached through another.
      "socks5://" + Local(openPort) + "|" + authURL,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // The default providers build the dialer from the text alone, so this checks that the URL
    // form, decoded password included, reaches the same proxies.
    auto dialer = providers->NewStreamDialer(base::Context::Background(), text);
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    auto conn = (*dialer)->DialStream(base::Context::Background(), Local(originPort));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_TRUE(EndsWithHello(Hello(**conn)));
  }
}

TEST_F(DanteTest, RefusalsAndAuthenticationFailures) {
  // A free port with nothing listening, so the proxy's own connect is refused and the proxy
  // answers REP 5.
  int closed = testutil::FreePort();
  // NewFor always presents kPass, so the wrong password needs a client of its own; it dials
  // streams only and skips EnablePacket.
  auto wrongPassword = [] {
    auto ep = std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(),
                                                                Local(authPort));
    auto c = NewClient(ep);
    EXPECT_FALSE((*c)->SetCredentials(kUser, "wrong"));
    return *c;
  };
  struct Case {
    const char* name;
    std::shared_ptr<Client> client;
    std::string target;
    std::string want;
    // The ReplyCode expected in the chain, or null when the failure is not a refusal by the proxy.
    Error reason;
  };
  const Case cases[] = {
      {"closed port", NewFor(openPort, false), Local(closed), "connection refused", ErrConnectionRefused},
      // The rules only let traffic reach loopback; Dante refuses without connecting.
      {"target outside the rules", NewFor(openPort, false), "192.0.2.1:80", "connection not allowed by ruleset",
       ErrConnectionNotAllowedByRuleset},
      {"wrong password", wrongPassword(), Local(originPort), "authentication failed: 1", nullptr},
      {"no credentials for a user/password proxy", NewFor(authPort, false), Local(originPort),
       "unsupported SOCKS authentication method 255. Expected 2", nullptr},
      {"credentials for a proxy without authentication", NewFor(openPort, true), Local(originPort),
       "unsupported SOCKS authentication method 255. Expected 2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = c.client->DialStream(base::Context::Background(), c.target);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.want);
    // A refusal must match its shared constant. The other failures must carry no ReplyCode at all,
    // so callers can tell a refusal from a failed handshake.
    if (c.reason) {
      EXPECT_TRUE(base::Is(conn.error(), c.reason));
    } else {
      EXPECT_EQ(base::As<ReplyCode>(conn.error()), nullptr);
    }
  }
}

// A DNS query for a.test (type A) with the given id.
std::vector<uint8_t> Query(uint16_t id) {
  // The id goes first, high byte then low; the reply echoes it at the same place, where
  // ExpectAnswer checks it.
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int b : {1, int('a'), 4, int('t'), int('e'), int('s'), int('t'), 0, 0, 1, 0, 1}) q.push_back(static_cast<uint8_t>(b));
  return q;
}

// Checks the answer to Query(id): no error, and 127.0.0.1 as the last record's data.
void ExpectAnswer(const std::vector<uint8_t>& r, uint16_t id) {
  // Long enough for the header fields read below and for the four data bytes at the end.
  ASSERT_GE(r.size(), 12u + 12u + 16u);
  EXPECT_EQ(r[0] << 8 | r[1], id);
  EXPECT_EQ(r[3] & 0x0F, 0) << "rcode";
  EXPECT_GE(r[6] << 8 | r[7], 1) << "answers";
  // Takes the last record to be the address record, so its four data bytes end the message.
  EXPECT_EQ(std::vector<uint8_t>(r.end() - 4, r.end()), (std::vector<uint8_t>{127, 0, 0, 1}));
}

TEST_F(DanteTest, DatagramsThroughTheRelay) {
  // The same two proxies as the stream test, here through UDP ASSOCIATE.
  for (bool creds : {false, true}) {
    SCOPED_TRACE(creds ? "user/password" : "no authentication");
    auto client = NewFor(creds ? authPort : openPort, creds);
    auto pc = client->ListenPacket(base::Context::Background());
    ASSERT_TRUE(pc.has_value()) << pc.error().Message();
    // A hang guard only: a lost datagram must fail the test, not stall it.
    (void)(*pc)->SetReadDeadline(base::SystemClock().Now() + std::chrono::seconds(10));
    auto server = transport::MakeNetAddr("udp", Local(dnsPort));
    // Two queries on one association show that the socket stays usable and that each reply pairs
    // with its own query by id.
    for (uint16_t id : {0x1234, 0x4321}) {
      auto q = Query(id);
      // WriteTo reports the payload length, not the bytes put on the relay with the header.
      auto w = (*pc)->WriteTo(q, **server);
      ASSERT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, q.size());
      std::vector<uint8_t> buf(2048);
      auto r = (*pc)->ReadFrom(buf);
      ASSERT_FALSE(r.err) << r.err.Message();
      ASSERT_NE(r.addr, nullptr);
      // The source comes from the relay datagram's header, so it names the DNS server, not the
      // relay.
      EXPECT_EQ(r.addr->String(), Local(dnsPort));
      buf.resize(r.n);
      ExpectAnswer(buf, id);
    }
    // Closing ends the association; a null Error is expected.
    EXPECT_FALSE((*pc)->Close());
  }
}

TEST_F(DanteTest, DatagramsThroughConfiguredDialersAndListeners) {
  auto providers = configurl::NewDefaultProviders();
  // One parsed config drives both a packet dialer and a packet listener.
  const std::string text = "socks5://" + std::string(kUser) + ":p%40ss%3Aword@" + Local(authPort);
  auto cfg = configurl::ParseConfig(text);
  ASSERT_TRUE(cfg.has_value());
  auto pd = providers->PacketDialers.NewInstance(base::Context::Background(), *cfg);
  ASSERT_TRUE(pd.has_value()) << pd.error().Message();
  // A connected socket: Write and Read need no address because the target is fixed at dial time.
  auto conn = (*pd)->DialPacket(base::Context::Background(), Local(dnsPort));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  (void)(*conn)->SetReadDeadline(base::SystemClock().Now() + std::chrono::seconds(10));
  auto q = Query(7);
  ASSERT_FALSE((*conn)->Write(q).err);
  std::vector<uint8_t> buf(2048);
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  buf.resize(r.n);
  ExpectAnswer(buf, 7);

  // A second association from the same config, used unconnected through WriteTo and ReadFrom.
  auto pl = providers->PacketListeners.NewInstance(base::Context::Background(), *cfg);
  ASSERT_TRUE(pl.has_value()) << pl.error().Message();
  auto pc = (*pl)->ListenPacket(base::Context::Background());
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();
  (void)(*pc)->SetReadDeadline(base::SystemClock().Now() + std::chrono::seconds(10));
  auto server = transport::MakeNetAddr("udp", Local(dnsPort));
  ASSERT_FALSE((*pc)->WriteTo(Query(8), **server).err);
  std::vector<uint8_t> buf2(2048);
  auto r2 = (*pc)->ReadFrom(buf2);
  ASSERT_FALSE(r2.err) << r2.err.Message();
  buf2.resize(r2.n);
  ExpectAnswer(buf2, 8);
}

// The stream a CONNECT through Dante returns is a StreamConn like any
// other. Dante starts on the suite's first dial and stops at exit.
std::string ContractProxy() {
  // A function-local static, so Dante starts on the first call only and the peer is destroyed at
  // program exit.
  static std::unique_ptr<Peer> peer = Peer::Start("socks5-dante.sh", {Peer::Port()});
  return "127.0.0.1:" + std::to_string(peer ? peer->port() : 0);
}

Result<transport::StreamConnPtr> DialThrough(const std::string& proxy, const base::Context& ctx,
                                             const std::string& addr) {
  auto client = NewClient(std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(),
                                                                             proxy));
  // NewClient fails only on a null endpoint, which cannot happen here, but its error is still
  // passed on.
  if (!client) return base::Fail(client.error());
  return (*client)->DialStream(ctx, addr);
}

// Evaluated during static initialisation, so the contract tests are registered before the test
// runner starts.
const bool kContractRegistered = [] {
  conntest::Options opts;
  // The handshake waits for the proxy: a proxy that never answers (the
  // suite's silent server standing in for one) ends the dial with its context.
  opts.dialSilent = [](const base::Context& ctx, const std::string& silent) {
    // The silent server never answers the handshake, so the target is never requested; the dial
    // must end when ctx does.
    return DialThrough(silent, ctx, "127.0.0.1:9");
  };
  return conntest::RegisterContractTests(
      "SOCKS5",
      conntest::ViaDialer([](const base::Context& ctx, const std::string& addr) {
        // Every contract dial goes through the one shared proxy.
        return DialThrough(ContractProxy(), ctx, addr);
      }),
      opts);
}();

// microsocks reads each handshake step with one recv and drops the rest, so
// it never sees the request that came with the greeting. The dial is not
// held beyond its context.
TEST(Microsocks, UnsupportedButTheDialEndsWithItsContext) {
  // A plain TEST, since it needs none of the suite's proxies.
  auto peer = Peer::Start("socks5-microsocks.sh", {Peer::Port()});
  ASSERT_NE(peer, nullptr);
  int port = peer->port();
  auto ep = std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(),
                                                              "127.0.0.1:" + std::to_string(port));
  auto client = NewClient(ep);
  ASSERT_TRUE(client.has_value());
  // One second bounds the stalled handshake; cancel releases the context once the dial has
  // returned.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  // A free port as the target: the proxy never sees the request, so where it points does not
  // matter.
  auto conn = (*client)->DialStream(ctx, "127.0.0.1:" + std::to_string(testutil::FreePort()));
  cancel();
  ASSERT_FALSE(conn.has_value());
  // Only the deadline may end the dial; any other error would mean the proxy had answered.
  EXPECT_TRUE(base::Is(conn.error(), base::ErrContextDeadline)) << conn.error().Message();
}

}  // namespace
}  // namespace socks5
