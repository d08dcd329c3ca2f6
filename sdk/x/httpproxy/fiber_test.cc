// Tunnels under the fiber runtime. Each test runs in a process of its own
// (ctest), so the runtime started here stays out of the other tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/transport/bytes_only.h"
#include "sdk/transport/relay.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/httpproxy/httpproxy.h"
#include "sdk/x/httpproxy/server.h"

namespace {

using base::Context;

base::ConstBytes Bytes(std::string_view s) {
  return base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct Counts {
  std::atomic<int> lends{0};
  std::atomic<int> reads{0};
};

// A target that holds its answer in buffers of its own, as a decrypting
// stream does, and lends them; it counts how its bytes were taken.
class lendingTarget final : public transport::BytesOnlyConn, public transport::ReadLender {
 public:
  explicit lendingTarget(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}

  base::IoResult Read(base::Bytes buf) override {
    counts_->reads++;
    if (sent_) return {0, base::ErrEOF};
    sent_ = true;
    size_t n = std::min(buf.size(), kAnswer.size());
    std::copy_n(kAnswer.data(), n, buf.data());
    return {n, nullptr};
  }
  transport::LendResult Lend(std::span<base::ConstBytes> parts) override {
    counts_->lends++;
    if (sent_ || parts.size() < 2) return {0, 0, base::ErrEOF};
    sent_ = true;
    parts[0] = Bytes(kAnswer.substr(0, 2));
    parts[1] = Bytes(kAnswer.substr(2));
    return {2, kAnswer.size(), nullptr};
  }
  base::IoResult Write(base::ConstBytes data) override { return {data.size(), nullptr}; }

  static constexpr std::string_view kAnswer = "pong";

 private:
  std::shared_ptr<Counts> counts_;
  bool sent_ = false;  // one direction reads
};

// The relay lends a decrypting target's buffers to one vectored write into
// the client's connection: the taken-over connection passes vectored writes
// on to its socket.
TEST(FiberTunnel, TargetBuffersAreLentToTheTakenOverConnection) {
  base::StartRuntime(2);
  auto counts = std::make_shared<Counts>();
  auto dialer = std::make_shared<transport::FuncStreamDialer>(
      [counts](const Context&, std::string_view) -> base::Result<transport::StreamConnPtr> {
        return transport::StreamConnPtr(std::make_unique<lendingTarget>(counts));
      });
  httpproxy::Server server(httpproxy::NewConnectHandler(dialer));
  auto l = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::unique_ptr<transport::TCPListener> ln = std::move(*l);
  std::string addr = ln->Addr()->String();
  base::Task serving;
  ASSERT_TRUE(serving.Start([&] { (void)server.Serve(std::move(ln)); }));

  auto c = transport::TCPDialer().DialStream(Context::Background(), addr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_FALSE((*c)->Write(Bytes("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n")).err);
  ASSERT_FALSE((*c)->CloseWrite());
  std::string got;
  uint8_t buf[256];
  for (;;) {
    base::IoResult r = (*c)->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\npong");
  EXPECT_GE(counts->lends.load(), 1);
  EXPECT_EQ(counts->reads.load(), 0);
  (void)server.Close();
  serving.Join();
}

}  // namespace
