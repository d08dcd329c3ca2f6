// Opening connections to the proxy: the shared attempt of the HTTP/2 and
// HTTP/3 transports, and the handshake limit, against proxies that accept
// and never speak.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include "sdk/base/task.h"
#include "sdk/internal/h3/h3test/server.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"
#include "sdk/x/httpconnect/httpconnect.h"
#include "sdk/x/httpconnect/internal.h"

namespace httpconnect {
namespace {

using namespace std::chrono_literals;
using base::Context;

// ---- The shared attempt, with a connection the test opens by hand ----------

struct FakeConn {
  std::atomic<bool> usable{true};
  std::atomic<int> closed{0};
  bool CanTakeNewRequest() const { return usable.load(); }
  base::Error Close() {
    usable = false;
    closed++;
    return nullptr;
  }
};
using FakePtr = std::shared_ptr<FakeConn>;

// Each open waits until the test answers it (or its context ends).
struct Opener {
  std::mutex mu;
  int opens = 0;
  base::Context lastCtx = Context::Background();
  std::shared_ptr<base::Event> answer = std::make_shared<base::Event>();
  base::Result<FakePtr> result = base::Fail(base::New("not answered"));

  internal::SharedConn<FakeConn> Make(base::Duration limit = 30s) {
    return internal::SharedConn<FakeConn>(
        [this](const Context& ctx) -> base::Result<FakePtr> {
          std::shared_ptr<base::Event> ev;
          {
            std::lock_guard<std::mutex> lk(mu);
            opens++;
            lastCtx = ctx;
            ev = answer;
          }
          if (base::Error e = ev->Wait(ctx)) return base::Fail(e);
          std::lock_guard<std::mutex> lk(mu);
          return result;
        },
        [](const FakePtr& c) { (void)c->Close(); }, limit);
  }
  // Answers the open in progress with `r`; the next open waits again.
  void Answer(base::Result<FakePtr> r) {
    std::shared_ptr<base::Event> ev;
    {
      std::lock_guard<std::mutex> lk(mu);
      result = std::move(r);
      ev = std::exchange(answer, std::make_shared<base::Event>());
    }
    ev->Notify();
  }
  int Opens() {
    std::lock_guard<std::mutex> lk(mu);
    return opens;
  }
};

// Gets from `sc` on a task of its own.
struct Getter {
  base::Task task;
  std::atomic<bool> done{false};
  base::Result<FakePtr> result = base::Fail(base::New("not run"));
  Getter(internal::SharedConn<FakeConn>& sc, Context ctx) {
    EXPECT_TRUE(task.Start([this, &sc, ctx] {
      result = sc.Get(ctx);
      done = true;
    }));
  }
};

TEST(SharedConn, OneAttemptFailsAllItsWaitersTogether) {
  Opener op;
  auto sc = op.Make();
  std::vector<std::unique_ptr<Getter>> getters;
  for (int i = 0; i < 5; i++) getters.push_back(std::make_unique<Getter>(sc, Context::Background()));
  // Waiters are counted before the attempt starts.
  ASSERT_TRUE(testutil::Eventually([&] { return sc.Waiters() == 5 && op.Opens() == 1; }));
  const base::Error refused = base::New("proxy refused");
  op.Answer(base::Fail(refused));
  for (auto& g : getters) {
    g->task.Join();
    ASSERT_FALSE(g->result);
    EXPECT_TRUE(base::Is(g->result.error(), refused)) << g->result.error().Message();
  }

  // The next dial starts afresh; its connection then serves without a dial.
  auto conn = std::make_shared<FakeConn>();
  Getter next(sc, Context::Background());
  ASSERT_TRUE(testutil::Eventually([&] { return sc.Waiters() == 1 && op.Opens() == 2; }));
  op.Answer(conn);
  next.task.Join();
  ASSERT_TRUE(next.result) << next.result.error().Message();
  EXPECT_EQ(*next.result, conn);
  auto again = sc.Get(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, conn);
  EXPECT_EQ(op.Opens(), 2);

  // A connection that takes no more requests is retired before the next
  // attempt opens another.
  conn->usable = false;
  auto conn2 = std::make_shared<FakeConn>();
  Getter third(sc, Context::Background());
  ASSERT_TRUE(testutil::Eventually([&] { return sc.Waiters() == 1 && op.Opens() == 3; }));
  EXPECT_EQ(conn->closed.load(), 1);
  op.Answer(conn2);
  third.task.Join();
  ASSERT_TRUE(third.result);
  EXPECT_EQ(*third.result, conn2);
}

// The dial that started the attempt leaves: it alone fails, and the attempt
// (whose context is no waiter's) goes on for the others.
TEST(SharedConn, WaitersLeaveWithTheirOwnContext) {
  Opener op;
  auto sc = op.Make();
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  Getter first(sc, ctx);
  ASSERT_TRUE(testutil::Eventually([&] { return sc.Waiters() == 1 && op.Opens() == 1; }));
  Getter second(sc, Context::Background());
  ASSERT_TRUE(testutil::Eventually([&] { return sc.Waiters() == 2; }));

  cancel();
  first.task.Join();
  ASSERT_FALSE(first.result);
  EXPECT_TRUE(base::Is(first.result.error(), base::ErrCanceled)) << first.result.error().Message();
  EXPECT_EQ(sc.Waiters(), 1);
  EXPECT_FALSE(second.done.load());
  {
    std::lock_guard<std::mutex> lk(op.mu);
    EXPECT_FALSE(op.lastCtx.Err());
  }

  // A dial whose context has already ended does not wait at all.
  auto [dead, kill] = base::WithCancel(Context::Background());
  kill();
  auto r = sc.Get(dead);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));

  auto conn = std::make_shared<FakeConn>();
  op.Answer(conn);
  second.task.Join();
  ASSERT_TRUE(second.result) << second.result.error().Message();
  EXPECT_EQ(*second.result, conn);
  EXPECT_EQ(op.Opens(), 1);
}

TEST(SharedConn, TheLimitEndsAStuckAttempt) {
  Opener op;
  auto sc = op.Make(150ms);
  std::vector<std::unique_ptr<Getter>> getters;
  for (int i = 0; i < 3; i++) getters.push_back(std::make_unique<Getter>(sc, Context::Background()));
  for (auto& g : getters) {
    g->task.Join();
    ASSERT_FALSE(g->result);
    EXPECT_TRUE(base::Is(g->result.error(), base::ErrDeadlineExceeded)) << g->result.error().Message();
    EXPECT_EQ(g->result.error().Message(), "proxy handshake timed out after 150ms: i/o timeout");
  }
}

// ---- Real transports against proxies that accept and never speak -----------

// Accepts TCP connections and keeps them open without a word.
class SilentTCP {
 public:
  SilentTCP() {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
    EXPECT_TRUE(task_.Start([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(std::move(*c));
      }
    }));
  }
  ~SilentTCP() {
    (void)l_->Close();
    task_.Join();
  }
  std::string Addr() const { return l_->Addr()->String(); }
  // Connections opened to it so far.
  int Opened() {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  std::unique_ptr<transport::TCPListener> l_;
  base::Task task_;
  std::mutex mu_;
  std::vector<transport::StreamConnPtr> conns_;
};

// Takes datagrams and never answers.
class SilentUDP {
 public:
  SilentUDP() {
    auto pc = transport::UDPListener("127.0.0.1:0").ListenPacket(Context::Background());
    EXPECT_TRUE(pc.has_value());
    pc_ = std::move(*pc);
    EXPECT_TRUE(task_.Start([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = pc_->ReadFrom(buf);
        if (r.err) return;
        std::string dcid = h3test::ServerConn::InitialDCID(base::ConstBytes(buf.data(), r.n));
        std::lock_guard<std::mutex> lk(mu_);
        if (!dcid.empty()) dcids_.insert(dcid);
      }
    }));
  }
  ~SilentUDP() {
    (void)pc_->Close();
    task_.Join();
  }
  std::string Addr() const { return pc_->LocalAddr()->String(); }
  // QUIC connections attempted so far (distinct Initial packets; resent
  // ones count once).
  int Opened() {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(dcids_.size());
  }

 private:
  transport::PacketConnPtr pc_;
  base::Task task_;
  std::mutex mu_;
  std::set<std::string> dcids_;
};

enum class Proto { kHTTP1, kHTTP2, kHTTP3 };

struct Silent {
  std::unique_ptr<SilentTCP> tcp;
  std::unique_ptr<SilentUDP> udp;
  std::shared_ptr<ConnectClient> client;
  int Opened() { return tcp ? tcp->Opened() : udp->Opened(); }
};

// A client over TLS (QUIC for HTTP/3) to a proxy that never answers.
Silent MakeSilent(Proto p, base::Duration limit) {
  Silent s;
  std::vector<TransportOption> opts = {WithHandshakeTimeout(limit)};
  base::Result<ProxyRoundTripperPtr> rt = base::Fail(base::New("none"));
  if (p == Proto::kHTTP3) {
    s.udp = std::make_unique<SilentUDP>();
    auto pc = transport::UDPListener("127.0.0.1:0").ListenPacket(Context::Background());
    EXPECT_TRUE(pc.has_value());
    rt = NewH3ProxyTransport(std::shared_ptr<transport::PacketConn>(std::move(*pc)), s.udp->Addr(), opts);
  } else {
    s.tcp = std::make_unique<SilentTCP>();
    auto base = std::make_shared<transport::TCPDialer>();
    rt = p == Proto::kHTTP2 ? NewH2ProxyTransport(base, s.tcp->Addr(), opts)
                            : NewHTTPProxyTransport(base, s.tcp->Addr(), opts);
  }
  EXPECT_TRUE(rt.has_value());
  auto c = NewConnectClient(*rt);
  EXPECT_TRUE(c.has_value());
  s.client = *c;
  return s;
}

const char* Name(Proto p) { return p == Proto::kHTTP1 ? "http/1.1" : p == Proto::kHTTP2 ? "h2" : "h3"; }

// While one dial is stuck in a handshake, dials with short contexts return
// with their context's error at once, and no connection is opened for them.
TEST(SilentProxy, AStuckHandshakeHoldsUpNoOtherDial) {
  for (Proto p : {Proto::kHTTP2, Proto::kHTTP3}) {
    SCOPED_TRACE(Name(p));
    Silent s = MakeSilent(p, 30s);
    // Bounded, so that a transport that serialises its dials fails here
    // instead of hanging.
    auto [outer, stop] = base::WithTimeout(Context::Background(), 5s);
    auto [stuckCtx, cancelStuck] = base::WithCancel(outer);
    std::atomic<bool> stuckDone{false};
    base::Result<transport::StreamConnPtr> stuck = base::Fail(base::New("not run"));
    base::Task t;
    ASSERT_TRUE(t.Start([&, ctx = stuckCtx] {
      stuck = s.client->DialStream(ctx, "127.0.0.1:9");
      stuckDone = true;
    }));
    ASSERT_TRUE(testutil::Eventually([&] { return s.Opened() == 1; }));

    std::vector<std::unique_ptr<base::Task>> quick;
    std::vector<base::Error> errs(20);
    for (size_t i = 0; i < errs.size(); i++) {
      quick.push_back(std::make_unique<base::Task>());
      ASSERT_TRUE(quick.back()->Start([&, i] {
        auto [ctx, cancel] = base::WithTimeout(Context::Background(), 100ms);
        auto r = s.client->DialStream(ctx, "127.0.0.1:9");
        cancel();
        errs[i] = r ? base::New("dialled") : r.error();
      }));
    }
    for (auto& q : quick) q->Join();
    EXPECT_FALSE(stuckDone.load());
    for (const auto& e : errs) EXPECT_TRUE(base::Is(e, base::ErrContextDeadline)) << e.Message();
    EXPECT_EQ(s.Opened(), 1);

    cancelStuck();
    t.Join();
    stop();
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(base::Is(stuck.error(), base::ErrCanceled)) << stuck.error().Message();
  }
}

// The limit ends a handshake the proxy never answers, for every dial
// waiting on it; a later dial tries again.
TEST(SilentProxy, TheHandshakeLimitFailsTheDials) {
  for (Proto p : {Proto::kHTTP1, Proto::kHTTP2, Proto::kHTTP3}) {
    SCOPED_TRACE(Name(p));
    Silent s = MakeSilent(p, 300ms);
    auto dialAll = [&](size_t n) {
      std::vector<std::unique_ptr<base::Task>> tasks;
      std::vector<base::Error> errs(n);
      for (size_t i = 0; i < n; i++) {
        tasks.push_back(std::make_unique<base::Task>());
        EXPECT_TRUE(tasks.back()->Start([&, i] {
          auto [ctx, cancel] = base::WithTimeout(Context::Background(), 5s);
          auto r = s.client->DialStream(ctx, "127.0.0.1:9");
          cancel();
          errs[i] = r ? base::New("dialled") : r.error();
        }));
      }
      for (auto& t : tasks) t->Join();
      for (const auto& e : errs) {
        EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << e.Message();
        EXPECT_NE(e.Message().find("proxy handshake timed out after 300ms"), std::string::npos) << e.Message();
      }
    };
    dialAll(4);
    const int before = s.Opened();
    EXPECT_GE(before, 1);
    dialAll(1);
    EXPECT_TRUE(testutil::Eventually([&] { return s.Opened() > before; }));
  }
}

}  // namespace
}  // namespace httpconnect
