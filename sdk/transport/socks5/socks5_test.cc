// The SOCKS5 client against a scripted proxy on loopback: the exact bytes
// of the handshake, every malformed or refusing reply, the handshake's bound
// in time, and the UDP relay's framing. Real proxies are in dante_test.cc.
#include "sdk/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "sdk/base/clock.h"
#include "sdk/base/format.h"
#include "sdk/base/task.h"
#include "sdk/dns/dns.h"
#include "sdk/transport/conntest/fake.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/socks5/wire.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"
#include "sdk/x/configurl/config.h"

namespace socks5 {
namespace {

using Bytes = std::vector<uint8_t>;

// Each int is cast to its low 8 bits, so tables can mix numbers such as 0xBB with characters such
// as 'u' and read as the bytes on the wire.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
// `a` is taken by value and returned with `b` appended, so nested calls build a frame left to
// right, e.g. header, then name, then port.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Copies the characters as raw bytes with no length prefix or terminator; length bytes are added
// separately with B.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A scripted proxy: accepts one connection, reads the client's request,
// answers with `reply`, then (unless told to close) waits for the client to
// close and records whether it did.
class FakeProxy {
 public:
  // `requestLen` must be the exact handshake length, because Serve reads exactly that many bytes
  // with ReadFull before answering. Too few would push handshake bytes into `after`, and too many
  // would block until the client closes.
  struct Script {
    size_t requestLen = 0;  // bytes to read before answering
    Bytes reply;
    bool closeAfterReply = false;
    // Effectively `reply` is never written, so the client stays blocked on its first read until
    // its context ends.
    bool silent = false;  // read the request, then say nothing until the client closes
  };

  // Port 0 lets the system pick a free loopback port, which Addr reports. Serve runs on its own
  // task so the test thread can dial it.
  explicit FakeProxy(Script s) : script_(std::move(s)) {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    task_.Start([this] { Serve(); });
  }
  // The listener is closed before Join so that a Serve still blocked in Accept returns, and the
  // destructor does not hang.
  ~FakeProxy() {
    (void)listener_->Close();
    task_.Join();
  }
  std::string Addr() const { return listener_->Addr()->String(); }
  base::Event requestRead;  // the request has arrived
  base::Event clientClosed;  // the client ended the connection
  // Filled by Serve before requestRead is notified, so it can be read once requestRead fires or
  // the dial has returned.
  Bytes request;
  // Extra bytes the client sent after the handshake (read until EOF).
  Bytes after;

 private:
  // Serves one connection only. If the client closes before the whole request arrives, ReadFull
  // reports an error and Serve returns without notifying either event.
  void Serve() {
    auto c = listener_->Accept();
    if (!c) return;
    request.resize(script_.requestLen);
    if (base::ReadFull(**c, request)) return;
    requestRead.Notify();
    // The whole reply goes out in one Write, so the proxy's answer and any bytes scripted after it
    // reach the client together.
    if (!script_.silent && !script_.reply.empty()) (void)(*c)->Write(script_.reply);
    // Closing right after the reply gives the client EOF at a chosen point in the reply. This path
    // returns without notifying clientClosed, which is why the failure table waits on that event
    // only when `closeAfter` is false.
    if (script_.closeAfterReply) {
      (void)(*c)->Close();
      return;
    }
    uint8_t buf[4096];
    // Anything the client writes after the handshake is collected until a read error, which is EOF
    // once the client closes. Only then is clientClosed notified.
    for (;;) {
      auto r = (*c)->Read(buf);
      if (r.err) break;
      after.insert(after.end(), buf, buf + r.n);
    }
    clientClosed.Notify();
  }

  Script script_;
  std::unique_ptr<transport::TCPListener> listener_;
  base::Task task_;
};

// An endpoint to a fixed address whose connections record their writes.
class recordingEndpoint final : public transport::StreamEndpoint {
 public:
  // Every ConnectStream dials the same `addr_`, whatever target the client is asked for.
  explicit recordingEndpoint(std::string addr) : addr_(std::move(addr)) {}
  Result<transport::StreamConnPtr> ConnectStream(const base::Context& ctx) override {
    // Counted before the dial, so failed dials count too. A count of 0 proves that no connection
    // was attempted.
    ++connects;
    auto c = transport::TCPDialer().DialStream(ctx, addr_);
    if (!c) return c;
    // Reset on each successful connect, so it describes only the latest connection.
    lastClosed = false;
    auto f = std::make_unique<conntest::FakeConn>(std::move(*c));
    // Each Write call becomes one entry, so the number of entries in `writes` shows how many
    // writes the handshake took.
    f->onWrite = [this](base::ConstBytes b) { writes.emplace_back(b.begin(), b.end()); };
    f->onClose = [this] { lastClosed = true; };
    return transport::StreamConnPtr(std::move(f));
  }
  // Not atomic. It is read only after DialStream has returned on the same thread.
  std::vector<Bytes> writes;
  std::atomic<int> connects{0};
  // Whether the client closed the latest connection (which it may have
  // destroyed since).
  std::atomic<bool> lastClosed{false};

 private:
  std::string addr_;
};

const Bytes kNoAuthGreeting = B({5, 1, 0});
const Bytes kMethodNone = B({5, 0});
// A success reply with IPv4 bound address 127.0.0.1. The port bytes 0x04, 0x38 give 4*256+56 =
// 1080.
const Bytes kOkBoundV4 = B({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

// Each expected frame is the greeting followed by the request, because buildRequest concatenates
// both. In the first case, 5,1,0 offers only no-auth; 5,1,0 is version, CONNECT and reserved; 3,11
// is a name of 11 bytes; 0x01,0xBB is port 443.
TEST(Socks5Request, Bytes) {
  std::string user = "u", pass = "p";
  struct Case {
    const char* name;
    bool creds;
    uint8_t cmd;
    std::string target;
    Bytes want;
  };
  // 255 is the longest name a one-byte length can hold, and 65535 is the largest port, encoded as
  // 0xFF, 0xFF.
  std::string name255(255, 'a');
  const Case cases[] = {
      {"name without credentials", false, CmdConnect, "example.com:443",
       Cat(Cat(B({5, 1, 0, 5, 1, 0, 3, 11}), Str("example.com")), B({0x01, 0xBB}))},
      {"credentials u and p", true, CmdConnect, "192.0.2.1:80",
       B({5, 1, 2, 1, 1, 'u', 1, 'p', 5, 1, 0, 1, 192, 0, 2, 1, 0, 80})},
      {"IPv4-mapped IPv6 is type 1", false, CmdConnect, "[::ffff:192.0.2.1]:80",
       B({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 1, 0, 80})},
      {"IPv6 is type 4", false, CmdConnect, "[2001:db8::1]:80",
       B({5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"zoned IPv6 is a name", false, CmdConnect, "[fe80::1%eth0]:1",
       Cat(Cat(B({5, 1, 0, 5, 1, 0, 3, 12}), Str("fe80::1%eth0")), B({0, 1}))},
      {"255-byte name", false, CmdConnect, name255 + ":65535",
       Cat(Cat(B({5, 1, 0, 5, 1, 0, 3, 255}), Str(name255)), B({0xFF, 0xFF}))},
      {"UDP association", false, CmdUDPAssociate, "0.0.0.0:0", B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Null pointers select the no-auth method. With credentials, the greeting offers method 2
    // followed by the 1,len,user,len,pass subnegotiation.
    auto got = buildRequest(c.creds ? &user : nullptr, c.creds ? &pass : nullptr, c.cmd, c.target);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Socks5Request, TargetsThatCannotBeEncoded) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(256, 'a') + ":80", "failed to create SOCKS5 address: domain name length = 256 is over 255"},
      {"example.com:http", "failed to create SOCKS5 address: parsing \"http\": invalid syntax"},
      {"example.com:65536", "failed to create SOCKS5 address: parsing \"65536\": value out of range"},
      {"example.com:-1", "failed to create SOCKS5 address: parsing \"-1\": invalid syntax"},
      {"example.com", "failed to create SOCKS5 address: address example.com: missing port in address"},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    // The failure comes from encoding the address, with the parser's own text wrapped after the
    // "failed to create SOCKS5 address" prefix.
    auto got = buildRequest(nullptr, nullptr, CmdConnect, target);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), want);
  }
  // Nothing is connected for such a target.
  auto ep = std::make_shared<recordingEndpoint>("127.0.0.1:9");
  auto client = NewClient(ep);
  ASSERT_TRUE(client.has_value());
  auto conn = (*client)->DialStream(base::Context::Background(), std::string(256, 'a') + ":80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "failed to create SOCKS5 address: domain name length = 256 is over 255");
  EXPECT_EQ(ep->connects, 0);
}

TEST(Socks5Client, SendsTheHandshakeInOneWriteAndStartsTheStreamRightAfterTheReply) {
  // Greeting with credentials: version 5, one method (2), then auth version 1 with a 1-byte "u"
  // and a 1-byte "p", 8 bytes in all.
  Bytes greeting = B({5, 1, 2, 1, 1, 'u', 1, 'p'});
  Bytes request = Cat(Cat(B({5, 1, 0, 3, 11}), Str("example.com")), B({0x01, 0xBB}));
  // The proxy's replies and the target's first bytes arrive together: none
  // of "hello" may be swallowed by the handshake. The bound address is a
  // name, to exercise the variable-length form.
  Bytes reply = Cat(Cat(Cat(B({5, 2, 1, 0, 5, 0, 0, 3, 4}), Str("bind")), B({0, 1})), Str("hello"));
  // The request length is 8 + 18 = 26 bytes: the credentialed greeting plus CONNECT with an
  // 11-byte name.
  FakeProxy proxy({greeting.size() + request.size(), reply});
  auto ep = std::make_shared<recordingEndpoint>(proxy.Addr());
  auto client = NewClient(ep);
  ASSERT_TRUE(client.has_value());
  ASSERT_FALSE((*client)->SetCredentials("u", "p"));
  auto conn = (*client)->DialStream(base::Context::Background(), "example.com:443");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // One write means the client sends the greeting, credentials and request without waiting for the
  // method reply in between.
  ASSERT_EQ(ep->writes.size(), 1u);
  EXPECT_EQ(ep->writes[0], Cat(greeting, request));
  EXPECT_EQ(proxy.request, Cat(greeting, request));
  uint8_t buf[5];
  // Reading exactly five bytes as "hello" shows that the reply parser consumed only the reply's
  // bytes and left the target's data for the stream.
  ASSERT_FALSE(base::ReadFull(**conn, buf));
  EXPECT_EQ(Bytes(buf, buf + 5), Str("hello"));
  ASSERT_FALSE((*conn)->Write(Str("ping")).err);
  (void)(*conn)->Close();
  proxy.clientClosed.Wait();
  // Bytes written after the handshake reach the proxy unframed, on the same connection.
  EXPECT_EQ(proxy.after, Str("ping"));
}

TEST(Socks5Client, MalformedAndRefusingReplies) {
  struct Case {
    const char* name;
    bool creds;
    Bytes reply;
    bool closeAfter;
    std::string want;
    // Also checks that only refusals carry a ReplyCode that base::As can find.
    int replyCode;  // -1: not a refusal
  };
  // The EOF cases show how ReadFull reports a close. It gives plain EOF when no byte of a field
  // arrived, e.g. the 3-byte request reply after kMethodNone, and "unexpected EOF" when only part
  // did, e.g. 5,0 of 5,0,0.
  const Case cases[] = {
      {"no acceptable method", false, B({5, 0xFF}), false, "unsupported SOCKS authentication method 255. Expected 2",
       -1},
      {"wrong version in method reply", false, B({4, 0}), false, "invalid protocol version 4. Expected 5", -1},
      {"wrong password", true, B({5, 2, 1, 1}), false, "authentication failed: 1", -1},
      {"wrong authentication version", true, B({5, 2, 5, 0}), false, "invalid authentication version 5. Expected 1",
       -1},
      {"connection refused", false, B({5, 0, 5, 5, 0}), false, "connection refused", 5},
      {"ruleset", false, B({5, 0, 5, 2, 0}), false, "connection not allowed by ruleset", 2},
      {"unnamed code", false, B({5, 0, 5, 9, 0}), false, "reply code 9", 9},
      {"wrong version in request reply", false, B({5, 0, 6, 0, 0}), false, "invalid protocol version 6. Expected 5",
       -1},
      {"closed before anything", false, {}, true, "failed to read method server response: EOF", -1},
      {"closed inside the method reply", false, B({5}), true, "failed to read method server response: unexpected EOF",
       -1},
      {"closed after the method reply", false, kMethodNone, true, "failed to read connect server response: EOF", -1},
      {"closed before the authentication reply", true, B({5, 2}), true,
       "failed to read authentication version and status: EOF", -1},
      {"closed inside the request reply", false, B({5, 0, 5, 0}), true,
       "failed to read connect server response: unexpected EOF", -1},
      {"unknown address type", false, B({5, 0, 5, 0, 0, 2, 1, 2, 3, 4}), false,
       "failed to read bound address: unrecognized address type", -1},
      {"truncated IPv4 address", false, B({5, 0, 5, 0, 0, 1, 127, 0}), true,
       "failed to read bound address: unexpected EOF", -1},
      {"truncated name", false, B({5, 0, 5, 0, 0, 3, 10, 'a', 'b'}), true,
       "failed to read bound address: unexpected EOF", -1},
      {"no port", false, B({5, 0, 5, 0, 0, 1, 127, 0, 0, 1}), true, "failed to read bound address: EOF", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An 8-byte greeting with "u"/"p" credentials, or 3 bytes without, plus 10 request bytes for
    // an IPv4 target: 5,1,0,1, four address bytes and two port bytes.
    size_t requestLen = c.creds ? 8 + 10 : 3 + 10;
    // A fresh proxy per case, so each dial gets its own single-use listener, which is torn down at
    // the end of the iteration.
    FakeProxy proxy({requestLen, c.reply, c.closeAfter});
    auto ep = std::make_shared<recordingEndpoint>(proxy.Addr());
    auto client = NewClient(ep);
    ASSERT_TRUE(client.has_value());
    if (c.creds) {
      ASSERT_FALSE((*client)->SetCredentials("u", "p"));
    }
    auto conn = (*client)->DialStream(base::Context::Background(), "192.0.2.1:80");
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.want);
    // A refusal keeps its numeric code. Every other failure in the table has no ReplyCode in its
    // chain.
    const ReplyCode* rc = base::As<ReplyCode>(conn.error());
    if (c.replyCode < 0) {
      EXPECT_EQ(rc, nullptr);
    } else {
      ASSERT_NE(rc, nullptr);
      EXPECT_EQ(rc->Code(), c.replyCode);
      // A refusal matches the error built from its own code, e.g. code 5 matches ReplyError(5).
      EXPECT_TRUE(base::Is(conn.error(), ReplyError(static_cast<uint8_t>(c.replyCode))));
    }
    // The proxy connection is closed by the client on every failure.
    EXPECT_EQ(ep->connects, 1);
    // The client closes the proxy connection on failure, whether the failure came from a refusal,
    // a parse error or EOF.
    EXPECT_TRUE(ep->lastClosed);
    // Waiting here keeps the next case from starting while Serve still holds this connection.
    // Serve only notifies this event when it did not close first.
    if (!c.closeAfter) proxy.clientClosed.Wait();
  }
}

TEST(Socks5Client, ReplyCodes) {
  // Listed in code order, so entry i is the error for reply code i+1.
  const std::pair<Error, std::string> named[] = {
      {ErrGeneralServerFailure, "general SOCKS server failure"},
      {ErrConnectionNotAllowedByRuleset, "connection not allowed by ruleset"},
      {ErrNetworkUnreachable, "network unreachable"},
      {ErrHostUnreachable, "host unreachable"},
      {ErrConnectionRefused, "connection refused"},
      {ErrTTLExpired, "TTL expired"},
      {ErrCommandNotSupported, "command not supported"},
      {ErrAddressTypeNotSupported, "address type not supported"},
  };
  for (size_t i = 0; i < std::size(named); ++i) {
    EXPECT_EQ(named[i].first.Message(), named[i].second);
    EXPECT_EQ(ReplyError(static_cast<uint8_t>(i + 1)), named[i].first);
  }
  // Codes with no name, such as 0 and 255, fall back to a numbered message.
  EXPECT_EQ(ReplyError(0).Message(), "reply code 0");
  EXPECT_EQ(ReplyError(255).Message(), "reply code 255");
  // Wrapped refusals are found by reason, and only by their own.
  Error wrapped = base::Errorf("dial: %w", Error(std::make_shared<ReplyCode>(5)));
  EXPECT_TRUE(base::Is(wrapped, ErrConnectionRefused));
  EXPECT_FALSE(base::Is(wrapped, ErrHostUnreachable));
  // Matching is by code, not by message: a plain error with the same text does not match.
  EXPECT_FALSE(base::Is(base::New("connection refused"), ErrConnectionRefused));
}

TEST(Socks5Client, Credentials) {
  auto client = NewClient(std::make_shared<recordingEndpoint>("127.0.0.1:9"));
  ASSERT_TRUE(client.has_value());
  // 255 is the largest length the one-byte fields of the subnegotiation can hold, so 256 must be
  // refused.
  std::string s255(255, 'x'), s256(256, 'x');
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {s256, "", "username exceeds 255 bytes"},
      {"", s256, "username must be at least 1 byte"},
      {"u", s256, "password exceeds 255 bytes"},
      {"u", "", "password must be at least 1 byte"},
      {s255, s255, ""},
  };
  for (const auto& [user, pass, want] : cases) {
    Error e = (*client)->SetCredentials(user, pass);
    EXPECT_EQ(e ? e.Message() : "", want);
  }
  // No endpoint means no client, so this is checked when the client is built rather than at dial
  // time.
  EXPECT_EQ(NewClient(nullptr).error().Message(), "argument endpoint must not be nil");
}

// A proxy that never answers holds the dial only as long as its context.
TEST(Socks5Client, SilentProxyEndsWithTheDialsContext) {
  // 13 = the 3-byte greeting plus the 10-byte IPv4 request. `silent` makes the proxy read these
  // and then never answer.
  FakeProxy proxy({13, {}, false, true});
  auto ep = std::make_shared<recordingEndpoint>(proxy.Addr());
  auto client = NewClient(ep);
  ASSERT_TRUE(client.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only after the proxy has read the request, so the dial is blocked reading the method
  // reply rather than still connecting.
  base::Task canceller;
  canceller.Start([&, cancel = cancel] {
    proxy.requestRead.Wait();
    cancel();
  });
  auto conn = (*client)->DialStream(ctx, "192.0.2.1:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled)) << conn.error().Message();
  // Cancellation must also close the proxy connection, which the proxy sees as EOF.
  proxy.clientClosed.Wait();
  EXPECT_TRUE(ep->lastClosed);
}

// A proxy that answers part of its reply and then stalls: the deadline of
// the dial's context (on a fake clock) ends it.
TEST(Socks5Client, TricklingProxyEndsAtTheDialsDeadline) {
  // A full method reply plus only the first byte of the 3-byte request reply, so the client stalls
  // mid-field.
  FakeProxy proxy({13, B({5, 0, 5}), false});
  auto client = NewClient(std::make_shared<recordingEndpoint>(proxy.Addr()));
  ASSERT_TRUE(client.has_value());
  base::FakeClock clock;
  // On the fake clock the 5-second deadline passes only when Advance is called, so the test never
  // sleeps.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5), clock);
  base::Task advancer;
  advancer.Start([&] {
    proxy.requestRead.Wait();
    // Advancing by exactly the timeout is enough to reach the deadline.
    clock.Advance(std::chrono::seconds(5));
  });
  auto conn = (*client)->DialStream(ctx, "192.0.2.1:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(base::Is(conn.error(), base::ErrContextDeadline)) << conn.error().Message();
  proxy.clientClosed.Wait();
  // Releases the context after the checks. The deadline has already fired.
  cancel();
}

// A UDP socket standing in for the proxy's relay.
struct FakeRelay {
  FakeRelay() {
    // An ephemeral UDP port on loopback. The test reads the client's framed datagrams from it and
    // writes framed replies back.
    auto pc = transport::UDPListener("127.0.0.1:0").ListenPacket(base::Context::Background());
    EXPECT_TRUE(pc.has_value());
    sock = std::move(*pc);
  }
  // Assumes the listener's local address is an IPPortAddr, which the static_cast does not check.
  uint16_t Port() const { return static_cast<const transport::IPPortAddr&>(*sock->LocalAddr()).port(); }
  transport::PacketConnPtr sock;
};

// Builds the method reply with no auth, then success 5,0,0, then `bound` as given (type byte
// first), then the relay port big-endian. For example, 40000 gives 0x9C, 0x40, since 156*256+64 =
// 40000.
Bytes Reply(uint16_t relayPort, std::initializer_list<int> bound) {
  Bytes r = Cat(kMethodNone, B({5, 0, 0}));
  r = Cat(r, B(bound));
  r.push_back(static_cast<uint8_t>(relayPort >> 8));
  r.push_back(static_cast<uint8_t>(relayPort));
  return r;
}

TEST(Socks5Packet, FramingBothWays) {
  FakeRelay relay;
  // The relay is announced as 0.0.0.0: it is then where the control
  // connection went.
  FakeProxy proxy({13, Reply(relay.Port(), {1, 0, 0, 0, 0})});
  auto client = NewClient(std::make_shared<recordingEndpoint>(proxy.Addr()));
  ASSERT_TRUE(client.has_value());
  std::vector<std::string> dialed;
  (*client)->EnablePacket(std::make_shared<transport::FuncPacketDialer>(
      [&](const base::Context& ctx, std::string_view addr) {
        dialed.emplace_back(addr);
        return transport::UDPDialer().DialPacket(ctx, addr);
      }));
  auto pc = (*client)->ListenPacket(base::Context::Background());
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();
  EXPECT_EQ(proxy.request, B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(dialed, std::vector<std::string>{"127.0.0.1:" + std::to_string(relay.Port())});

  // Out: 3 header bytes, 7 address bytes, the payload; the count is the payload's.
  auto dst = transport::MakeNetAddr("udp", "192.0.2.7:53");
  auto w = (*pc)->WriteTo(Str("abc"), **dst);
  EXPECT_FALSE(w.err);
  // The count reports payload bytes only. The 10 header bytes are not included.
  EXPECT_EQ(w.n, 3u);
  uint8_t buf[16384];
  auto got = relay.sock->ReadFrom(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(Bytes(buf, buf + got.n), B({0, 0, 0, 1, 192, 0, 2, 7, 0, 53, 'a', 'b', 'c'}));
  // The client's own datagram address, as seen by the relay. Inbound test datagrams are sent back
  // to it.
  auto clientAddr = got.addr;
  // A name as destination goes out as a name.
  auto named = transport::MakeNetAddr("udp", "a.test:53");
  EXPECT_FALSE((*pc)->WriteTo(Str("x"), **named).err);
  got = relay.sock->ReadFrom(buf);
  // Name framing is type 3, a length of 6, "a.test", port 53, then the payload.
  EXPECT_EQ(Bytes(buf, buf + got.n), Cat(Cat(B({0, 0, 0, 3, 6}), Str("a.test")), B({0, 53, 'x'})));

  // In: malformed datagrams fail one read each; the socket stays usable.
  struct In {
    const char* name;
    Bytes datagram;
    // The size of the caller's buffer passed to ReadFrom, so it can be smaller or larger than the
    // payload.
    size_t bufLen;
    std::string wantErr;
    std::string wantFrom;
    Bytes wantPayload;
  };
  Bytes big(100, 'z');
  // The IPv6 case encodes port 1,0, which is 256. The 9-byte "too short" datagram fails, while the
  // 10-byte "empty payload" succeeds even with a zero-length buffer.
  const In ins[] = {
      {"ipv4 source", B({0, 0, 0, 1, 192, 0, 2, 7, 0, 53, 'o', 'k'}), 100, "", "192.0.2.7:53", Str("ok")},
      {"ipv6 source", B({0, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 'v', '6'}), 100, "",
       "[2001:db8::1]:256", Str("v6")},
      {"name source", Cat(Cat(B({0, 0, 0, 3, 6}), Str("a.test")), B({0, 53})), 100, "", "a.test:53", {}},
      {"empty payload", B({0, 0, 0, 1, 127, 0, 0, 1, 0, 9}), 0, "", "127.0.0.1:9", {}},
      {"too short", B({0, 0, 0, 1, 127, 0, 0, 1, 0}), 100, "invalid SOCKS5 UDP packet: too short", "", {}},
      {"reserved", B({0, 1, 0, 1, 127, 0, 0, 1, 0, 9}), 100, "invalid reserved bytes: expected 0x0000, got 0x00x1",
       "", {}},
      {"fragment", B({0, 0, 1, 1, 127, 0, 0, 1, 0, 9}), 100, "fragmentation is not supported", "", {}},
      {"unknown type", B({0, 0, 0, 9, 127, 0, 0, 1, 0, 9}), 100, "failed to read address: unrecognized address type",
       "", {}},
      {"truncated name", B({0, 0, 0, 3, 20, 'a', 'b', 'c', 'd', 'e'}), 100,
       "failed to read address: unexpected EOF", "", {}},
      {"buffer too small", Cat(B({0, 0, 0, 1, 127, 0, 0, 1, 0, 9}), big), 50, "short buffer", "", {}},
      // The largest datagram the client takes, and one byte more: that one
      // must not arrive with its tail cut off.
      {"largest", Cat(B({0, 0, 0, 1, 127, 0, 0, 1, 0, 9}), Bytes(16384 - 10, 'q')), 20000, "", "127.0.0.1:9",
       Bytes(16384 - 10, 'q')},
      {"too long", Cat(B({0, 0, 0, 1, 127, 0, 0, 1, 0, 9}), Bytes(16384 - 9, 'q')), 20000,
       "invalid SOCKS5 UDP packet: longer than 16384 bytes", "", {}},
  };
  // The cases share one socket and run in order, so each success after a failure shows that a
  // malformed datagram did not spoil the next read.
  for (const auto& in : ins) {
    SCOPED_TRACE(in.name);
    ASSERT_FALSE(relay.sock->WriteTo(in.datagram, *clientAddr).err);
    std::vector<uint8_t> b(in.bufLen);
    auto r = (*pc)->ReadFrom(b);
    if (!in.wantErr.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Message(), in.wantErr);
      // One sentinel for every layer: callers test for it without knowing which.
      if (in.wantErr == "short buffer") {
        EXPECT_TRUE(base::Is(r.err, base::ErrShortBuffer));
      }
      // On any error, ReadFrom reports no bytes and no source address, even when the datagram
      // partly parsed.
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.addr, nullptr);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(Bytes(b.begin(), b.begin() + r.n), in.wantPayload);
    ASSERT_NE(r.addr, nullptr);
    EXPECT_EQ(r.addr->String(), in.wantFrom);
    EXPECT_EQ(r.addr->Network(), "udp");
  }
  // Closing ends the association: the control connection goes.
  EXPECT_FALSE((*pc)->Close());
  proxy.clientClosed.Wait();
}

// A DNS query through the relay: datagrams the relay frames wrongly are
// dropped like stray replies, and the reply that follows them is taken.
TEST(Socks5Packet, DNSQuerySkipsDatagramsThatDoNotParse) {
  FakeRelay relay;
  FakeProxy proxy({13, Reply(relay.Port(), {1, 127, 0, 0, 1})});
  auto client = NewClient(std::make_shared<recordingEndpoint>(proxy.Addr()));
  ASSERT_TRUE(client.has_value());
  (*client)->EnablePacket(std::make_shared<transport::UDPDialer>());
  auto resolver = dns::NewUDPResolver(std::make_shared<transport::PacketListenerDialer>(*client), "192.0.2.53");

  base::Task server;
  // Acts as both the relay and the DNS server. An ASSERT failing inside this lambda only leaves
  // the lambda.
  server.Start([&] {
    uint8_t buf[2048];
    auto got = relay.sock->ReadFrom(buf);
    ASSERT_FALSE(got.err);
    // 10 header bytes (IPv4 destination), then the query.
    ASSERT_GT(got.n, 10u);
    EXPECT_EQ(Bytes(buf, buf + 10), B({0, 0, 0, 1, 192, 0, 2, 53, 0, 53}));
    // The DNS query starts after the 10-byte header.
    auto q = dns::ParseMessage(base::ConstBytes(buf + 10, got.n - 10));
    ASSERT_TRUE(q.has_value());
    dns::Message reply;
    reply.Header.ID = q->Header.ID;
    reply.Header.Response = true;
    reply.Questions = q->Questions;
    reply.Answers.push_back(dns::Resource{q->Questions[0].Name, dns::kTypeA, dns::kClassINET, 60, {10, 0, 0, 7}});
    Bytes wire;
    ASSERT_FALSE(dns::AppendMessage(reply, wire));
    Bytes from = B({0, 0, 0, 1, 192, 0, 2, 53, 0, 53});
    // Sent before the good reply. The resolver has to read past each one to get the answer.
    const Bytes bad[] = {
        B({0, 0, 0, 1, 192, 0, 2}),          // too short
        Cat(B({0, 7, 0, 1, 192, 0, 2, 53, 0, 53}), wire),  // reserved bytes set
        Cat(B({0, 0, 1, 1, 192, 0, 2, 53, 0, 53}), wire),  // a fragment
        Cat(B({0, 0, 0, 9, 192, 0, 2, 53, 0, 53}), wire),  // unknown address type
        Cat(from, Bytes(2000, 0)),                          // larger than any DNS reply read
    };
    for (const Bytes& d : bad) ASSERT_FALSE(relay.sock->WriteTo(d, *got.addr).err);
    ASSERT_FALSE(relay.sock->WriteTo(Cat(from, wire), *got.addr).err);
  });
  // The timeout keeps the test from hanging if a bad datagram ends the query instead of being
  // skipped.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto q = dns::NewQuestion("a.test", dns::kTypeA);
  ASSERT_TRUE(q.has_value());
  auto msg = resolver->Query(ctx, *q);
  cancel();
  // Joined before the checks, so the server task has finished even when the query failed.
  server.Join();
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  ASSERT_EQ(msg->Answers.size(), 1u);
  EXPECT_EQ(msg->Answers[0].Data, B({10, 0, 0, 7}));
}

TEST(Socks5Packet, RelayNamedByTheProxyIsDialedAsGiven) {
  // Bound address type 3: a 9-byte name "localhost", with port 40000.
  FakeProxy proxy({13, Reply(40000, {3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'})});
  auto client = NewClient(std::make_shared<recordingEndpoint>(proxy.Addr()));
  ASSERT_TRUE(client.has_value());
  std::vector<std::string> dialed;
  (*client)->EnablePacket(std::make_shared<transport::FuncPacketDialer>(
      [&](const base::Context&, std::string_view addr) -> Result<transport::ConnPtr> {
        dialed.emplace_back(addr);
        // The dial fails, so the association cannot be set up.
        return base::Fail(base::New("no route"));
      }));
  auto pc = (*client)->ListenPacket(base::Context::Background());
  ASSERT_FALSE(pc.has_value());
  EXPECT_EQ(pc.error().Message(), "could not connect to packet endpoint: no route");
  // The relay's name reaches the dialer unresolved, joined with its port.
  EXPECT_EQ(dialed, std::vector<std::string>{"localhost:40000"});
  // The control connection does not outlive a failed setup.
  proxy.clientClosed.Wait();
}

TEST(Socks5Packet, RefusedAssociationAndNoPacketDialer) {
  // A refusal with code 7, which is the command-not-supported error.
  FakeProxy proxy({13, B({5, 0, 5, 7, 0})});
  auto client = NewClient(std::make_shared<recordingEndpoint>(proxy.Addr()));
  ASSERT_TRUE(client.has_value());
  auto none = (*client)->ListenPacket(base::Context::Background());
  ASSERT_FALSE(none.has_value());
  // Fails before any connection is made: the proxy's single accept is still free for the second
  // attempt.
  EXPECT_EQ(none.error().Message(), "SOCKS5 client has no packet dialer: UDP is not enabled");
  (*client)->EnablePacket(std::make_shared<transport::UDPDialer>());
  auto pc = (*client)->ListenPacket(base::Context::Background());
  ASSERT_FALSE(pc.has_value());
  // The refusal's code stays matchable through whatever wrapping ListenPacket adds.
  EXPECT_TRUE(base::Is(pc.error(), ErrCommandNotSupported));
  proxy.clientClosed.Wait();
}

// Closing the socket closes the control connection even when the datagram
// side fails to close, and reports both.
TEST(Socks5Packet, CloseClosesBothAndJoinsErrors) {
  // A datagram conn that fails every operation. Only its Close error matters here.
  class failingConn final : public transport::Conn {
   public:
    base::IoResult Read(base::Bytes) override { return {0, base::ErrClosed}; }
    base::IoResult Write(base::ConstBytes) override { return {0, base::ErrClosed}; }
    Error Close() override { return base::New("datagram close failed"); }
    transport::AddrPtr LocalAddr() const override { return nullptr; }
    transport::AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetDeadline(base::TimePoint) override { return nullptr; }
    Error SetReadDeadline(base::TimePoint) override { return nullptr; }
    Error SetWriteDeadline(base::TimePoint) override { return nullptr; }
  };
  FakeProxy proxy({13, Reply(40000, {1, 127, 0, 0, 1})});
  auto ep = std::make_shared<recordingEndpoint>(proxy.Addr());
  auto client = NewClient(ep);
  ASSERT_TRUE(client.has_value());
  (*client)->EnablePacket(std::make_shared<transport::FuncPacketDialer>(
      [](const base::Context&, std::string_view) -> Result<transport::ConnPtr> {
        return transport::ConnPtr(std::make_unique<failingConn>());
      }));
  auto pc = (*client)->ListenPacket(base::Context::Background());
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();
  Error e = (*pc)->Close();
  ASSERT_TRUE(e);
  // The control connection closed cleanly, so only the datagram side's error is reported.
  EXPECT_EQ(e.Message(), "datagram close failed");
  EXPECT_TRUE(ep->lastClosed);
  proxy.clientClosed.Wait();
  // A second close reports the control connection's error too.
  Error again = (*pc)->Close();
  // Both sides are closed again: the control connection now reports that it is already closed,
  // joined with the datagram error.
  EXPECT_NE(again.Message().find("use of closed network connection"), std::string::npos) << again.Message();
  EXPECT_NE(again.Message().find("datagram close failed"), std::string::npos);
}

TEST(Socks5Config, Builders) {
  auto providers = configurl::NewDefaultProviders();
  // Credentials need both parts non-empty. A type to the left of '|' must be registered. Each
  // error comes out the same from all three builder kinds.
  const std::pair<std::string, std::string> bad[] = {
      {"socks5://u@127.0.0.1:1080", "password must be at least 1 byte"},
      {"socks5://:p@127.0.0.1:1080", "username must be at least 1 byte"},
      {"socks5://u:@127.0.0.1:1080", "password must be at least 1 byte"},
      {"foo:1|socks5://127.0.0.1:1080", "config type 'foo' is not registered"},
  };
  for (const auto& [text, want] : bad) {
    SCOPED_TRACE(text);
    auto cfg = configurl::ParseConfig(text);
    ASSERT_TRUE(cfg.has_value());
    auto sd = providers->StreamDialers.NewInstance(base::Context::Background(), *cfg);
    ASSERT_FALSE(sd.has_value());
    EXPECT_EQ(sd.error().Message(), want);
    auto pd = providers->PacketDialers.NewInstance(base::Context::Background(), *cfg);
    ASSERT_FALSE(pd.has_value());
    EXPECT_EQ(pd.error().Message(), want);
    auto pl = providers->PacketListeners.NewInstance(base::Context::Background(), *cfg);
    ASSERT_FALSE(pl.has_value());
    EXPECT_EQ(pl.error().Message(), want);
  }
  // A stream-only type to the left fails the packet builders, which also
  // build a datagram base from it.
  auto cfg = configurl::ParseConfig("tls|socks5://127.0.0.1:1080");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(providers->StreamDialers.NewInstance(base::Context::Background(), *cfg).has_value());
  auto pd = providers->PacketDialers.NewInstance(base::Context::Background(), *cfg);
  ASSERT_FALSE(pd.has_value());
  EXPECT_EQ(pd.error().Message(), "config type 'tls' is not registered");
}

// Credentials from the URL are percent-decoded and reach the proxy.
TEST(Socks5Config, CredentialsFromTheURL) {
  FakeProxy proxy({3 + 11 + 10, B({5, 2, 1, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 1})});
  auto providers = configurl::NewDefaultProviders();
  // %40 decodes to '@' and %3A to ':'. The path, query and fragment do not stop the dialer from
  // being built.
  auto sd = providers->NewStreamDialer(base::Context::Background(), "socks5://us%40r:p%3Ass@" + proxy.Addr() + "/x?y#z");
  ASSERT_TRUE(sd.has_value()) << sd.error().Message();
  auto conn = (*sd)->DialStream(base::Context::Background(), "192.0.2.1:80");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(proxy.request, Cat(Cat(Cat(B({5, 1, 2, 1, 4}), Str("us@r")), Cat(B({4}), Str("p:ss"))),
                               B({5, 1, 0, 1, 192, 0, 2, 1, 0, 80})));
}

}  // namespace
}  // namespace socks5
