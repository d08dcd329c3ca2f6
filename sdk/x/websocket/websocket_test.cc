// The WebSocket client against python3-websockets servers on loopback
// (plain, over TLS, behind nginx as a TLS-terminating reverse proxy), and
// against scripted servers for the handshake answers no real server gives.
#include "sdk/x/websocket/websocket.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/websocket/internal/conn.h"
#include "sdk/x/websocket/internal/frame.h"

namespace websocket {
namespace {

using namespace std::chrono_literals;
using testutil::Peer;
using transport::StreamConnPtr;

// Views over the string's bytes without copying; B's result is valid only while the string lives.
base::ConstBytes B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string S(base::ConstBytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Always dials loopback at `port`, so the host in a test's URL only goes into the request.
transport::StreamEndpointPtr TCPEndpoint(int port) {
  return std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(),
                                                           "127.0.0.1:" + std::to_string(port));
}

// The value of header `name` in a request head, matched without regard to
// case (field names go out in canonical form: Sec-Websocket-Key).
std::string HeaderValue(const std::string& head, std::string name) {
  // Lowercasing keeps the length, so an offset found in `lower` is also valid in `head`, from
  // which the value is cut with its case intact.
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Searching for CRLF before the name skips the request line and makes the name start a line, so
  // "host" does not match inside "x-host".
  size_t k = lower.find("\r\n" + name + ":");
  if (k == std::string::npos) return "";
  // Skips the CRLF (2) and the colon (1): for "\r\nhost: a", start lands on the space, which the
  // loop then skips.
  size_t start = k + 3 + name.size();
  while (head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

// A python3-websockets server in one mode.
struct Server {
  int port = 0;
  std::unique_ptr<Peer> peer;
  explicit Server(const std::string& mode, const std::vector<std::string>& env = {}) {
    // The script gets a port placeholder, the served path and the mode; port stays 0 when the peer
    // does not start, which callers check through `peer`.
    peer = Peer::Start("ws-echo.sh", {Peer::Port(), "/ws", mode}, env);
    if (peer) port = peer->port();
  }
  // Failures are recorded with EXPECT and nullptr is returned, so each test decides with its own
  // ASSERT.
  StreamConnPtr Connect(const std::string& path = "/ws", std::vector<Option> opts = {}) {
    auto connect = NewStreamEndpoint("ws://127.0.0.1:" + std::to_string(port) + path, TCPEndpoint(port), std::move(opts));
    EXPECT_TRUE(connect) << connect.error().Message();
    if (!connect) return nullptr;
    auto c = (*connect)(base::Context::Background());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
};

// Reads until at least `n` bytes have arrived, `bufSize` at a time; the first error is recorded
// and ends the loop with what was read so far.
std::string ReadN(transport::Conn& c, size_t n, size_t bufSize = 65536) {
  std::string out;
  std::vector<uint8_t> buf(bufSize);
  while (out.size() < n) {
    auto r = c.Read(buf);
    out += S(base::ConstBytes(buf).first(r.n));
    if (r.err) {
      ADD_FAILURE() << r.err.Message();
      break;
    }
  }
  return out;
}

TEST(WebSocketTest, EchoKeepsMessageBoundariesAndSendsUserAgent) {
  Server s("echo");
  ASSERT_TRUE(s.peer);
  auto c = s.Connect();
  ASSERT_TRUE(c);
  // A 10-byte message read with a 5-byte buffer takes two reads.
  ASSERT_FALSE(c->Write(B("0123456789")).err);
  // A 5-byte buffer against a 10-byte message: each read returns at most one buffer's worth and
  // never runs into the next message.
  uint8_t five[5];
  auto r = c->Read(five);
  EXPECT_EQ(S(base::ConstBytes(five, r.n)), "01234");
  r = c->Read(five);
  EXPECT_EQ(S(base::ConstBytes(five, r.n)), "56789");
  // Two 3-byte messages are never merged.
  ASSERT_FALSE(c->Write(B("abc")).err);
  ASSERT_FALSE(c->Write(B("def")).err);
  uint8_t ten[10];
  r = c->Read(ten);
  EXPECT_EQ(S(base::ConstBytes(ten, r.n)), "abc");
  r = c->Read(ten);
  EXPECT_EQ(S(base::ConstBytes(ten, r.n)), "def");
  EXPECT_FALSE(c->Close());
  // The server logs each request's path and User-Agent, which shows the default header reached it.
  EXPECT_NE(s.peer->ReadFile("ws.log").find("request /ws " + UserAgent() + "\n"), std::string::npos)
      << s.peer->ReadFile("ws.log");
  // rfind at position 0 is a prefix check.
  EXPECT_EQ(UserAgent().rfind("Tessel (", 0), 0u);
}

// Large transfers both ways at once, byte-exact, at several read sizes.
TEST(WebSocketTest, LargeFullDuplexTransfer) {
  Server s("echo");
  ASSERT_TRUE(s.peer);
  // 8 MiB in each direction per read size.
  std::string data(8 << 20, '\0');
  // A position-dependent pattern, so a dropped, repeated or reordered chunk changes the bytes
  // compared.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 2654435761u) >> 13);
  // Read sizes below, equal to and above the 32768-byte write size.
  for (size_t readSize : {1000u, 32768u, 200000u}) {
    SCOPED_TRACE(readSize);
    auto c = s.Connect();
    ASSERT_TRUE(c);
    base::Task writer;
    // Writes run in their own task while this thread reads, so both directions carry data at once.
    writer.Start([&] {
      for (size_t off = 0; off < data.size(); off += 32768) {
        auto w = c->Write(B(std::string_view(data).substr(off, 32768)));
        ASSERT_FALSE(w.err) << w.err.Message();
      }
    });
    std::string got = ReadN(*c, data.size(), readSize);
    writer.Join();
    // EXPECT_TRUE instead of EXPECT_EQ so a mismatch does not print two 8 MiB strings.
    EXPECT_TRUE(got == data);
    // Half-close: the server answers our close frame, which ends reading.
    ASSERT_FALSE(c->CloseWrite());
    uint8_t b[8];
    EXPECT_EQ(c->Read(b).err, base::ErrEOF);
  }
}

TEST(WebSocketTest, FragmentedMessagesAndServerPings) {
  // In one mode the server sends its messages in several frames, in the other it sends pings
  // between them; either way each 100000-byte message must come back whole.
  for (const char* mode : {"fragment", "ping"}) {
    SCOPED_TRACE(mode);
    Server s(mode);
    ASSERT_TRUE(s.peer);
    auto c = s.Connect();
    ASSERT_TRUE(c);
    std::string msg(100000, 'f');
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + i % 26);
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(c->Write(B(msg)).err);
      EXPECT_EQ(ReadN(*c, msg.size()), msg);
    }
  }
}

TEST(WebSocketTest, TextMessageFailsTheRead) {
  Server s("text");
  ASSERT_TRUE(s.peer);
  auto c = s.Connect();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Write(B("hello")).err);
  uint8_t b[64];
  auto r = c->Read(b);
  // The text message yields no bytes and the read fails with this exact message.
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Message(), "read message is not binary");
}

// A close frame from the server, with any code, is the end of the stream;
// the client answers it only when it half-closes.
TEST(WebSocketTest, ServerCloseIsEndOfStream) {
  // Close with a code and reason, close with a code alone, and close after echoing two messages.
  for (const char* mode : {"close:4001:policy", "close:1011", "closeafter:2"}) {
    SCOPED_TRACE(mode);
    Server s(mode);
    ASSERT_TRUE(s.peer);
    auto c = s.Connect();
    ASSERT_TRUE(c);
    const bool echoes = std::string(mode) == "closeafter:2";
    ASSERT_FALSE(c->Write(B("one")).err);
    if (echoes) {
      ASSERT_FALSE(c->Write(B("two")).err);
      EXPECT_EQ(ReadN(*c, 3), "one");
      EXPECT_EQ(ReadN(*c, 3), "two");
    }
    uint8_t b[16];
    auto r = c->Read(b);
    EXPECT_EQ(r.err, base::ErrEOF) << r.err.Message();
    // After EOF, CloseWrite still succeeds: it sends the answering close frame.
    EXPECT_FALSE(c->CloseWrite());
    EXPECT_FALSE(c->Close());
  }
}

// python3-websockets sends nothing more once it has our close frame, so
// here half-close is only the end of writing and the server's answering
// close; reads after CloseWrite are covered against a raw peer.
TEST(WebSocketTest, CloseWriteEndsWriting) {
  Server s("echo");
  ASSERT_TRUE(s.peer);
  auto c = s.Connect();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Write(B("before close")).err);
  EXPECT_EQ(ReadN(*c, 12), "before close");
  ASSERT_FALSE(c->CloseWrite());
  // Once write is closed, a write sends nothing and fails with ErrClosed, while the read below
  // still reaches EOF.
  auto w = c->Write(B("after"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, base::ErrClosed);
  uint8_t b[8];
  EXPECT_EQ(c->Read(b).err, base::ErrEOF);
}

TEST(WebSocketTest, PacketEndpointCarriesOneDatagramPerMessage) {
  Server s("echo");
  ASSERT_TRUE(s.peer);
  auto connect = NewPacketEndpoint("ws://127.0.0.1:" + std::to_string(s.port) + "/ws", TCPEndpoint(s.port));
  ASSERT_TRUE(connect);
  auto c = (*connect)(base::Context::Background());
  ASSERT_TRUE(c) << c.error().Message();
  // All three are written before any read, so each read must return exactly one datagram, not a
  // merge.
  for (const char* d : {"first", "second datagram", "x"}) ASSERT_FALSE((*c)->Write(B(d)).err);
  uint8_t buf[64];
  for (const char* d : {"first", "second datagram", "x"}) {
    auto r = (*c)->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(S(base::ConstBytes(buf, r.n)), d);
  }
  // A datagram larger than the buffer arrives in parts.
  std::string big(100, 'd');
  ASSERT_FALSE((*c)->Write(B(big)).err);
  uint8_t small[40];
  std::vector<size_t> parts;
  for (size_t got = 0; got < big.size();) {
    auto r = (*c)->Read(small);
    ASSERT_FALSE(r.err);
    parts.push_back(r.n);
    got += r.n;
  }
  // 100 bytes through a 40-byte buffer: 40, 40, then the last 20.
  EXPECT_EQ(parts, (std::vector<size_t>{40, 40, 20}));
}

TEST(WebSocketTest, HandshakeRefusedByServer) {
  Server s("echo");
  ASSERT_TRUE(s.peer);
  // The server serves only /ws, so this path gets a non-101 answer carrying 404.
  auto connect = NewStreamEndpoint("ws://127.0.0.1:" + std::to_string(s.port) + "/elsewhere", TCPEndpoint(s.port));
  ASSERT_TRUE(connect);
  auto c = (*connect)(base::Context::Background());
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrBadHandshake)) << c.error().Message();
  EXPECT_NE(c.error().Message().find("404"), std::string::npos) << c.error().Message();
}

// wss:// straight to a TLS WebSocket server, and through nginx terminating
// TLS in front of a plain one.
TEST(WebSocketTest, SecureWebSocketDirectAndBehindNginx) {
  testutil::TempDir certs;
  // MakeCerts writes a CA and server certificates; ca.pem becomes the only root, and the verifier
  // expects the name "localhost".
  ASSERT_TRUE(testutil::MakeCerts(certs.path()));
  auto pool = std::make_shared<tls::CertPool>();
  ASSERT_FALSE(pool->AppendCertsFromPEM(ReadFile(certs.path() + "/ca.pem")));
  auto verifier = std::make_shared<tls::StandardCertVerifier>("localhost", pool);

  Server direct("echo", {"WS_TLS=1", "CERT_DIR=" + certs.path()});
  ASSERT_TRUE(direct.peer);
  Server plain("echo");
  ASSERT_TRUE(plain.peer);
  // nginx terminates TLS on its own port and forwards to the plain server.
  auto nginx = Peer::Start("nginx-ws-proxy.sh", {Peer::Port(), std::to_string(plain.port)}, {"CERT_DIR=" + certs.path()});
  ASSERT_TRUE(nginx);
  const int nginxPort = nginx->port();

  for (int port : {direct.port, nginxPort}) {
    SCOPED_TRACE(port);
    // The URL's host "localhost" matches the certificate while TCPEndpoint still dials 127.0.0.1.
    auto connect = NewStreamEndpoint("wss://localhost:" + std::to_string(port) + "/ws", TCPEndpoint(port),
                                     {WithTLSOptions({tls::WithCertVerifier(verifier)})});
    ASSERT_TRUE(connect);
    auto c = (*connect)(base::Context::Background());
    ASSERT_TRUE(c) << c.error().Message();
    std::string msg(300000, 's');
    ASSERT_FALSE((*c)->Write(B(msg)).err);
    EXPECT_EQ(ReadN(**c, msg.size()), msg);
    ASSERT_FALSE((*c)->CloseWrite());
    uint8_t b[8];
    EXPECT_EQ((*c)->Read(b).err, base::ErrEOF);
  }

  // Without the test CA the server is refused.
  auto connect = NewStreamEndpoint("wss://localhost:" + std::to_string(nginxPort) + "/ws", TCPEndpoint(nginxPort));
  ASSERT_TRUE(connect);
  auto c = (*connect)(base::Context::Background());
  EXPECT_FALSE(c);

  // The same through the TLS transport as the base of a ws:// endpoint, as
  // a tls|ws pipeline builds it.
  auto tlsDialer = tls::NewStreamDialer(std::make_shared<transport::TCPDialer>(), {tls::WithCertVerifier(verifier)});
  ASSERT_TRUE(tlsDialer);
  auto se = std::make_shared<transport::StreamDialerEndpoint>(*tlsDialer, "localhost:" + std::to_string(nginxPort));
  auto overTLS = NewStreamEndpoint("ws://localhost:" + std::to_string(nginxPort) + "/ws", se);
  ASSERT_TRUE(overTLS);
  auto c2 = (*overTLS)(base::Context::Background());
  ASSERT_TRUE(c2) << c2.error().Message();
  ASSERT_FALSE((*c2)->Write(B("through tls")).err);
  EXPECT_EQ(ReadN(**c2, 11), "through tls");
}

// A scripted server: reads the request head, answers with `response`
// (KEY in it becomes the right accept value), and keeps the connection.
struct ScriptedServer {
  std::unique_ptr<transport::TCPListener> ln;
  std::string request;
  StreamConnPtr conn;
  base::Task task;

  explicit ScriptedServer(std::string response) {
    // Port 0 picks a free port, read back by Port().
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    // The task captures `this`, so the server object must stay in place until the task ends.
    task.Start([this, response] {
      auto c = ln->Accept();
      if (!c) return;
      conn = std::move(*c);
      uint8_t ch;
      // Reads one byte at a time, so nothing behind the request head is consumed.
      while (request.find("\r\n\r\n") == std::string::npos) {
        if (base::ReadFull(*conn, base::Bytes(&ch, 1))) return;
        request.push_back(static_cast<char>(ch));
      }
      // An empty script reads the request and never answers, leaving the client waiting.
      if (response.empty()) return;  // says nothing
      std::string out = response;
      const std::string key = HeaderValue(request, "Sec-WebSocket-Key");
      // The first "KEY" becomes AcceptKey of the key the client sent, so cases can carry a correct
      // accept value.
      if (size_t at = out.find("KEY"); at != std::string::npos) out.replace(at, 3, AcceptKey(key));
      (void)conn->Write(B(out));
    });
  }
  int Port() const { return std::atoi(ln->Addr()->String().substr(10).c_str()); }
};

TEST(WebSocketTest, HandshakeChecksTheAnswer) {
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    const char* name;
    std::string response;
    const char* error;  // null: success
  };
  // An unmasked server frame whose payload is "early", sent in the same write as the head; reading
  // it shows connect keeps the bytes buffered behind the head.
  const std::string frame = "\x82\x05" "early";
  const Case cases[] = {
      {"accepted, frame in the same segment", ok + "Sec-WebSocket-Accept: KEY\r\n\r\n" + frame, nullptr},
      {"token lists and case", "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\nSec-WebSocket-Accept: KEY\r\n\r\n" + frame,
       nullptr},
      {"wrong accept", ok + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", "Sec-WebSocket-Accept does not match"},
      {"no accept", ok + "\r\n", "Sec-WebSocket-Accept does not match"},
      {"no upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: KEY\r\n\r\n", "Upgrade: websocket"},
      {"status 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "server answered 200"},
      {"extension", ok + "Sec-WebSocket-Accept: KEY\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n", "extension"},
      {"subprotocol", ok + "Sec-WebSocket-Accept: KEY\r\nSec-WebSocket-Protocol: chat\r\n\r\n", "subprotocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv(c.response);
    const std::string addr = "127.0.0.1:" + std::to_string(srv.Port());
    // An escaped path with a query checks that RawPath is sent unchanged, and X-Test with two
    // values checks one header line per value.
    auto connect = NewStreamEndpoint("ws://" + addr + "/p%20ath?x=1", TCPEndpoint(srv.Port()),
                                     {WithHeaders({{"X-Test", {"a", "b"}}})});
    ASSERT_TRUE(connect);
    auto conn = (*connect)(base::Context::Background());
    if (c.error) {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(base::Is(conn.error(), ErrBadHandshake)) << conn.error().Message();
      EXPECT_NE(conn.error().Message().find(c.error), std::string::npos) << conn.error().Message();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    uint8_t b[16];
    auto r = (*conn)->Read(b);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(S(base::ConstBytes(b, r.n)), "early");
    // Joined before `request` is read, so the head is complete.
    srv.task.Join();
    const std::string& req = srv.request;
    EXPECT_EQ(req.rfind("GET /p%20ath?x=1 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_EQ(HeaderValue(req, "Host"), addr);
    EXPECT_EQ(HeaderValue(req, "Upgrade"), "websocket");
    EXPECT_EQ(HeaderValue(req, "Connection"), "Upgrade");
    EXPECT_EQ(HeaderValue(req, "Sec-WebSocket-Version"), "13");
    // 16 random bytes in base64: six 4-character groups, 24 characters.
    EXPECT_EQ(HeaderValue(req, "Sec-WebSocket-Key").size(), 24u);
    EXPECT_EQ(HeaderValue(req, "User-Agent"), UserAgent());
    EXPECT_NE(req.find("\r\nX-Test: a\r\nX-Test: b\r\n"), std::string::npos) << req;
  }
}

// A server that never answers: the dial ends with the context.
TEST(WebSocketTest, HandshakeEndsWithTheContext) {
  ScriptedServer srv("");
  // The URL has no port; the dial still goes to the scripted server's port.
  auto connect = NewStreamEndpoint("ws://127.0.0.1/ws", TCPEndpoint(srv.Port()));
  ASSERT_TRUE(connect);
  // The server reads the request and never answers, so only the 200ms deadline ends the handshake.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto c = (*connect)(ctx);
  cancel();
  ASSERT_FALSE(c);
  // The context's error is returned as it is, not wrapped.
  EXPECT_EQ(c.error(), base::ErrContextDeadline) << c.error().Message();
  (void)srv.ln->Close();
}

TEST(WebSocketTest, PreparationAndOptionErrors) {
  // The unclosed bracket makes the URL fail to parse.
  auto bad = NewStreamEndpoint("ws://[::1", TCPEndpoint(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("url is invalid: ", 0), 0u) << bad.error().Message();
  EXPECT_FALSE(NewPacketEndpoint("ws://[::1", TCPEndpoint(1)));

  // Each case below fails before any stream is opened; the server only gives the endpoint a valid
  // port.
  ScriptedServer srv("HTTP/1.1 500 No\r\n\r\n");
  for (const auto& [urlStr, opts, text] : std::vector<std::tuple<std::string, std::vector<Option>, std::string>>{
           {"http://127.0.0.1/ws", {}, "unsupported URL scheme"},
           {"ws://127.0.0.1/ws", {WithHeaders({{"Sec-WebSocket-Key", {"x"}}})}, "is set by the handshake"},
           {"ws://127.0.0.1/ws", {WithHeaders({{"connection", {"close"}}})}, "is set by the handshake"},
       }) {
    auto connect = NewStreamEndpoint(urlStr, TCPEndpoint(srv.Port()), opts);
    ASSERT_TRUE(connect);
    auto c = (*connect)(base::Context::Background());
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find(text), std::string::npos) << c.error().Message();
  }
  (void)srv.ln->Close();
}

TEST(WebSocketTest, EscapePath) {
  EXPECT_EQ(EscapePath("t"), "/t");
  EXPECT_EQ(EscapePath("/t"), "/t");
  EXPECT_EQ(EscapePath(""), "/");
  // Space, the two bytes of "ü", '?' and '#' are each percent-encoded.
  EXPECT_EQ(EscapePath("/a b/ü?#"), "/a%20b/%C3%BC%3F%23");
  EXPECT_EQ(EscapePath("/x-y_z.~$&+,;=:@"), "/x-y_z.~$&+,;=:@");
}

// The server's end of a WebSocket connection, for the contract suite:
// answers the upgrade (read byte by byte, so nothing behind the request
// head is taken) and frames as a server does.
base::Result<StreamConnPtr> ServerHandshake(StreamConnPtr c, bool datagrams = false) {
  std::string req;
  uint8_t ch;
  while (req.find("\r\n\r\n") == std::string::npos) {
    if (auto e = base::ReadFull(*c, base::Bytes(&ch, 1))) return base::Fail(e);
    req.push_back(static_cast<char>(ch));
    // Bounds the head so a peer that never sends the blank line cannot grow it without end.
    if (req.size() > 8192) return base::Fail(base::New("request head too long"));
  }
  const std::string key = HeaderValue(req, "Sec-WebSocket-Key");
  if (key.empty()) return base::Fail(base::New("no key"));
  const std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n";
  if (auto w = c->Write(B(resp)); w.err) return base::Fail(w.err);
  // The server role frames the other way round from the client, so each end checks the other's
  // masking.
  return StreamConnPtr(std::make_unique<messageConn>(std::move(c), Role::kServer, kDefaultReadLimit, datagrams));
}

base::Result<StreamConnPtr> DialWS(const base::Context& ctx, const std::string& addr) {
  auto se = std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(), addr);
  auto connect = NewStreamEndpoint("ws://" + addr + "/contract", se);
  if (!connect) return base::Fail(connect.error());
  return (*connect)(ctx);
}

// Both ends of one connection on loopback: what `dial` makes of a
// listener's address, and the server's end after its handshake.
template <typename Dial>
auto DialAndAccept(Dial dial, bool datagrams)
    -> base::Result<std::pair<typename std::invoke_result_t<Dial, const std::string&>::value_type, StreamConnPtr>> {
  // One listener per pair; its address is what `dial` is given.
  auto ln = transport::TCPListener::Listen("127.0.0.1:0");
  if (!ln) return base::Fail(ln.error());
  // Starts as an error so that a dial which never reaches the acceptor still reports a failure.
  base::Result<StreamConnPtr> server = base::Fail(base::New("no connection"));
  base::Task acceptor;
  // Accept and the server's handshake run in a task because the dial blocks until the server
  // answers.
  if (!acceptor.Start([&] {
        auto c = (*ln)->Accept();
        server = c ? ServerHandshake(std::move(*c), datagrams) : base::Fail(c.error());
      })) {
    return base::Fail(base::New("cannot start a task"));
  }
  auto conn = dial((*ln)->Addr()->String());
  (void)(*ln)->Close();
  // Joined before `server` is read, since the task writes it.
  acceptor.Join();
  if (!conn) return base::Fail(conn.error());
  if (!server) return base::Fail(server.error());
  return std::pair{std::move(*conn), std::move(*server)};
}

// Runs at static initialization, registering the suite before any test starts.
const bool kRegistered = [] {
  conntest::Options opts;
  opts.dialSilent = DialWS;
  return conntest::RegisterContractTests(
      "WebSocket",
      [](const base::Context& ctx) -> base::Result<conntest::Pair> {
        // The stream pair: the client connect function's result and the server end from
        // ServerHandshake.
        auto ends = DialAndAccept([&](const std::string& addr) { return DialWS(ctx, addr); }, false);
        if (!ends) return base::Fail(ends.error());
        return conntest::Pair{std::move(ends->first), std::move(ends->second)};
      },
      opts);
}();

// Datagrams as binary messages; the suite's peer is the server's end.
const bool kDatagramRegistered = conntest::RegisterDatagramContractTests(
    "WebSocket",
    [](const base::Context& ctx) -> base::Result<conntest::DatagramPair> {
      // Both ends use datagram mode: NewPacketEndpoint for the client and `true` for
      // ServerHandshake.
      auto ends = DialAndAccept(
          [&](const std::string& addr) {
            auto se = std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(), addr);
            auto connect = NewPacketEndpoint("ws://" + addr + "/datagrams", se);
            return connect ? (*connect)(ctx) : base::Fail(connect.error());
          },
          true);
      if (!ends) return base::Fail(ends.error());
      return conntest::DatagramPair{std::move(ends->first), std::move(ends->second)};
    },
    [] {
      conntest::DatagramOptions o;
      // A message may be as large as the read limit allows.
      o.tooLarge = 0;
      o.noCutToBuffer = "a message longer than the read buffer is delivered over several reads";
      return o;
    }());

}  // namespace
}  // namespace websocket
