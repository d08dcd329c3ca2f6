// halvik-proxy against hostile clients and origins on loopback: oversized
// header fields, heads with very many fields, smuggling through
// Transfer-Encoding, clients that leave while their request is dialing,
// slow heads and descriptor exhaustion, downloads cut short. Every case
// runs the real binary; origins are scripted where the bytes matter.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"
#include "vpn/macos/tessel-proxy/proxy_fixture.h"

namespace {

using proxytest::Bytes;
using proxytest::Proxy;
using proxytest::ScriptedOrigin;

TEST(HalvikProxyHostile, HeaderFieldOf64KiBIsRefusedAndTheProcessKeepsServing) {
  std::string big(70000, 'a');
  ScriptedOrigin origin([&](transport::StreamConn& c, const std::string&) {
    (void)c.Write(Bytes("HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok"));
  });
  Proxy proxy;
  ASSERT_NE(proxy.port(), 0);
  for (size_t n : {65534u, 65535u, 70000u}) {
    SCOPED_TRACE(n);
    std::string got = proxy.Exchange("GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(n, 'b') + "\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 200);
    // A field name of that size too.
    got = proxy.Exchange("GET /x HTTP/1.1\r\nHost: a\r\n" + std::string(n, 'N') + ": v\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 200);
  }
  std::string got = proxy.Exchange("GET " + origin.URL("/") + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got.substr(0, 200);
  proxy.ExpectAlive();
  EXPECT_EQ(proxy.Stop().find("terminate"), std::string::npos);
}

TEST(HalvikProxyHostile, HeadsWithVeryManyFieldsPassInLinearTime) {
  // 75,000 small fields (just under the 1 MiB bound) in the origin's
  // answer; the hang guard on the client connection is far above what
  // linear work takes.
  constexpr int kFields = 75000;
  std::string fields;
  for (int i = 0; i < kFields; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  ScriptedOrigin origin([&](transport::StreamConn& c, const std::string&) {
    (void)c.Write(Bytes("HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\nok"));
  });
  Proxy proxy;
  ASSERT_NE(proxy.port(), 0);
  std::string got = proxy.Exchange("GET " + origin.URL("/") + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_NE(got.find("X-F74999: v\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\nok"));

  // And a request with 60,000 fields (under the 1 MiB head limit) reaches
  // the origin whole.
  std::string reqFields;
  for (int i = 0; i < 60000; ++i) reqFields += "X-R" + std::to_string(i) + ": v\r\n";
  got =
      proxy.Exchange("GET " + origin.URL("/r") + " HTTP/1.1\r\nHost: a\r\n" + reqFields + "Connection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  auto heads = origin.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[1].find("X-R59999: v\r\n"), std::string::npos);
}

TEST(HalvikProxyHostile, TransferEncodingOtherThanChunkedIsRefusedAndNothingIsSmuggled) {
  ScriptedOrigin origin([](transport::StreamConn& c, const std::string&) {
    (void)c.Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  });
  Proxy proxy;
  ASSERT_NE(proxy.port(), 0);
  std::string smuggled = "GET " + origin.URL("/smuggled") + " HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string te;
    std::string status;
  } cases[] = {
      {"gzip", "400"},
      {"xchunked", "400"},
      {"chunked, identity", "400"},
      {"chunked\r\nTransfer-Encoding: chunked", "400"},
      {"gzip, chunked", "501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.te);
    std::string got = proxy.Exchange("POST " + origin.URL("/post") +
                                     " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + c.te + "\r\n\r\n" + smuggled);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    // One answer only: the body was not read as a request.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  }
  // HTTP/1.0 has no transfer codings at all.
  std::string got = proxy.Exchange("POST " + origin.URL("/post") +
                                   " HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_TRUE(origin.Heads().empty());

  // Chunked alone still works.
  got = proxy.Exchange("POST " + origin.URL("/post") +
                       " HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "2\r\nhi\r\n0\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  ASSERT_EQ(origin.Heads().size(), 1u);
  EXPECT_TRUE(origin.Heads()[0].starts_with("POST /post HTTP/1.1\r\n"));
}

// A loopback address whose SYNs go unanswered: a listener with a full
// accept queue that never accepts.
class BlackHole {
 public:
  BlackHole() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 0), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue; later connection attempts hang in SYN-SENT.
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~BlackHole() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(HalvikProxyHostile, ClientThatLeavesCancelsItsDial) {
  BlackHole hole;
  Proxy proxy;
  ASSERT_NE(proxy.port(), 0);
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"CONNECT " + hole.Addr() + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n.*\r\n\r\nFailed to connect to " + hole.Addr() + ": context canceled\n"},
      {"GET http://" + hole.Addr() + "/ HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n.*\r\n\r\nFailed to fetch destination\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto conn = proxy.Dial();
    ASSERT_FALSE(conn->Write(Bytes(c.request)).err);
    // The client is done with its side: the proxy sees it leave, gives up
    // the dial at once, and its answer goes to a reader that is still
    // there (a client that is gone altogether sees nothing).
    ASSERT_FALSE(conn->CloseWrite());
    std::string got = proxytest::ReadAll(*conn);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.answer, std::regex::extended))) << got;
  }
}

TEST(HalvikProxyHostile, SlowHeadsDoNotLockOthersOutWhenDescriptorsRunLow) {
  auto origin = ScriptedOrigin([](transport::StreamConn& c, const std::string&) {
    (void)c.Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"));
  });
  // 64 descriptors for the whole program; the attack holds more
  // connections than that, each with an unfinished head.
  Proxy proxy({"prlimit", "--nofile=64:64"});
  ASSERT_NE(proxy.port(), 0);
  std::vector<transport::StreamConnPtr> slow;
  for (int i = 0; i < 100; ++i) {
    auto c = proxy.Dial();
    ASSERT_TRUE(c);
    (void)c->Write(Bytes("GET / HTTP/1.1\r\nX-Slow: "));
    slow.push_back(std::move(c));
  }
  std::string got = proxy.Exchange("GET " + origin.URL("/") + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got << proxy.child().Stderr();
  EXPECT_TRUE(got.ends_with("yes"));
  slow.clear();
  proxy.ExpectAlive();
}

TEST(HalvikProxyHostile, CutDownloadsSendWhatArrivedAndLogNoSecondAnswer) {
  // The origin promises 1000 bytes, sends 100 and closes.
  std::string part(100, 'p');
  ScriptedOrigin shortOrigin([&](transport::StreamConn& c, const std::string&) {
    (void)c.Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + part));
  });
  // This one sends a head and a little, then waits for the proxy to go.
  std::atomic<bool> stalled{false};
  ScriptedOrigin stallingOrigin([&](transport::StreamConn& c, const std::string&) {
    (void)c.Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 's')));
    stalled = true;
    uint8_t b[16];
    (void)c.Read(b);
  });
  Proxy proxy;
  ASSERT_NE(proxy.port(), 0);
  std::string got = proxy.Exchange("GET " + shortOrigin.URL("/") + " HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Length: 1000\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + part)) << got;

  auto c = proxy.Dial();
  ASSERT_FALSE(c->Write(Bytes("GET " + stallingOrigin.URL("/") + " HTTP/1.1\r\nHost: a\r\n\r\n")).err);
  std::vector<uint8_t> head(16);
  ASSERT_FALSE(base::ReadFull(*c, head));
  EXPECT_EQ(std::string(head.begin(), head.end()), "HTTP/1.1 200 OK\r");
  std::string err = proxy.Stop();
  EXPECT_EQ(err.find("superfluous"), std::string::npos) << err;
  EXPECT_EQ(err.find("WriteHeader"), std::string::npos) << err;
}

}  // namespace
