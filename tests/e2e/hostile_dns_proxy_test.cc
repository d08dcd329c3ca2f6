// halvik-proxy resolving through DNS servers that misbehave on purpose: a
// flood of stray replies before the real one, answers of hundreds of
// addresses that all refuse, or that never answer a handshake at all. The
// proxy must stay up, keep its descriptors, and go on serving.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sdk/base/format.h"
#include "sdk/dns/scripted_server_test.h"
#include "sdk/internal/testutil/testutil.h"
#include "tests/e2e/proxy.h"
#include "sdk/transport/tcp.h"

namespace {

using namespace std::chrono_literals;
using dns::Message;
using dns::testing::Encode;
using dns::testing::ReplyTo;
using dns::testing::Request;
using dns::testing::ScriptedTCPServer;
using dns::testing::ScriptedUDPServer;
using dns::testing::Wire;
using testutil::Child;
using testutil::Peer;

using e2e::Proxy;

dns::Resource A(const dns::Name& name, std::vector<uint8_t> ip) {
  return dns::Resource{name, ip.size() == 4 ? dns::kTypeA : dns::kTypeAAAA, dns::kClassINET, 60, std::move(ip)};
}

// `n` distinct loopback addresses from 127.0.1.0 on.
std::vector<dns::Resource> LoopbackAnswers(const dns::Name& name, int n) {
  std::vector<dns::Resource> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(A(name, {127, 0, static_cast<uint8_t>(1 + i / 256), static_cast<uint8_t>(i % 256)}));
  }
  return out;
}

// The A answer for good.test is the origin; AAAA answers are empty.
Message Good(const Request& req) {
  Message m = ReplyTo(req.msg);
  if (req.msg.Questions[0].Type == dns::kTypeA) m.Answers.push_back(A(req.msg.Questions[0].Name, {127, 0, 0, 1}));
  return m;
}

bool Named(const Request& req, const std::string& prefix) { return req.msg.Questions[0].Name.Text.rfind(prefix, 0) == 0; }

// A request through the proxy on a raw connection ("Connection: close"):
// the whole answer.
std::string Ask(const Proxy& p, const std::string& head) {
  auto c = transport::TCPDialer().DialStream(base::Context::Background(), "127.0.0.1:" + std::to_string(p.port()));
  if (!c) return "dial failed: " + c.error().Message();
  (void)(*c)->SetDeadline(base::SystemClock().Now() + 30s);
  (void)(*c)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = (*c)->Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return out;
}

// Sockets of this network namespace waiting for a handshake answer from
// port `port`.
int SynSentTo(int port) {
  int n = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(file);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st;
      in >> sl >> local >> remote >> st;
      auto colon = remote.rfind(':');
      if (st == "02" && colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

class HostileDNSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = Peer::Start("nginx-origin.sh", {Peer::Port()}).release();
    if (origin_) originPort_ = origin_->port();
  }
  static void TearDownTestSuite() { delete origin_; }
  void SetUp() override { ASSERT_NE(origin_, nullptr); }

  static testutil::CommandResult Curl(const Proxy& p, const std::string& host, bool tunnel) {
    return e2e::CurlByName(p, host, originPort_, tunnel);
  }
  static void ExpectServes(const Proxy& p) {
    for (bool tunnel : {false, true}) {
      auto r = Curl(p, "good.test", tunnel);
      EXPECT_EQ(r.out, "hello\n") << r.err << p.child().Stderr();
    }
  }

  static inline int originPort_ = 0;
  static inline Peer* origin_ = nullptr;
};

// Two thousand replies with a wrong ID, then the real one, for every query.
TEST_F(HostileDNSTest, FloodOfStrayRepliesBeforeTheAnswer) {
  ScriptedUDPServer server(
      [](const Request& req) {
        std::vector<Wire> out;
        if (Named(req, "flood")) {
          Message stray = ReplyTo(req.msg);
          for (int i = 0; i < 2000; ++i) {
            stray.Header.ID = static_cast<uint16_t>(req.msg.Header.ID + 1 + i % 1000);
            out.push_back(Encode(stray));
          }
        }
        // The real reply more than once: one lost on a busy loopback
        // would leave the query waiting.
        for (int i = 0; i < 3; ++i) out.push_back(Encode(Good(req)));
        return out;
      },
      "127.0.0.1:0", /*burst=*/50);
  Proxy proxy("do53:address=" + server.Addr());
  for (bool tunnel : {false, true}) {
    auto r = Curl(proxy, "flood.test", tunnel);
    EXPECT_EQ(r.out, "hello\n") << r.err << proxy.child().Stderr();
  }
  ExpectServes(proxy);
}

// A truncated answer over UDP, then 2000 addresses over TCP that all refuse.
TEST_F(HostileDNSTest, ThousandsOfRefusingAddresses) {
  int closedPort = testutil::FreePort();
  ScriptedUDPServer udp([](const Request& req) {
    Message m = Good(req);
    if (Named(req, "refuse")) {
      m.Answers.clear();
      m.Header.Truncated = true;
    }
    return std::vector<Wire>{Encode(m)};
  });
  int dnsPort = std::stoi(udp.Addr().substr(udp.Addr().rfind(':') + 1));
  std::unique_ptr<ScriptedTCPServer> tcp;
  // The TCP server takes the UDP server's port (they are different sockets).
  tcp = std::make_unique<ScriptedTCPServer>(
      [](const Request& req) {
        Message m = ReplyTo(req.msg);
        if (req.msg.Questions[0].Type == dns::kTypeA) m.Answers = LoopbackAnswers(req.msg.Questions[0].Name, 2000);
        return ScriptedTCPServer::Framed(Encode(m));
      },
      false, "127.0.0.1:" + std::to_string(dnsPort));
  Proxy proxy("do53:address=127.0.0.1:" + std::to_string(dnsPort));
  std::string authority = "refuse.test:" + std::to_string(closedPort);
  std::string answer = Ask(proxy, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                      "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer << proxy.child().Stderr();
  EXPECT_GE(tcp->requests(), 1);
  ExpectServes(proxy);
}

// Forty addresses that never answer a handshake (a listener whose queue is
// full drops every SYN): a CONNECT keeps a few sockets, not one more every
// quarter second, and the proxy serves others meanwhile.
TEST_F(HostileDNSTest, AddressesThatNeverAnswerCostAFewSockets) {
  int hole = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(hole, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);  // every 127.x address of this namespace
  ASSERT_EQ(bind(hole, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(hole, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int holePort = ntohs(sa.sin_port);
  ASSERT_EQ(listen(hole, 0), 0);
  // One connection fills the queue; it is never accepted.
  auto filler = transport::TCPDialer().DialStream(base::Context::Background(),
                                                 "127.0.0.1:" + std::to_string(holePort));
  ASSERT_TRUE(filler.has_value());

  ScriptedUDPServer udp([](const Request& req) {
    Message m = Good(req);
    if (Named(req, "hole") && req.msg.Questions[0].Type == dns::kTypeA) {
      m.Answers = LoopbackAnswers(req.msg.Questions[0].Name, 40);
    }
    return std::vector<Wire>{Encode(m)};
  });
  Proxy proxy("do53:address=" + udp.Addr());
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(Child::Start({"curl", "-sS", "--max-time", "30", "-p", "-x", proxy.Url(),
                                    "http://hole.test:" + std::to_string(holePort) + "/"}));
  }
  ASSERT_TRUE(testutil::Eventually([&] { return SynSentTo(holePort) == 8; }, 10s)) << SynSentTo(holePort);
  // Without a bound there would be one more every 250 ms.
  EXPECT_FALSE(testutil::Eventually([&] { return SynSentTo(holePort) > 8; }, 1500ms)) << SynSentTo(holePort);
  ExpectServes(proxy);
  clients.clear();
  (void)(*filler)->Close();
  close(hole);
}

}  // namespace
