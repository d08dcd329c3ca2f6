// halvik-proxy with WebSocket pipelines, end to end: curl -> halvik-proxy ->
// (TLS ->) WebSocket -> a WebSocket-to-TCP bridge (python3-websockets, or
// websockify), optionally behind nginx terminating TLS -> ss-server ->
// nginx, all real processes on loopback.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/internal/testutil/testutil.h"
#include "tests/e2e/proxy.h"

namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::Peer;

using e2e::Base64URL;
using WSProxy = e2e::Proxy;

class WSProxyTest : public ::testing::Test {
 protected:
  static constexpr long kBigSize = 32 << 20;
  static constexpr const char* kPath = "/secret-path";

  void SetUp() override {
    origin_ = std::make_unique<e2e::Origin>(kBigSize);
    ASSERT_TRUE(origin_->ok());
    peers_.push_back(Peer::Start("ss-server.sh", {Peer::Port(), "chacha20-ietf-poly1305", "ws-pass"}));
    ASSERT_TRUE(peers_.back());
    ss_port_ = peers_.back()->port();
    peers_.push_back(Peer::Start("ws-tcp-bridge.sh", {Peer::Port(), kPath, std::to_string(ss_port_)}));
    ASSERT_TRUE(peers_.back());
    bridge_port_ = peers_.back()->port();
  }

  // The Shadowsocks key for a server reached at `port` (the first WebSocket
  // hop, which forwards to ss-server).
  std::string Key(int port) const {
    return "ss://" + Base64URL("chacha20-ietf-poly1305:ws-pass") + "@127.0.0.1:" + std::to_string(port);
  }

  // Small requests both ways (absolute-URL and CONNECT), and a large
  // download compared byte for byte.
  void CheckTraffic(const WSProxy& proxy) {
    ASSERT_NE(proxy.port(), 0);
    origin_->ExpectHello(proxy, origin_->HttpURL());
    origin_->ExpectHello(proxy, origin_->HttpsURL());
    origin_->ExpectBigDownload(proxy);
  }

  std::unique_ptr<e2e::Origin> origin_;
  int ss_port_ = 0, bridge_port_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(WSProxyTest, PlainWebSocketToBridge) {
  WSProxy proxy(std::string("ws:tcp_path=") + kPath + "|" + Key(bridge_port_), {});
  CheckTraffic(proxy);
}

// The deployment this transport exists for: TLS to a web server that only
// passes WebSocket traffic on a secret path.
TEST_F(WSProxyTest, TLSWebSocketThroughNginx) {
  auto nginx = Peer::Start("nginx-ws-proxy.sh", {Peer::Port(), std::to_string(bridge_port_)},
                           {"CERT_DIR=" + origin_->CertDir()});
  ASSERT_TRUE(nginx);
  const int nginx_port = nginx->port();
  // The proxy trusts the test CA through OpenSSL's own environment variable.
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + origin_->CA()};
  WSProxy proxy(std::string("tls:sni=localhost|ws:tcp_path=") + kPath + "|" + Key(nginx_port), env);
  CheckTraffic(proxy);
  // nginx passed only upgrades on the secret path.
  EXPECT_NE(nginx->ReadFile("access.log").find("GET /secret-path HTTP/1.1\" 101"), std::string::npos)
      << nginx->ReadFile("access.log");

  // A wrong path is refused by the bridge behind nginx: no traffic flows.
  WSProxy wrong("tls:sni=localhost|ws:tcp_path=/wrong|" + Key(nginx_port), env);
  auto r = testutil::Run(origin_->Curl(wrong, origin_->HttpURL()));
  EXPECT_EQ(r.out.find("hello"), std::string::npos);
}

TEST_F(WSProxyTest, Websockify) {
  auto ws = Peer::Start("websockify.sh", {Peer::Port(), std::to_string(ss_port_)});
  ASSERT_TRUE(ws);
  const int port = ws->port();
  WSProxy proxy("ws:tcp_path=/|" + Key(port), {});
  CheckTraffic(proxy);
}

// What a client of the proxy sees of a tunnel: the bytes after the 200
// answer, and how the stream ended (0: a clean end; else the errno).
struct TunnelEnd {
  size_t bytes = 0;
  int err = -1;
};

TunnelEnd ReadTunnel(int proxyPort, const std::string& target) {
  TunnelEnd out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  timeval tv{60, 0};  // bounds the test, never reached when it passes
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(proxyPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ADD_FAILURE() << "connect: " << errno;
    close(fd);
    return out;
  }
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  EXPECT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string head;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      out.err = n == 0 ? 0 : errno;
      break;
    }
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf.data(), n);
      size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) out.bytes += head.size() - end - 4;
    } else {
      out.bytes += n;
    }
  }
  close(fd);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  return out;
}

// A message over the read limit (32 MiB) ends the tunnel with an error: the
// client sees a reset, never a cut stream that ends like a complete one.
TEST(WSHostileServer, AnOversizedMessageResetsTheClient) {
  struct Case {
    const char* name;
    long size, frame;
  };
  const Case cases[] = {
      {"in 1 MiB frames", (33L << 20), 1L << 20},
      {"in one frame", (32L << 20) + 1, (32L << 20) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = Peer::Start("ws-echo.sh",
                          {Peer::Port(), "/ws", "send:" + std::to_string(c.size) + ":" + std::to_string(c.frame)});
    ASSERT_TRUE(ws);
    const int port = ws->port();
    WSProxy proxy("ws:tcp_path=/ws", {});
    ASSERT_NE(proxy.port(), 0);
    TunnelEnd end = ReadTunnel(proxy.port(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(end.err, ECONNRESET) << "after " << end.bytes << " bytes";
    EXPECT_LE(end.bytes, size_t(32) << 20);
  }
}

}  // namespace
