// The pass-through base, the pipe, the relay and the handshake helper, and
// the contract suite over the direct connection types.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sdk/base/task.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/handshake.h"
#include "sdk/transport/pipe.h"
#include "sdk/transport/relay.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/wrapper.h"

namespace transport {
namespace {

using namespace std::chrono_literals;

const bool kPipeContract = conntest::RegisterContractTests(
    "Pipe", [](const base::Context&) -> base::Result<conntest::Pair> {
      auto [a, b] = Pipe();
      return conntest::Pair{std::move(a), std::move(b)};
    });

const bool kTCPContract = conntest::RegisterContractTests(
    "TCP", conntest::ViaDialer([](const base::Context& ctx, const std::string& addr) {
      return TCPDialer().DialStream(ctx, addr);
    }));

const bool kWrapperContract = conntest::RegisterContractTests(
    "StreamConnWrapper", conntest::ViaDialer([](const base::Context& ctx, const std::string& addr)
                                                 -> base::Result<StreamConnPtr> {
      auto c = TCPDialer().DialStream(ctx, addr);
      if (!c) return c;
      return std::make_unique<StreamConnWrapper>(std::move(*c));
    }));

std::string readAll(StreamConn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    base::IoResult r = c.Read(base::Bytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    out.append(buf, r.n);
    if (r.err) return out;
  }
}

base::ConstBytes bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A layer that holds everything written until its stream is half-closed or
// closed: the case the pass-through base exists for.
class holdingConn final : public StreamConnWrapper {
 public:
  using StreamConnWrapper::StreamConnWrapper;
  IoResult Write(ConstBytes data) override {
    held_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), nullptr};
  }
  Error CloseWrite() override {
    if (Error e = flush()) return e;
    return inner_->CloseWrite();
  }
  Error Close() override {
    (void)flush();
    return inner_->Close();
  }

 private:
  Error flush() {
    auto r = inner_->Write(bytes(held_));
    held_.clear();
    return r.err;
  }
  std::string held_;
};

TEST(StreamConnWrapper, BufferingLayerFlushesOnHalfCloseAndClose) {
  for (bool halfClose : {true, false}) {
    auto [a, b] = Pipe();
    holdingConn h(std::move(a));
    ASSERT_FALSE(h.Write(bytes("held")).err);
    std::string got;
    base::Task reader;
    ASSERT_TRUE(reader.Start([&, peer = b.get()] { got = readAll(*peer); }));
    ASSERT_FALSE(halfClose ? h.CloseWrite() : h.Close());
    reader.Join();
    EXPECT_EQ(got, "held") << (halfClose ? "CloseWrite" : "Close");
  }
}

TEST(Relay, EndOfStreamPassesOnAndBothDirectionsFinish) {
  // client <-> [c1 relay s1] <-> server
  auto [client, c1] = Pipe();
  auto [s1, server] = Pipe();
  RelayResult res;
  base::Task relay;
  ASSERT_TRUE(relay.Start([&, a = c1.get(), b = s1.get()] { res = Relay(*a, *b); }));
  // The server answers and finishes first: the client must see its end of
  // stream while the client's own direction stays open.
  std::string fromServer;
  base::Task clientReader;
  ASSERT_TRUE(clientReader.Start([&, c = client.get()] { fromServer = readAll(*c); }));
  ASSERT_FALSE(server->Write(bytes("response")).err);
  ASSERT_FALSE(server->CloseWrite());
  clientReader.Join();
  EXPECT_EQ(fromServer, "response");
  // Then the client talks and finishes.
  std::string fromClient;
  base::Task serverReader;
  ASSERT_TRUE(serverReader.Start([&, s = server.get()] { fromClient = readAll(*s); }));
  ASSERT_FALSE(client->Write(bytes("late request")).err);
  ASSERT_FALSE(client->CloseWrite());
  serverReader.Join();
  relay.Join();
  EXPECT_EQ(fromClient, "late request");
  EXPECT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.AToB, 12);
  EXPECT_EQ(res.BToA, 8);
}

TEST(Relay, ErrorOnOneSideClosesBoth) {
  auto [client, c1] = Pipe();
  auto [s1, server] = Pipe();
  RelayResult res;
  base::Task relay;
  ASSERT_TRUE(relay.Start([&, a = c1.get(), b = s1.get()] { res = Relay(*a, *b); }));
  // The relay's server side fails a read: both sides must end, and the
  // client must not take it for a clean end.
  ASSERT_FALSE(s1->SetReadDeadline(std::chrono::steady_clock::now()));
  relay.Join();
  EXPECT_TRUE(base::IsTimeout(res.Err)) << (res.Err ? res.Err.Message() : "nil");
  uint8_t b[4];
  EXPECT_TRUE(client->Read(b).err);
  EXPECT_TRUE(server->Read(b).err);
}

TEST(RunHandshake, ContextEndsBlockedHandshakeWithItsError) {
  for (bool cancelIt : {true, false}) {
    auto [a, b] = Pipe();
    auto [ctx, cancel] = cancelIt ? base::WithCancel(base::Context::Background())
                                  : base::WithTimeout(base::Context::Background(), 50ms);
    base::Task canceller;
    if (cancelIt) {
      ASSERT_TRUE(canceller.Start([&] {
        (void)base::Sleep(base::Context::Background(), 50ms);
        cancel();
      }));
    }
    Error err = RunHandshake(ctx, *a, [&] {
      uint8_t buf[1];
      return a->Read(buf).err;  // the server never answers
    });
    canceller.Join();
    EXPECT_TRUE(base::Is(err, cancelIt ? base::ErrCanceled : base::ErrContextDeadline)) << err.Message();
    // The deadline used to interrupt is gone: the connection works again.
    base::Task writer;
    ASSERT_TRUE(writer.Start([peer = b.get()] { (void)peer->Write(bytes("x")); }));
    uint8_t buf[1];
    EXPECT_FALSE(a->Read(buf).err);
    writer.Join();
    cancel();
  }
}

TEST(RunHandshake, HandshakeResultWhenContextLives) {
  auto [a, b] = Pipe();
  Error mine = base::New("bad greeting");
  EXPECT_EQ(RunHandshake(base::Context::Background(), *a, [&] { return mine; }), mine);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  bool ran = false;
  EXPECT_TRUE(base::Is(RunHandshake(ctx, *a, [&] {
                         ran = true;
                         return Error();
                       }),
                       base::ErrCanceled));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace transport
