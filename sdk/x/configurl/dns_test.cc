// The "do53" and "doh" types: option errors, the UDP-then-TCP resolver, and
// dialing names through dnsmasq and scripted servers on loopback.
#include <gtest/gtest.h>

#include "sdk/base/task.h"
#include "sdk/dns/dns.h"
#include "sdk/dns/scripted_server_test.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/configurl/config.h"

namespace configurl {
namespace {

using namespace std::chrono_literals;
using dns::testing::Encode;
using dns::testing::ReplyTo;
using dns::testing::Request;
using dns::testing::ScriptedTCPServer;
using dns::testing::ScriptedUDPServer;
using dns::testing::Wire;

// Holds a context that expires after d and cancels it on destruction. ctx is a reference into pair
// and is declared after it, so pair is built first.
struct Timeout {
  explicit Timeout(base::Duration d) : pair(base::WithTimeout(base::Context::Background(), d)), ctx(pair.first) {}
  ~Timeout() { pair.second(); }
  std::pair<base::Context, base::CancelFunc> pair;
  const base::Context& ctx;
};

// A TCP listener that accepts (and keeps) every connection.
class Target {
 public:
  // Accepts on its own task and keeps each connection in conns_, so connections stay open until
  // the Target is destroyed. By default the system picks a loopback port.
  explicit Target(const std::string& addr = "127.0.0.1:0") {
    auto l = transport::TCPListener::Listen(addr);
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    l_ = std::move(*l);
    task_.Start([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        conns_.push_back(std::move(*c));
      }
    });
  }
  // Closing the listener makes Accept fail, which ends the loop, so Join returns.
  ~Target() {
    (void)l_->Close();
    task_.Join();
  }
  // The port the listener was given, used to build dial targets.
  std::string Port() const { return transport::SplitHostPort(l_->Addr()->String())->port; }

 private:
  std::unique_ptr<transport::TCPListener> l_;
  std::vector<transport::StreamConnPtr> conns_;
  base::Task task_;
};

// Each text must fail with the exact message. Option names match in any letter case, so ADDRESS
// counts as a second address value. The tls case fails because do53 asks for a packet base that
// tls does not provide.
TEST(DNSConfigTest, OptionErrors) {
  auto providers = NewDefaultProviders();
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"do53", "must set an address"},
      {"do53:address=", "must set an address"},
      {"do53:address=1.2.3.4&Foo=1", "unsupported option Foo"},
      {"do53:address=127.0.0.1&ADDRESS=127.0.0.2", "address option must has one value, found 2"},
      {"doh", "must set a name"},
      {"doh:address=127.0.0.1", "must set a name"},
      {"doh:name=a.test&NAME=b.test", "name option must has one value, found 2"},
      {"doh:name=a.test&address=1&address=2", "address option must has one value, found 2"},
      {"doh:name=a.test&bar=1", "unsupported option bar"},
      {"doh:name=%zz", "invalid URL escape \"%zz\""},
      // do53 also builds a packet base, which a stream-only type cannot give.
      {"tls|do53:address=127.0.0.1", "config type 'tls' is not registered"},
  };
  for (auto& c : cases) {
    auto d = providers->NewStreamDialer(base::Context::Background(), c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Message(), c.want) << c.text;
  }
  // Upper-case type and option names still build.
  EXPECT_TRUE(providers->NewStreamDialer(base::Context::Background(), "DO53:ADDRESS=127.0.0.1").has_value());
}

// A reply with the truncated flag over UDP makes the query go again over
// TCP; a UDP failure does not.
TEST(DNSConfigTest, Do53RetriesTruncatedRepliesOverTCP) {
  // The UDP and TCP servers listen on the same loopback port, because the resolver is given one
  // address for both.
  int port = testutil::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::atomic<bool> truncate{true};
  ScriptedUDPServer udp(
      [&](const Request& req) {
        dns::Message m = ReplyTo(req.msg);
        // With the ID flipped the reply does not match the query, so UDP never gives a usable
        // answer and the TCP retry is not reached.
        if (!truncate) m.Header.ID ^= 1;  // never a usable reply
        m.Header.Truncated = true;
        return std::vector<Wire>{Encode(m)};
      },
      addr);
  ScriptedTCPServer tcp(
      [](const Request& req) {
        std::vector<dns::Resource> answers;
        if (req.msg.Questions[0].Type == dns::kTypeA) {
          answers.push_back({req.msg.Questions[0].Name, dns::kTypeA, dns::kClassINET, 60, {127, 0, 0, 1}});
        }
        return ScriptedTCPServer::Framed(Encode(ReplyTo(req.msg, answers)));
      },
      false, addr);
  Target target;
  auto d = NewDefaultProviders()->NewStreamDialer(base::Context::Background(), "do53:address=" + addr);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  {
    Timeout t(10s);
    auto c = (*d)->DialStream(t.ctx, "name.test:" + target.Port());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ((*c)->RemoteAddr()->String(), "127.0.0.1:" + target.Port());
    EXPECT_EQ(tcp.requests(), 2);  // AAAA and A, each after a truncated UDP reply
  }
  // From here on the UDP replies are unusable. The dial must time out without reaching TCP, as the
  // unchanged request count shows.
  truncate = false;
  {
    Timeout t(300ms);
    auto c = (*d)->DialStream(t.ctx, "name.test:" + target.Port());
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(base::IsTimeout(c.error())) << c.error().Message();
    EXPECT_EQ(tcp.requests(), 2);
  }
  // An IP literal goes straight to the base dialer: no query at all.
  int before = udp.requests();
  Timeout t(10s);
  EXPECT_TRUE((*d)->DialStream(t.ctx, "127.0.0.1:" + target.Port()).has_value());
  EXPECT_EQ(udp.requests(), before);
}

// The names and addresses that dnsmasq serves come from the peer script.
TEST(DNSConfigTest, Do53ThroughDnsmasq) {
  auto peer = testutil::Peer::Start("dns-dnsmasq.sh", {testutil::Peer::Port()});
  ASSERT_NE(peer, nullptr);
  int port = peer->port();
  Target target(":0");  // every loopback address, both families
  auto d = NewDefaultProviders()->NewStreamDialer(base::Context::Background(),
                                                  "do53:address=127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  Timeout t(20s);
  // a.test has ::1 and 127.0.0.1: IPv6 is tried first.
  auto a = (*d)->DialStream(t.ctx, "a.test:" + target.Port());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ((*a)->RemoteAddr()->String(), "[::1]:" + target.Port());
  auto v4 = (*d)->DialStream(t.ctx, "v4.test:" + target.Port());
  ASSERT_TRUE(v4.has_value()) << v4.error().Message();
  EXPECT_EQ((*v4)->RemoteAddr()->String(), "127.0.0.2:" + target.Port());
  // 100 addresses (in dnsmasq's rotating order): truncated over UDP, whole
  // over TCP.
  auto big = (*d)->DialStream(t.ctx, "big.test:" + target.Port());
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ((*big)->RemoteAddr()->String().rfind("127.0.1.", 0), 0u) << (*big)->RemoteAddr()->String();
  EXPECT_NE(peer->ReadFile("queries.log").find("big.test"), std::string::npos);
  // A name that does not exist fails both the AAAA and the A lookup, and their two messages are
  // joined by a newline.
  auto nx = (*d)->DialStream(t.ctx, "missing.test:" + target.Port());
  ASSERT_FALSE(nx.has_value());
  EXPECT_EQ(nx.error().Message(), "got RCodeNameError (3)\ngot RCodeNameError (3)");
}

// Where "doh" connects, seen from a base dialer that records and refuses.
TEST(DNSConfigTest, DohConnectionAddress) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"doh:name=dns.example", "dns.example:443"},
      {"doh:name=dns.example&address=127.0.0.1", "127.0.0.1:443"},
      {"doh:name=dns.example&address=127.0.0.1:8443", "127.0.0.1:8443"},
      {"doh:name=dns.example&address=::1", "[::1]:443"},
  };
  // Each case gets a fresh container whose base instance is set before the default types are
  // registered. The doh resolver's connections then land in dialed and are refused.
  for (auto& c : cases) {
    auto providers = NewProviderContainer();
    std::vector<std::string> dialed;
    base::Mutex mu;
    providers->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
        [&](const base::Context&, std::string_view addr) -> base::Result<transport::StreamConnPtr> {
          std::lock_guard<base::Mutex> lk(mu);
          dialed.emplace_back(addr);
          return base::Fail(base::New("refused by test"));
        });
    RegisterDefaultProviders(providers);
    auto d = providers->NewStreamDialer(base::Context::Background(), c.text);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    Timeout t(10s);
    auto conn = (*d)->DialStream(t.ctx, "host.test:80");
    ASSERT_FALSE(conn.has_value());
    // The refusal surfaces as dns::ErrDial. Every recorded address must be the expected one,
    // however many attempts were made.
    EXPECT_TRUE(base::Is(conn.error(), dns::ErrDial)) << conn.error().Message();
    std::lock_guard<base::Mutex> lk(mu);
    ASSERT_FALSE(dialed.empty());
    for (auto& a : dialed) EXPECT_EQ(a, c.want) << c.text;
  }
}

}  // namespace
}  // namespace configurl
