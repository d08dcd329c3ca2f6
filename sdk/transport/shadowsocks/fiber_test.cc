// Shadowsocks tunnels under the fiber runtime, through ss-server on
// loopback: the contract suite with its tasks as fibers, and a relayed
// tunnel that goes quiet holding no fiber and no pooled buffer. Each test
// runs in a process of its own, so the runtime started here stays out of the
// other tests.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/relay.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"
#include "sdk/transport/shadowsocks/stream_dialer.h"
#include "sdk/transport/tcp.h"

namespace shadowsocks {
namespace {

using namespace std::chrono_literals;

struct SsServer {
  SsServer() {
    peer = testutil::Peer::Start("ss-server.sh", {testutil::Peer::Port(), "chacha20-ietf-poly1305", "fibers"});
    port = peer ? peer->port() : 0;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  int port;
  std::unique_ptr<testutil::Peer> peer;
};

base::Result<transport::StreamConnPtr> DialThrough(const SsServer& ss, const base::Context& ctx,
                                                   const std::string& target) {
  auto endpoint =
      std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(), ss.Addr());
  auto dialer = NewStreamDialer(endpoint, *NewEncryptionKey("chacha20-ietf-poly1305", "fibers"));
  if (!dialer) return base::Fail(dialer.error());
  base::Result<transport::StreamConnPtr> out = base::Fail(base::New("not run"));
  // Dialled from a fiber, so that the server connection's waits register with a loop.
  base::RunInFiber([&] { out = (*dialer)->DialStream(ctx, target); });
  return out;
}

const bool kContract = conntest::RegisterContractTests(
    "ShadowsocksUnderFibers",
    conntest::ViaDialer([](const base::Context& ctx, const std::string& addr) -> base::Result<transport::StreamConnPtr> {
      base::StartRuntime(2);
      static SsServer server;  // stopped at exit
      if (!server.peer) return base::Fail(base::New("ss-server did not start"));
      return DialThrough(server, ctx, addr);
    }),
    [] {
      conntest::Options o;
      o.noHalfCloseFromConn = o.noHalfCloseFromPeer =
          "ss-server (shadowsocks-libev) closes both directions at the first end of stream";
      return o;
    }());

// A TCP echo origin on plain threads.
class EchoServer {
 public:
  EchoServer() {
    listener_ = std::move(*transport::TCPListener::Listen("127.0.0.1:0"));
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::shared_ptr<transport::StreamConn> conn(std::move(*c));
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([conn] {
          base::Copy(*conn, *conn);
          (void)conn->CloseWrite();
        });
      }
    });
  }
  ~EchoServer() {
    (void)listener_->Close();
    accept_.join();
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : threads_) t.join();
  }
  std::string Addr() const { return listener_->Addr()->String(); }

 private:
  std::unique_ptr<transport::TCPListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<transport::StreamConn>> conns_;
  std::vector<std::thread> threads_;
};

void WriteString(transport::StreamConn& c, const std::string& s) {
  auto w = c.Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  ASSERT_FALSE(w.err) << w.err.Message();
}

std::string ReadN(transport::StreamConn& c, size_t n) {
  std::string out(n, '\0');
  base::Error err = base::ReadFull(c, base::Bytes(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// The proxy's case: a client connection relayed to a tunnel. Bursts both
// ways pass intact, and between them the tunnel holds no pooled buffer in
// either direction and no fiber either (only the relay's caller waits).
TEST(ShadowsocksFibers, RelayedTunnelIdlesWithoutFibersOrBuffers) {
  base::StartRuntime(2);
  EchoServer echo;
  SsServer ss;
  ASSERT_TRUE(ss.peer);
  size_t writeBase = writeBufPool.Outstanding(), readBase = readBufPool.Outstanding();

  auto ln = std::move(*transport::TCPListener::Listen("127.0.0.1:0"));
  auto client = std::move(*transport::TCPDialer().DialStream(base::Context::Background(), ln->Addr()->String()));
  auto accepted = std::move(*ln->Accept());
  (void)client->SetDeadline(std::chrono::steady_clock::now() + 30s);
  auto tunnel = DialThrough(ss, base::Context::Background(), echo.Addr());
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Message();

  transport::RelayResult res;
  base::Event relayed;
  ASSERT_TRUE(base::Go([&] {
    res = transport::Relay(*accepted, **tunnel);
    relayed.Notify();
  }));
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 11));
  for (const std::string& burst : {std::string("hello"), big, std::string("bye")}) {
    SCOPED_TRACE(burst.size());
    base::Task up;
    ASSERT_TRUE(up.Start([&] { WriteString(*client, burst); }));
    EXPECT_TRUE(ReadN(*client, burst.size()) == burst);
    up.Join();
    if (burst.size() < 1000) {
      EXPECT_TRUE(testutil::Eventually([] { return base::GetRuntimeStats().fibers == 1; }))
          << base::GetRuntimeStats().fibers << " fibers";
    }
    EXPECT_TRUE(testutil::Eventually([&] { return writeBufPool.Outstanding() == writeBase; }));
    EXPECT_TRUE(testutil::Eventually([&] { return readBufPool.Outstanding() == readBase; }));
  }
  // The client's end of stream reaches the echo, whose end comes back.
  ASSERT_FALSE(client->CloseWrite());
  uint8_t b[1];
  EXPECT_TRUE(base::Is(client->Read(b).err, base::ErrEOF));
  relayed.Wait();
  EXPECT_EQ(res.AToB, static_cast<int64_t>(8 + big.size()));
  EXPECT_EQ(res.BToA, static_cast<int64_t>(8 + big.size()));
}

}  // namespace
}  // namespace shadowsocks
