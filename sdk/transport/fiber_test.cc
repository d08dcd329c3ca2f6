// Connections under the fiber runtime: the contract suite with its tasks as
// fibers, readiness notification, and a relay whose idle directions hold no
// fiber. Each test runs in a process of its own, so the runtime started here
// stays out of the other tests.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "sdk/base/runtime.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/base/task.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/handshake.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/pipe.h"
#include "sdk/transport/relay.h"
#include "sdk/transport/tcp.h"

// Looks at the socket a test names (one descriptor, through poll) are
// counted: this definition takes the place of the C library's for the whole
// test binary and passes every call on.
std::atomic<int> g_pollWatchFd{-1};
std::atomic<int> g_pollLooks{0};

// The C library declares poll's array write-only, so reading what the
// caller filled in would warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
extern "C" int poll(struct pollfd* fds, nfds_t n, int timeout) {
  if (n == 1 && fds[0].fd == g_pollWatchFd.load()) g_pollLooks.fetch_add(1);
  timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
  return static_cast<int>(syscall(SYS_ppoll, fds, n, timeout < 0 ? nullptr : &ts, nullptr, 0));
}
#pragma GCC diagnostic pop

// Service-table lookups, held at a gate the test opens: a lookup that
// blocks its thread for as long as the test wants. Each records whether it
// ran on a fiber.
struct ServiceGate {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int calls = 0;
  int onFiber = 0;
};
ServiceGate g_services;

extern "C" int getservbyname_r(const char* name, const char* proto, struct servent* result, char* buf, size_t len,
                               struct servent** out) {
  {
    std::unique_lock<std::mutex> lk(g_services.mu);
    ++g_services.calls;
    if (base::InFiber()) ++g_services.onFiber;
    g_services.cv.notify_all();
    g_services.cv.wait(lk, [] { return !g_services.hold; });
  }
  using Fn = int (*)(const char*, const char*, struct servent*, char*, size_t, struct servent**);
  static auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getservbyname_r"));
  return next(name, proto, result, buf, len, out);
}

namespace transport {
namespace {

using namespace std::chrono_literals;

const bool kTCPFibers = conntest::RegisterContractTests(
    "TCPUnderFibers", conntest::ViaDialer([](const base::Context& ctx, const std::string& addr) {
      base::StartRuntime(2);
      Result<StreamConnPtr> out = base::Fail(base::New("not run"));
      // Dialled from a fiber, so the connection's first waits register with a loop.
      base::RunInFiber([&] { out = TCPDialer().DialStream(ctx, addr); });
      return out;
    }));

const bool kPipeFibers = conntest::RegisterContractTests(
    "PipeUnderFibers", [](const base::Context&) -> base::Result<conntest::Pair> {
      base::StartRuntime(2);
      auto [a, b] = Pipe();
      return conntest::Pair{std::move(a), std::move(b)};
    });

struct TCPPair {
  std::unique_ptr<TCPListener> ln;
  StreamConnPtr a, b;
};

TCPPair Connect() {
  TCPPair p;
  auto ln = TCPListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(ln);
  p.ln = std::move(*ln);
  auto c = TCPDialer().DialStream(base::Context::Background(), p.ln->Addr()->String());
  EXPECT_TRUE(c);
  p.a = std::move(*c);
  auto s = p.ln->Accept();
  EXPECT_TRUE(s);
  p.b = std::move(*s);
  return p;
}

void WriteString(StreamConn& c, const std::string& s) {
  IoResult w = c.Write(ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  ASSERT_FALSE(w.err) << w.err.Message();
}

std::string ReadN(StreamConn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    IoResult r = c.Read(Bytes(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    got += r.n;
    if (r.err) break;
  }
  out.resize(got);
  return out;
}

TEST(FiberTCP, NotifyReadableFiresOnDataCloseAndDeadlineChange) {
  base::StartRuntime(2);
  TCPPair p = Connect();
  struct Case {
    const char* name;
    std::function<void(TCPPair&)> cause;
  } cases[] = {
      {"data", [](TCPPair& p) { WriteString(*p.b, "x"); }},
      {"deadline in the past", [](TCPPair& p) { (void)p.a->SetReadDeadline(std::chrono::steady_clock::now()); }},
      {"close", [](TCPPair& p) { (void)p.a->Close(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Event fired;
    ASSERT_TRUE(p.a->NotifyReadable([&] { fired.Notify(); }));
    EXPECT_FALSE(fired.Notified());
    c.cause(p);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    EXPECT_FALSE(fired.Wait(ctx));
    cancel();
    if (std::string(c.name) == "data") {
      EXPECT_EQ(ReadN(*p.a, 1), "x");
    }
    (void)p.a->SetReadDeadline(kNoDeadline);
  }
  // Bytes already waiting: at once (inside the call or from the loop),
  // both on a first registration and on a later one.
  TCPPair q = Connect();
  WriteString(*q.b, "yz");
  for (int round = 0; round < 2; ++round) {
    base::Event ready;
    EXPECT_TRUE(q.a->NotifyReadable([&] { ready.Notify(); }));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    EXPECT_FALSE(ready.Wait(ctx));
    cancel();
    EXPECT_EQ(ReadN(*q.a, 1), round == 0 ? "y" : "z");
  }
  // After a read that took the last bytes, an end of stream still pending
  // raises no new edge: it must be seen all the same.
  WriteString(*q.b, "end");
  (void)q.b->CloseWrite();
  {
    base::Event first;
    EXPECT_TRUE(q.a->NotifyReadable([&] { first.Notify(); }));
    first.Wait();
    uint8_t tmp[64];
    ASSERT_TRUE(testutil::Eventually([&] {
      // The end may come in its own edge; once both are in, the read below
      // leaves only the end of stream behind.
      pollfd p{q.a->SocketFd(), POLLIN | POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & POLLRDHUP);
    }));
    EXPECT_EQ(q.a->Read(tmp).n, 3u);
    base::Event eof;
    EXPECT_TRUE(q.a->NotifyReadable([&] { eof.Notify(); }));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    EXPECT_FALSE(eof.Wait(ctx));
    cancel();
    EXPECT_TRUE(base::Is(q.a->Read(tmp).err, base::ErrEOF));
  }
  // A read deadline in the future has nobody to watch it.
  EXPECT_TRUE(q.a->SetReadDeadline(std::chrono::steady_clock::now() + 1h) == nullptr);
  EXPECT_FALSE(q.a->NotifyReadable([] {}));
}

// A server watches its client while a request is served (the client may
// leave) and withdraws the watch before it relays; the relay then asks
// again. A socket that a short read drained needs no look for either watch,
// and withdrawing the first does not cost the second a look.
TEST(FiberTCP, DrainedSocketKeepsItsMarkWhenAWatchIsWithdrawn) {
  base::StartRuntime(2);
  TCPPair p = Connect();
  int fd = p.a->SocketFd();
  {
    base::Event fired;
    ASSERT_TRUE(p.a->NotifyReadable([&] { fired.Notify(); }));  // registers with a loop
    WriteString(*p.b, "head");
    fired.Wait();
  }
  uint8_t buf[64];
  ASSERT_EQ(p.a->Read(buf).n, 4u);  // short: the socket is drained
  g_pollWatchFd = fd;
  g_pollLooks = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ran{0};
    ASSERT_TRUE(p.a->NotifyReadable([&] { ++ran; }));
    EXPECT_EQ(ran.load(), 0);
    // Withdrawn: a deadline change hands the callback back (it runs, and a
    // real watcher finds itself stopped).
    (void)p.a->SetReadDeadline(kNoDeadline);
    EXPECT_EQ(ran.load(), 1);
  }
  EXPECT_EQ(g_pollLooks.load(), 0);
  // Still a real watch: data that comes now, or that came while nobody
  // watched, fires it.
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "data before the watch" : "data after the watch");
    base::Event fired;
    if (before) WriteString(*p.b, "y");
    ASSERT_TRUE(p.a->NotifyReadable([&] { fired.Notify(); }));
    if (!before) WriteString(*p.b, "y");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    EXPECT_FALSE(fired.Wait(ctx));
    cancel();
    EXPECT_EQ(ReadN(*p.a, 1), "y");
  }
  g_pollWatchFd = -1;
}

// Port names come from a file (the service table): a fiber has it read on a
// helper thread, so that its loop goes on serving others meanwhile, and
// only once per name.
TEST(FiberLookup, NamedPortIsLookedUpOffTheLoopOncePerName) {
  base::StartRuntime(2);
  {
    std::lock_guard<std::mutex> lk(g_services.mu);
    g_services.hold = true;
    g_services.calls = g_services.onFiber = 0;
  }
  base::Event found;
  Result<uint16_t> port = base::Fail(base::New("not run"));
  ASSERT_TRUE(base::Go([&] {
    port = LookupPort("tcp", "finger");
    found.Notify();
  }));
  {
    std::unique_lock<std::mutex> lk(g_services.mu);
    ASSERT_TRUE(g_services.cv.wait_for(lk, 10s, [] { return g_services.calls == 1; }));
  }
  // The table is being read: fibers on every loop still run.
  std::atomic<int> ran{0};
  base::Event all;
  constexpr int kFibers = 8;
  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(base::Go([&] {
      if (++ran == kFibers) all.Notify();
    }));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_FALSE(all.Wait(ctx)) << ran.load() << " of " << kFibers << " fibers ran while a port name was looked up";
  cancel();
  {
    std::lock_guard<std::mutex> lk(g_services.mu);
    g_services.hold = false;
    g_services.cv.notify_all();
  }
  found.Wait();
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  EXPECT_EQ(*port, 79);
  // Known now: no second read, on a fiber or elsewhere.
  base::RunInFiber([&] { port = LookupPort("tcp", "finger"); });
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(*port, 79);
  std::lock_guard<std::mutex> lk(g_services.mu);
  EXPECT_EQ(g_services.calls, 1);
  EXPECT_EQ(g_services.onFiber, 0);
}

TEST(FiberTCP, BlockedFiberReadEndsOnCloseAndDeadline) {
  base::StartRuntime(2);
  TCPPair p = Connect();
  base::RunInFiber([&] {
    (void)p.a->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    uint8_t b[8];
    IoResult r = p.a->Read(b);
    EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded)) << r.err.Message();
    (void)p.a->SetReadDeadline(kNoDeadline);
    base::Task closer;
    ASSERT_TRUE(closer.Start([&] {
      (void)base::Sleep(base::Context::Background(), 20ms);
      (void)p.a->Close();
    }));
    r = p.a->Read(b);
    EXPECT_TRUE(base::Is(r.err, base::ErrClosed)) << r.err.Message();
  });
}

// A relayed tunnel that goes quiet holds no fiber for either direction; data
// and half-closes still pass both ways afterwards.
TEST(FiberRelay, IdleDirectionsHoldNoFiber) {
  base::StartRuntime(2);
  TCPPair left = Connect(), right = Connect();
  RelayResult res;
  base::Event relayed;
  ASSERT_TRUE(base::Go([&] {
    res = Relay(*left.b, *right.a);
    relayed.Notify();
  }));
  WriteString(*left.a, "hello");
  EXPECT_EQ(ReadN(*right.b, 5), "hello");
  WriteString(*right.b, "world!");
  EXPECT_EQ(ReadN(*left.a, 6), "world!");
  // Only the relay's caller stays, parked until both directions end.
  EXPECT_TRUE(testutil::Eventually([] { return base::GetRuntimeStats().fibers == 1; }))
      << base::GetRuntimeStats().fibers << " fibers";

  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 11));
  base::Task up;
  ASSERT_TRUE(up.Start([&] {
    WriteString(*left.a, big);
    (void)left.a->CloseWrite();
  }));
  EXPECT_TRUE(ReadN(*right.b, big.size()) == big);
  up.Join();
  uint8_t b[1];
  EXPECT_TRUE(base::Is(right.b->Read(b).err, base::ErrEOF));
  WriteString(*right.b, "late");
  (void)right.b->CloseWrite();
  EXPECT_EQ(ReadN(*left.a, 4), "late");
  EXPECT_TRUE(base::Is(left.a->Read(b).err, base::ErrEOF));
  relayed.Wait();
  EXPECT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.AToB, static_cast<int64_t>(5 + big.size()));
  EXPECT_EQ(res.BToA, 10);
}

// RelayAsync returns at once, holds both ends until the tunnel is over, then
// reports and lets them go; nothing runs for the tunnel meanwhile.
TEST(FiberRelay, AsyncRelayOwnsItsEndsUntilDone) {
  base::StartRuntime(2);
  TCPPair left = Connect(), right = Connect();
  std::shared_ptr<StreamConn> a(std::move(left.b)), b(std::move(right.a));
  std::weak_ptr<StreamConn> wa = a, wb = b;
  base::Event done;
  RelayResult res;
  RelayAsync(std::move(a), std::move(b), [&](const RelayResult& r) {
    res = r;
    done.Notify();
  });
  WriteString(*left.a, "ping");
  EXPECT_EQ(ReadN(*right.b, 4), "ping");
  EXPECT_TRUE(testutil::Eventually([] { return base::GetRuntimeStats().fibers == 0; }))
      << base::GetRuntimeStats().fibers << " fibers";
  EXPECT_FALSE(wa.expired());
  (void)left.a->CloseWrite();
  (void)right.b->CloseWrite();
  done.Wait();
  EXPECT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.AToB, 4);
  EXPECT_TRUE(testutil::Eventually([&] { return wa.expired() && wb.expired(); }));
}

// An idle tunnel that becomes readable while no fiber can start is not torn
// down: its direction runs once there is room again.
TEST(FiberRelay, IdleTunnelOutlastsTheFiberCeiling) {
  base::StartRuntime(2);
  TCPPair left = Connect(), right = Connect();
  std::shared_ptr<StreamConn> a(std::move(left.b)), b(std::move(right.a));
  base::Event done;
  RelayAsync(std::move(a), std::move(b), [&](const RelayResult&) { done.Notify(); });
  WriteString(*left.a, "1");
  EXPECT_EQ(ReadN(*right.b, 1), "1");
  ASSERT_TRUE(testutil::Eventually([] { return base::GetRuntimeStats().fibers == 0; }));

  base::SetFiberLimit(8);
  base::Event release;
  while (base::Go([&] { release.Wait(); })) {
  }
  WriteString(*left.a, "2");
  // The direction found no fiber and waits on a timer for one.
  EXPECT_TRUE(testutil::Eventually([] { return base::GetRuntimeStats().timers > 0; }));
  release.Notify();
  EXPECT_EQ(ReadN(*right.b, 1), "2");
  WriteString(*right.b, "3");
  EXPECT_EQ(ReadN(*left.a, 1), "3");
  EXPECT_FALSE(done.Notified());
  base::SetFiberLimit(0);
  (void)left.a->CloseWrite();
  (void)right.b->CloseWrite();
  done.Wait();
}

// An error on one side closes both, also while the other direction is idle.
TEST(FiberRelay, ResetEndsAnIdleTunnel) {
  base::StartRuntime(2);
  TCPPair left = Connect(), right = Connect();
  base::Event relayed;
  RelayResult res;
  ASSERT_TRUE(base::Go([&] {
    res = Relay(*left.b, *right.a);
    relayed.Notify();
  }));
  WriteString(*left.a, "a");
  EXPECT_EQ(ReadN(*right.b, 1), "a");
  (void)right.a->SetDeadline(std::chrono::steady_clock::now());  // as the proxy's stop does
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_FALSE(relayed.Wait(ctx));
  cancel();
  EXPECT_TRUE(res.Err);
  uint8_t b[1];
  EXPECT_TRUE(left.a->Read(b).err);  // closed on the relay's side
}

// A stand-in with no descriptor: its Read always has `chunk` bytes (until
// told to end), its Write only counts. Real sockets cannot keep a source
// readable on every single read; this one shows a copy loop that never
// finds its source empty.
class endlessConn final : public StreamConn {
 public:
  explicit endlessConn(size_t chunk) : chunk_(chunk) {}
  std::atomic<bool> end{false};
  std::atomic<bool> closed{false};
  bool throwOnRead = false;
  base::Mutex* deadlineLock = nullptr;  // taken by the deadline setters, as some connections do
  std::atomic<int64_t> written{0};
  std::function<void()> onWrite;

  IoResult Read(Bytes b) override {
    if (throwOnRead) throw std::runtime_error("read exploded");
    if (chunk_ == 0 || end) return {0, base::ErrEOF};
    return {std::min(chunk_, b.size()), nullptr};
  }
  IoResult Write(ConstBytes b) override {
    written += static_cast<int64_t>(b.size());
    if (onWrite) onWrite();
    return {b.size(), nullptr};
  }
  bool NotifyReadable(std::function<void()> fn) override {
    fn();
    return true;
  }
  Error Close() override {
    end = true;
    closed = true;
    return nullptr;
  }
  Error CloseRead() override { return nullptr; }
  Error CloseWrite() override { return nullptr; }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetDeadline(TimePoint) override {
    if (deadlineLock) std::lock_guard<base::Mutex> lk(*deadlineLock);
    return nullptr;
  }
  Error SetReadDeadline(TimePoint) override { return nullptr; }
  Error SetWriteDeadline(TimePoint) override { return nullptr; }

 private:
  const size_t chunk_;
};

// A cancellation whose deadline setter parks (on a lock held elsewhere on
// the same loop) while the handshake ends meanwhile: the loop must go on
// serving the holder, and the handshake reports the cancellation.
TEST(FiberHandshake, CancelWhoseDeadlineSetterParksKeepsTheLoopRunning) {
  base::StartRuntime(2);
  base::Mutex deadlineMu;
  endlessConn conn(0);
  conn.deadlineLock = &deadlineMu;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Event release, canceled, hsDone;
  Error hsErr;
  // All on one loop, in this order: the holder takes the lock, the
  // handshake waits, the canceller's callback parks on the lock.
  base::RunInFiber([&, cancel = cancel] {
    ASSERT_TRUE(base::GoNear([&] {
      std::lock_guard<base::Mutex> lk(deadlineMu);
      release.Wait();
    }));
    ASSERT_TRUE(base::GoNear([&] {
      hsErr = RunHandshake(ctx, conn, [&] {
        canceled.Wait();
        return Error();
      });
      hsDone.Notify();
    }));
    ASSERT_TRUE(base::GoNear([&, cancel] {
      canceled.Notify();
      ASSERT_TRUE(base::GoNear([&] { release.Notify(); }));
      cancel();
    }));
  });
  auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), 10s);
  ASSERT_FALSE(hsDone.Wait(wctx)) << "the handshake never returned";
  wcancel();
  EXPECT_TRUE(base::Is(hsErr, base::ErrCanceled)) << (hsErr ? hsErr.Message() : "no error");
}

// A direction that throws ends the tunnel as an error would: both ends are
// closed and let go, the relay reports, and the text reaches the hook.
TEST(FiberRelay, ThrowingDirectionFinishesTheTunnel) {
  base::StartRuntime(2);
  std::mutex mu;
  std::string reported;
  base::SetUncaughtHook([&](const std::string& msg) {
    std::lock_guard<std::mutex> lk(mu);
    reported += msg;
  });
  auto src = std::make_shared<endlessConn>(1024);
  src->throwOnRead = true;
  auto dst = std::make_shared<endlessConn>(1024);
  std::weak_ptr<endlessConn> ws = src, wd = dst;
  base::Event done;
  RelayResult res;
  base::RunInFiber([&] {
    RelayAsync(src, dst, [&](const RelayResult& r) {
      res = r;
      done.Notify();
    });
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  ASSERT_FALSE(done.Wait(ctx)) << "the tunnel never finished";
  cancel();
  ASSERT_TRUE(res.Err);
  EXPECT_NE(res.Err.Message().find("read exploded"), std::string::npos) << res.Err.Message();
  EXPECT_TRUE(src->closed && dst->closed);
  src.reset();
  dst.reset();
  EXPECT_TRUE(testutil::Eventually([&] { return ws.expired() && wd.expired(); }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_NE(reported.find("read exploded"), std::string::npos) << reported;
  base::SetUncaughtHook(nullptr);
}

// A tunnel whose source always has data, in reads of any size, still lets
// the other fibers of its loop run while it copies.
TEST(FiberRelay, BusyTunnelSharesItsLoop) {
  base::StartRuntime(2);
  constexpr int64_t kTarget = 64 << 20;
  for (size_t chunk : {size_t{1448}, size_t{16 * 1024}, size_t{32 * 1024}}) {
    SCOPED_TRACE(chunk);
    auto src = std::make_shared<endlessConn>(chunk);
    auto dst = std::make_shared<endlessConn>(0);
    std::atomic<int64_t> ticks{0}, ticksAtTarget{-1};
    std::atomic<bool> stop{false};
    base::Event reached, done, tickerDone;
    dst->onWrite = [&, d = dst.get()] {
      if (d->written >= kTarget && ticksAtTarget < 0) {
        ticksAtTarget = ticks.load();
        reached.Notify();
      }
    };
    // The ticker and both directions share one loop.
    base::RunInFiber([&] {
      ASSERT_TRUE(base::GoNear([&] {
        while (!stop) {
          ++ticks;
          base::Yield();
        }
        tickerDone.Notify();
      }));
      RelayAsync(src, dst, [&](const RelayResult&) { done.Notify(); });
    });
    reached.Wait();
    src->end = true;
    stop = true;
    done.Wait();
    tickerDone.Wait();
    // A turn per 128 KiB or so; well under that still proves the loop is shared.
    EXPECT_GE(ticksAtTarget.load(), 64);
  }
}

}  // namespace
}  // namespace transport
