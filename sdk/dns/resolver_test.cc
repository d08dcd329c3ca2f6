// The UDP and TCP resolvers against dnsmasq and against a scripted server.
#include <gtest/gtest.h>

#include "sdk/base/format.h"
#include "sdk/dns/dns.h"
#include "sdk/dns/internal.h"
#include "sdk/dns/scripted_server_test.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"

namespace dns {
namespace {

using namespace std::chrono_literals;
using testing::Encode;
using testing::ReplyTo;
using testing::Request;
using testing::ScriptedTCPServer;
using testing::ScriptedUDPServer;
using testing::Wire;

// Each call makes a new dialer; the resolver built from it keeps it alive through the shared
// pointer.
transport::PacketDialerPtr udp() { return std::make_shared<transport::UDPDialer>(); }
transport::StreamDialerPtr tcp() { return std::make_shared<transport::TCPDialer>(); }

// The record type follows the data length: 4 bytes give kTypeA and any other length kTypeAAAA, so
// A("x.", {10, 0, 0, 1}) is an A record with a TTL of 60.
Resource A(const std::string& name, std::vector<uint8_t> ip) {
  return Resource{Name{name}, ip.size() == 4 ? kTypeA : kTypeAAAA, kClassINET, 60, std::move(ip)};
}

// Turns the IPs into text so that a test can compare the whole result with one EXPECT_EQ.
std::vector<std::string> Strings(const std::vector<transport::IP>& ips) {
  std::vector<std::string> out;
  for (auto& ip : ips) out.push_back(ip.String());
  return out;
}

// A context that ends after `d` (a hang guard, or the deadline a test needs).
struct Timeout {
  // ctx refers into pair, so pair must be declared first to be built first; ctx is valid only
  // while this Timeout lives, and the destructor cancels it.
  explicit Timeout(base::Duration d) : pair(base::WithTimeout(base::Context::Background(), d)), ctx(pair.first) {}
  ~Timeout() { pair.second(); }
  std::pair<base::Context, base::CancelFunc> pair;
  const base::Context& ctx;
};

// NewQuestion appends a final dot only when one is missing, so both spellings give the same name
// text.
TEST(QuestionTest, FinalDotAndRoot) {
  auto a = NewQuestion("example.com", kTypeA);
  auto b = NewQuestion("example.com.", kTypeA);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Name.Text, "example.com.");
  EXPECT_EQ(b->Name.Text, "example.com.");
  EXPECT_EQ(a->Class, kClassINET);
  // An empty name gets a dot appended and becomes the root ".".
  EXPECT_EQ(NewQuestion("", kTypeA)->Name.Text, ".");
  std::string tooLong;
  // Five 60-byte labels with their dots make 305 bytes, over the 255-byte bound that NewQuestion
  // checks itself.
  for (int i = 0; i < 5; ++i) tooLong += std::string(60, 'x') + ".";
  auto bad = NewQuestion(tooLong, kTypeA);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "cannot parse domain name: name too long");
}

// NewQuestion only bounds the length of a name; the rest of the wire rules
// are the request's, so a malformed name fails each query as a bad request.
TEST(QuestionTest, MalformedNamesFailTheQueryAsBadRequests) {
  struct Case {
    std::string name;
    const char* cause;
  };
  // label63 plus "x" is a 64-byte label. The third name is 254 bytes, and NewQuestion's added dot
  // makes it exactly 255, which its bound still allows.
  const std::string label63(63, 'x');
  const Case cases[] = {
      {label63 + "x.test", "segment length too long"},
      {"a..test", "zero length segment"},
      // 255 bytes of text with the final dot, 256 on the wire.
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'y'), "name too long"},
  };
  // These servers only give the resolvers an address to dial: the request fails to encode before
  // anything is sent.
  ScriptedUDPServer udpServer([](const Request&) { return std::vector<Wire>{}; });
  ScriptedTCPServer tcpServer([](const Request&) { return Wire{}; });
  ResolverPtr resolvers[] = {NewUDPResolver(udp(), udpServer.Addr()), NewTCPResolver(tcp(), tcpServer.Addr())};
  for (const Case& c : cases) {
    auto q = NewQuestion(c.name, kTypeA);
    // NewQuestion must accept each of these names, since it checks nothing but length.
    ASSERT_TRUE(q.has_value()) << c.name << ": " << q.error().Message();
    for (auto& resolver : resolvers) {
      Timeout t(5s);
      auto r = resolver->Query(t.ctx, *q);
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrBadRequest)) << r.error().Message();
      // The message chains ErrBadRequest's text, the "append request failed: " wrapper and the
      // encoder's own cause.
      EXPECT_EQ(r.error().Message(), std::string("request input is invalid: append request failed: ") + c.cause);
    }
    Timeout t(5s);
    // resolveIP returns the query's error as it stands, so the ErrBadRequest category survives the
    // extra layer.
    auto ips = resolveIP(t.ctx, *resolvers[0], kTypeA, c.name);
    ASSERT_FALSE(ips.has_value());
    EXPECT_TRUE(base::Is(ips.error(), ErrBadRequest)) << ips.error().Message();
  }
}

// "::1" and "[::1]" must both come out bracketed once. "dns.test:" splits with an empty port, so
// the default port is filled in.
TEST(EnsurePortTest, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"8.8.8.8", "8.8.8.8:53"}, {"8.8.8.8:5353", "8.8.8.8:5353"}, {"::1", "[::1]:53"},
      {"[::1]", "[::1]:53"},     {"[::1]:99", "[::1]:99"},         {"dns.test:", "dns.test:53"},
      {"dns.test", "dns.test:53"},
  };
  for (auto& c : cases) EXPECT_EQ(ensurePort(c.in, "53"), c.want) << c.in;
}

// checkResponse tests the response bit, then the ID, then whether there is a question, then the
// question itself, and returns the first failure.
TEST(CheckResponseTest, EachCheckInOrder) {
  Question q = *NewQuestion("a.test", kTypeA);
  Header ok;
  ok.ID = 7;
  ok.Response = true;
  std::vector<Question> same = {q};
  EXPECT_FALSE(checkResponse(7, q, ok, same));
  // Letter case of the name does not matter.
  EXPECT_FALSE(checkResponse(7, q, ok, {Question{Name{"A.TeSt."}, kTypeA, kClassINET}}));

  Header notResp = ok;
  notResp.Response = false;
  notResp.ID = 8;  // the response bit is checked first
  EXPECT_EQ(checkResponse(7, q, notResp, same).Message(), "response bit not set");
  Header otherID = ok;
  otherID.ID = 8;
  // The ID mismatch is reported even with no questions, because the ID is checked before the
  // question list.
  EXPECT_EQ(checkResponse(7, q, otherID, {}).Message(), "message id does not match. Expected 7, got 8");
  EXPECT_EQ(checkResponse(7, q, ok, {}).Message(), "response had no questions");
  // Each of these differs from the request in one field: name, type or class. "a.test.x." shows
  // that a longer name sharing the prefix still does not match.
  for (const Question& other : {Question{Name{"b.test."}, kTypeA, kClassINET}, Question{q.Name, kTypeAAAA, kClassINET},
                                Question{q.Name, kTypeA, 3}, Question{Name{"a.test.x."}, kTypeA, kClassINET}}) {
    EXPECT_EQ(checkResponse(7, q, ok, {other}).Message(), "response question doesn't match request");
  }
}

// dnsmasq serving the zone "test." on loopback, shared by the tests below.
class DnsmasqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The peer is started once for the whole suite. release() hands ownership to the static
    // pointer, which TearDownTestSuite deletes.
    peer_ = testutil::Peer::Start("dns-dnsmasq.sh", {testutil::Peer::Port()}).release();
    if (peer_) port_ = peer_->port();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // If the peer failed to start, peer_ stays null and each test fails here rather than dialing
  // port 0.
  void SetUp() override { ASSERT_NE(peer_, nullptr); }
  static std::string Addr() { return "127.0.0.1:" + std::to_string(port_); }

  static inline int port_ = 0;
  static inline testutil::Peer* peer_ = nullptr;
};

TEST_F(DnsmasqTest, UDPAndTCPResolveTheZone) {
  // Both transports must give the same results for the same zone.
  for (auto& resolver : {NewUDPResolver(udp(), Addr()), NewTCPResolver(tcp(), Addr())}) {
    Timeout t(10s);
    auto a = resolveIP(t.ctx, *resolver, kTypeA, "a.test");
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(Strings(*a), std::vector<std::string>{"127.0.0.1"});
    // A name that already ends in a dot resolves like one without it.
    auto aaaa = resolveIP(t.ctx, *resolver, kTypeAAAA, "a.test.");
    ASSERT_TRUE(aaaa.has_value()) << aaaa.error().Message();
    EXPECT_EQ(Strings(*aaaa), std::vector<std::string>{"::1"});
    // A CNAME is skipped, the A record behind it taken; no second query.
    auto alias = resolveIP(t.ctx, *resolver, kTypeA, "alias.test");
    ASSERT_TRUE(alias.has_value());
    EXPECT_EQ(Strings(*alias), std::vector<std::string>{"127.0.0.1"});
    auto multi = resolveIP(t.ctx, *resolver, kTypeA, "multi.test");
    ASSERT_TRUE(multi.has_value());
    EXPECT_EQ(multi->size(), 2u);
    // resolveIP fails only on a nonzero RCode and skips answers of any other type, so the test
    // expects success with an empty list.
    auto none = resolveIP(t.ctx, *resolver, kTypeAAAA, "v4.test");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto nx = resolveIP(t.ctx, *resolver, kTypeA, "missing.test");
    ASSERT_FALSE(nx.has_value());
    // A nonzero RCode becomes an error carrying both its name and its number.
    EXPECT_EQ(nx.error().Message(), "got RCodeNameError (3)");
    // The name lies outside the served "test." zone, and the test expects it to be refused.
    auto refused = resolveIP(t.ctx, *resolver, kTypeA, "example.com");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "got RCodeRefused (5)");
  }
}

TEST_F(DnsmasqTest, LargeAnswerIsTruncatedOverUDPAndWholeOverTCP) {
  Timeout t(10s);
  Question q = *NewQuestion("big.test", kTypeA);
  // A truncated UDP reply is still returned as a success with Truncated set; the resolver does not
  // retry over TCP.
  auto u = NewUDPResolver(udp(), Addr())->Query(t.ctx, q);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_TRUE(u->Header.Truncated);
  EXPECT_LT(u->Answers.size(), 100u);
  // Over TCP the reply is longer than the 514-byte request buffer.
  auto s = NewTCPResolver(tcp(), Addr())->Query(t.ctx, q);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_FALSE(s->Header.Truncated);
  // The reply is longer than buf's capacity, so queryStream reads it into the separate big buffer.
  EXPECT_EQ(s->Answers.size(), 100u);
}

TEST(UDPResolverTest, SkipsStrayDatagramsUntilTheReply) {
  // Each stray datagram fails a different check: wrong ID, no parse, other question. queryDatagram
  // skips each one and returns the fourth.
  ScriptedUDPServer server([](const Request& req) {
    Message wrongID = ReplyTo(req.msg);
    // Flipping the low bit always gives a different ID.
    wrongID.Header.ID ^= 1;
    Message otherQ = ReplyTo(req.msg);
    otherQ.Questions[0].Name = Name{"other.test."};
    Message right = ReplyTo(req.msg, {A("a.test.", {10, 0, 0, 1})});
    right.Questions[0].Name = Name{"A.TEST."};  // letter case differs: still ours
    return std::vector<Wire>{Encode(wrongID), Wire{1, 2, 3}, Encode(otherQ), Encode(right)};
  });
  Timeout t(10s);
  auto ips = resolveIP(t.ctx, *NewUDPResolver(udp(), server.Addr()), kTypeA, "a.test");
  ASSERT_TRUE(ips.has_value()) << ips.error().Message();
  EXPECT_EQ(Strings(*ips), std::vector<std::string>{"10.0.0.1"});
}

TEST(UDPResolverTest, NoMatchingReplyBeforeTheDeadline) {
  uint16_t id = 0;
  // id is written on the server's thread and read only after the query returns, once the request
  // has been served.
  ScriptedUDPServer server([&](const Request& req) {
    id = req.msg.Header.ID;
    Message wrongID = ReplyTo(req.msg);
    // The cast wraps 65535 to 0, so the ID always differs from the request's.
    wrongID.Header.ID = static_cast<uint16_t>(id + 1);
    Message big = ReplyTo(req.msg);
    // Longer than the receive buffer: arrives cut and does not parse.
    for (int i = 0; i < 100; ++i) big.Answers.push_back(A("a.test.", {10, 0, 0, static_cast<uint8_t>(i)}));
    return std::vector<Wire>{Encode(wrongID), Encode(big)};
  });
  // With no matching reply, the 300 ms deadline ends the read loop.
  Timeout t(300ms);
  auto r = NewUDPResolver(udp(), server.Addr())->Query(t.ctx, *NewQuestion("a.test", kTypeA));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrReceive));
  // The UDP path returns ErrBadResponse for no reply it skips; every skipped error is folded into
  // the final ErrReceive.
  EXPECT_FALSE(base::Is(r.error(), ErrBadResponse));
  std::string msg = r.error().Message();
  // Skipped errors are joined in arrival order and separated by newlines, so the ID mismatch comes
  // first, then the cut reply's parse error, then the read failure.
  std::string want = base::Format("receive DNS message failed: message id does not match. Expected %v, got %v\n",
                                  id, static_cast<uint16_t>(id + 1));
  EXPECT_EQ(msg.substr(0, want.size()), want) << msg;
  EXPECT_NE(msg.find("\ninsufficient data"), std::string::npos) << msg;
  EXPECT_NE(msg.find("\nread message failed: "), std::string::npos) << msg;
  // ioCause swaps in the context's own error once its deadline has passed, and that is what makes
  // this count as a timeout.
  EXPECT_TRUE(base::IsTimeout(r.error())) << msg;
}

TEST(UDPResolverTest, CancelEndsAQueryWithoutDeadline) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The server never answers; it cancels the query once the request is in.
  ScriptedUDPServer server([&, cancel = cancel](const Request&) {
    cancel();
    return std::vector<Wire>{};
  });
  auto r = NewUDPResolver(udp(), server.Addr())->Query(ctx, *NewQuestion("a.test", kTypeA));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrReceive));
  // ioCause reports the context's cancellation rather than the raw read error.
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
}

TEST(TCPResolverTest, BadRepliesAreCategorised) {
  struct Case {
    const char* name;
    std::function<Wire(const Request&)> reply;
    base::Error category;
    std::string prefix;
  };
  // Framed writes the true length prefix; the cases below that break the framing build their bytes
  // by hand or trim them.
  auto framed = ScriptedTCPServer::Framed;
  std::vector<Case> cases = {
      {"cut short", [&](const Request& r) { Wire w = framed(Encode(ReplyTo(r.msg))); w.resize(w.size() - 3); return w; },
       ErrReceive, "receive DNS message failed: read message failed: unexpected EOF"},
      {"no length", [](const Request&) { return Wire{0}; }, ErrReceive,
       "receive DNS message failed: read message length failed: unexpected EOF"},
      {"closed at once", [](const Request&) { return Wire{}; }, ErrReceive,
       "receive DNS message failed: read message length failed: EOF"},
      {"garbage", [&](const Request&) { return framed(Wire{1, 2, 3}); }, ErrBadResponse,
       "response message is invalid: response failed to unpack: insufficient data for header"},
      {"compression loop",
       [&](const Request& r) {
         Wire w = Encode(ReplyTo(r.msg));
         // Byte 7 is the low byte of the header's answer count, which follows the ID, flags and
         // question count.
         w[7] = 1;  // one answer, whose name points at itself
         size_t at = w.size();
         // The appended record is a 2-byte pointer, type 1, class 1, a zero TTL, a data length of
         // 4 and four data bytes.
         w.insert(w.end(), {0xC0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
         // The pointer's offset is the record's own start, so following it loops. This fits in one
         // byte only because the reply is short.
         w[at + 1] = static_cast<uint8_t>(at);
         return framed(w);
       },
       ErrBadResponse, "response message is invalid: response failed to unpack: invalid compression pointer"},
      {"wrong id",
       [&](const Request& r) {
         Message m = ReplyTo(r.msg);
         // Flipping the top bit always changes the ID.
         m.Header.ID ^= 0x8000;
         return framed(Encode(m));
       },
       ErrBadResponse, "response message is invalid: message id does not match. Expected "},
      {"other question",
       [&](const Request& r) {
         Message m = ReplyTo(r.msg);
         m.Questions[0].Type = kTypeTXT;
         return framed(Encode(m));
       },
       ErrBadResponse, "response message is invalid: response question doesn't match request"},
      {"not a response",
       [&](const Request& r) {
         Message m = ReplyTo(r.msg);
         m.Header.Response = false;
         return framed(Encode(m));
       },
       ErrBadResponse, "response message is invalid: response bit not set"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTCPServer server(c.reply);
    Timeout t(10s);
    auto r = NewTCPResolver(tcp(), server.Addr())->Query(t.ctx, *NewQuestion("a.test", kTypeA));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), c.category));
    // Only a prefix is compared, because some messages go on with random IDs.
    EXPECT_EQ(r.error().Message().substr(0, c.prefix.size()), c.prefix) << r.error().Message();
  }
}

TEST(TCPResolverTest, DialFailureAndHungServer) {
  // With nothing listening, the dial fails before any request is written.
  int port = testutil::FreePort();  // nothing listens there
  Timeout t(10s);
  auto r = NewTCPResolver(tcp(), "127.0.0.1:" + std::to_string(port))->Query(t.ctx, *NewQuestion("a.test", kTypeA));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDial));
  EXPECT_EQ(r.error().Message().rfind("dial DNS resolver failed: ", 0), 0u) << r.error().Message();

  // A server that never answers: the context's deadline ends the query.
  ScriptedTCPServer hung([](const Request&) { return Wire{}; }, /*hang=*/true);
  // The hung server keeps the connection open without sending anything, so the length read blocks
  // until the 200 ms deadline ends it.
  Timeout short_(200ms);
  auto h = NewTCPResolver(tcp(), hung.Addr())->Query(short_.ctx, *NewQuestion("a.test", kTypeA));
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(base::Is(h.error(), ErrReceive));
  EXPECT_TRUE(base::IsTimeout(h.error())) << h.error().Message();
}

}  // namespace
}  // namespace dns
