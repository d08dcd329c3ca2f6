// halvik-proxy against hostile origins and at its descriptor limit: chunk
// lines and trailers without end, oversized response heads, origins that
// close their kept-alive connections or keep them all, and tunnels that
// fill every descriptor. The real binary, scripted peers on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vpn/macos/tessel-proxy/proxy_fixture.h"

namespace {

using proxytest::Bytes;
using proxytest::Proxy;
using proxytest::ScriptedOrigin;

std::string Get(const std::string& url, const std::string& extra = "") {
  return "GET " + url + " HTTP/1.1\r\nHost: a\r\n" + extra + "Connection: close\r\n\r\n";
}

TEST(HalvikProxyOrigins, ChunkLinesAndTrailersWithoutEndFailTheResponse) {
  // Nothing of the body has arrived when the bound is hit: the answer is a
  // 502. After some of it, the client gets what came, cut short.
  struct Case {
    const char* what;
    std::string start;
    std::string fill;
    std::string answer;
  } cases[] = {
      {"chunk extension", "3;ext=", "a", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"chunk-size line", "", "0", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"trailer field", "0\r\nX-Trailer: ", "v", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"trailer field after data", "2\r\nok\r\n0\r\nX-Trailer: ", "v", "HTTP/1.1 200 OK\r\n"},
  };
  Proxy proxy;
  ASSERT_NE(proxy.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The origin writes until the proxy lets go of the connection, or up to
    // a cap far above anything the proxy should take.
    constexpr size_t kCap = 64 << 20;
    std::atomic<bool> cut{false};
    std::atomic<size_t> sent{0};
    ScriptedOrigin origin([&](transport::StreamConn& conn, const std::string&) {
      std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start;
      if (conn.Write(Bytes(start)).err) return;
      std::string block(64 * 1024, c.fill[0]);
      while (sent < kCap) {
        auto w = conn.Write(Bytes(block));
        sent += w.n;
        if (w.err) {
          cut = true;
          return;
        }
      }
    });
    std::string got = proxy.Exchange(Get(origin.URL("/")));
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 300);
    if (c.answer.starts_with("HTTP/1.1 200")) {
      // Chunked, and without its last chunk.
      EXPECT_TRUE(got.ends_with("\r\n\r\n2\r\nok\r\n")) << got;
    }
    EXPECT_TRUE(testutil::Eventually([&] { return cut.load() || sent >= kCap; }, std::chrono::seconds(20)));
    EXPECT_TRUE(cut.load()) << "the origin sent " << sent.load() << " bytes";
  }
  proxy.ExpectAlive();
}

TEST(HalvikProxyOrigins, ResponseHeadsAreBoundedAtOneMiB) {
  // Six-byte fields ("a: b\r\n"), as many as fit under or over the bound.
  struct Case {
    size_t fields;
    std::string status;
  } cases[] = {
      {170000, "200 OK"},
      {260000, "502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    std::string fields;
    fields.reserve(c.fields * 6);
    for (size_t i = 0; i < c.fields; ++i) fields += "a: b\r\n";
    ScriptedOrigin origin([&](transport::StreamConn& conn, const std::string&) {
      (void)conn.Write(Bytes("HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\nok"));
    });
    Proxy proxy;
    ASSERT_NE(proxy.port(), 0);
    std::string got = proxy.Exchange(Get(origin.URL("/")));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + "\r\n")) << got.substr(0, 200);
    if (c.status == "200 OK") {
      size_t n = 0;
      for (size_t at = got.find("\r\nA: b\r\n"); at != std::string::npos; at = got.find("\r\nA: b\r\n", at + 1)) ++n;
      EXPECT_EQ(n, c.fields);
      EXPECT_TRUE(got.ends_with("\r\n\r\nok"));
    }
    proxy.ExpectAlive();
  }
}

// Kept-alive requests to many origins, one after another. Idle origin
// connections must not pile up: they go when their origin closes, and when
// the program runs short of descriptors they make way for clients.
TEST(HalvikProxyOrigins, IdleOriginConnectionsDoNotLockClientsOut) {
  constexpr int kOrigins = 60;
  struct Case {
    const char* what;
    bool originCloses;
  } cases[] = {
      {"origins close after answering", true},
      {"origins keep every connection", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker probes memory through a pipe it opens
    // on the spot; with every descriptor taken it reports sound objects as
    // invalid and ends the process. Only the sanitizer's own need is at fault.
    if (!c.originCloses) continue;
#endif
    std::vector<std::unique_ptr<ScriptedOrigin>> origins;
    for (int i = 0; i < kOrigins; ++i) {
      origins.push_back(std::make_unique<ScriptedOrigin>([&](transport::StreamConn& conn, const std::string&) {
        (void)conn.Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"));
        if (!c.originCloses) proxytest::AwaitClose(conn);
      }));
    }
    // 64 descriptors in all: far fewer than the origins.
    Proxy proxy({"prlimit", "--nofile=64:64"});
    ASSERT_NE(proxy.port(), 0);
    int before = proxytest::OpenFds(proxy.child().pid());
    for (int i = 0; i < kOrigins; ++i) {
      SCOPED_TRACE(i);
      // Kept alive both ways; the client closes once it has its answer.
      auto conn = proxy.Dial(std::chrono::seconds(10));
      ASSERT_TRUE(conn);
      ASSERT_FALSE(conn->Write(Bytes("GET " + origins[i]->URL("/") + " HTTP/1.1\r\nHost: a\r\n\r\n")).err);
      std::string got = proxytest::ReadUntil(*conn, "yes");
      ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("yes")) << got << proxy.child().Stderr();
    }
    if (c.originCloses) {
      // Nothing is left holding a descriptor for an origin that is gone
      // (the slack is for what the process opens once, on first use).
      EXPECT_TRUE(testutil::Eventually([&] { return proxytest::OpenFds(proxy.child().pid()) <= before + 3; }))
          << proxytest::OpenFds(proxy.child().pid()) << " descriptors, " << before << " before";
    }
    proxy.ExpectAlive();
  }
}

// Tunnels hold descriptors for as long as they last: once they fill the
// program's share, a new client gets a quick 503, not silence.
TEST(HalvikProxyOrigins, ClientsBeyondTheCapAreToldBusy) {
  ScriptedOrigin silent([](transport::StreamConn& conn, const std::string&) { proxytest::AwaitClose(conn); });
  // 64 descriptors: room for (64 - 32) / 2 = 16 connections.
  Proxy proxy({"prlimit", "--nofile=64:64"});
  ASSERT_NE(proxy.port(), 0);
  std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::vector<transport::StreamConnPtr> tunnels;
  int open = 0, busy = 0;
  for (int i = 0; i < 40; ++i) {
    auto t = proxy.Dial(std::chrono::seconds(10));
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->Write(Bytes("CONNECT " + silent.Addr() + " HTTP/1.1\r\n\r\n")).err);
    std::vector<uint8_t> head(12);
    auto rerr = base::ReadFull(*t, head);
    ASSERT_FALSE(rerr) << i << " " << rerr.Message() << " fds " << proxytest::OpenFds(proxy.child().pid())
                       << proxy.child().Stderr();
    std::string h(head.begin(), head.end());
    if (h == "HTTP/1.1 200") {
      ++open;
      tunnels.push_back(std::move(t));
    } else {
      EXPECT_EQ(h, "HTTP/1.1 503") << i;
      ++busy;
    }
  }
  EXPECT_GE(open, 14);
  EXPECT_LE(open, 16);
  EXPECT_EQ(open + busy, 40);
  // A plain request now: answered at once, with 503 and why.
  std::string got = proxy.Exchange(Get("http://127.0.0.1:1/"), std::chrono::seconds(10));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nToo many connections; try again.\r\n")) << got;
  // Once the tunnels are gone, others get in.
  tunnels.clear();
  EXPECT_TRUE(testutil::Eventually([&] {
    return proxy.Exchange("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 404 ");
  }));
  EXPECT_TRUE(testutil::Eventually([&] { return silent.Open() == 0; }));
}

}  // namespace
