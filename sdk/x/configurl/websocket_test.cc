/*
 * Tests the "ws" type. First, a table of texts is built as stream or packet dialers and checked
 * against exact errors. Then real dials go through an echo WebSocket server run as a child
 * process. The echo test covers stream dials with both path spellings, a packet dial on the same
 * path, and a path the server refuses, and reads the server's log for the requested path and user
 * agent.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/internal/testutil/testutil.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/websocket/websocket.h"

namespace configurl {
namespace {

// Views a string's bytes without copying; the string must outlive the view.
base::ConstBytes B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// packet picks the builder; the same text can pass as one kind and fail as the other, as
// "ws:udp_path=/u" does.
TEST(WebSocketConfigTest, Options) {
  struct Case {
    const char* text;
    bool packet;
    std::string wantErr;  // empty: builds
  };
  const Case cases[] = {
      {"ws:tcp_path=/t", false, ""},
      {"ws:TCP_PATH=t&udp_path=/u", false, ""},
      {"ws:udp_path=/u", true, ""},
      {"ws:udp_path=/u", false, "must specify tcp_path"},
      {"ws", false, "must specify tcp_path"},
      {"ws:tcp_path=", false, "must specify tcp_path"},
      {"ws:tcp_path=/t", true, "must specify udp_path"},
      {"ws:tcp_path=/a&tcp_path=/b", false, "tcp_path option must has one value, found 2"},
      {"ws:tcp_path=/a&Tcp_Path=/b", false, "tcp_path option must has one value, found 2"},
      {"ws:udp_path=/a&udp_path=/b", true, "udp_path option must has one value, found 2"},
      {"ws:path=/x", false, "unsupported option path"},
      {"ws:Path=/x", true, "unsupported option Path"},
      {"nosuch|ws:path=/x", false, "config type 'nosuch' is not registered"},
      // Datagrams over WebSocket still need a stream base.
      {"nosuch|ws:udp_path=/u", true, "config type 'nosuch' is not registered"},
  };
  auto providers = NewDefaultProviders();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    // err stays empty when the build succeeds, so both branches share one check.
    base::Error err;
    if (tc.packet) {
      auto d = providers->NewPacketDialer(base::Context::Background(), tc.text);
      if (!d) err = d.error();
    } else {
      auto d = providers->NewStreamDialer(base::Context::Background(), tc.text);
      if (!d) err = d.error();
    }
    if (tc.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), tc.wantErr);
    }
  }
}

// The dialed address is the WebSocket server, reached through the base
// dialer; the path is the configured one, with or without its slash.
TEST(WebSocketConfigTest, DialsThroughAnEchoServer) {
  auto peer = testutil::Peer::Start("ws-echo.sh", {testutil::Peer::Port(), "/t", "echo"});
  ASSERT_TRUE(peer);
  const int port = peer->port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto providers = NewDefaultProviders();
  // Both spellings should reach the server's "/t".
  for (const char* text : {"ws:tcp_path=/t", "ws:tcp_path=t"}) {
    SCOPED_TRACE(text);
    auto d = providers->NewStreamDialer(base::Context::Background(), text);
    ASSERT_TRUE(d) << d.error().Message();
    auto c = (*d)->DialStream(base::Context::Background(), addr);
    ASSERT_TRUE(c) << c.error().Message();
    // One 10-byte write comes back as two 5-byte reads into the 5-byte buffer, so the stream is
    // read in buffer-sized pieces.
    ASSERT_FALSE((*c)->Write(B("0123456789")).err);
    uint8_t buf[5];
    for (const char* want : {"01234", "56789"}) {
      auto r = (*c)->Read(buf);
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), want);
    }
  }
  // The server's log must show a request for "/t" carrying the library's user agent.
  EXPECT_NE(peer->ReadFile("ws.log").find("request /t " + websocket::UserAgent()), std::string::npos);

  // The packet dialer reuses the echo path. Each read returns one datagram: "one" and "two" arrive
  // separately even though the buffer could hold both.
  auto pd = providers->NewPacketDialer(base::Context::Background(), "ws:udp_path=/t");
  ASSERT_TRUE(pd) << pd.error().Message();
  auto pc = (*pd)->DialPacket(base::Context::Background(), addr);
  ASSERT_TRUE(pc) << pc.error().Message();
  ASSERT_FALSE((*pc)->Write(B("one")).err);
  ASSERT_FALSE((*pc)->Write(B("two")).err);
  uint8_t buf[16];
  for (const char* want : {"one", "two"}) {
    auto r = (*pc)->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), want);
  }

  // A path the server does not serve: the handshake error comes back.
  auto wrong = providers->NewStreamDialer(base::Context::Background(), "ws:tcp_path=/nope");
  // A wrong path still builds; the error shows up only when dialing.
  ASSERT_TRUE(wrong);
  auto c = (*wrong)->DialStream(base::Context::Background(), addr);
  ASSERT_FALSE(c);
  // base::Is finds the handshake error in what the dial returned.
  EXPECT_TRUE(base::Is(c.error(), websocket::ErrBadHandshake)) << c.error().Message();
}

}  // namespace
}  // namespace configurl
