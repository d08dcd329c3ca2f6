// Connections under the fiber runtime: the contract suite with its tasks as
// fibers, readiness notification, and a relay whose idle directions hold no
// fiber. Each test runs in a process of its own, so the runtime started here
// stays out of the other tests.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "sdk/transport/conntest/fake.h"
#include "sdk/transport/handshake.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/pipe.h"
#include "sdk/transport/relay.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/wrapper.h"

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

// splice(2) calls, counted by the side of the pipe they went to, and
// failed on demand (an errno, for every call or for those into a socket).
struct SpliceCounts {
  std::atomic<int64_t> in{0};   // bytes moved from a socket into a pipe
  std::atomic<int64_t> out{0};  // bytes moved from a pipe into a socket
  std::atomic<int> inWaits{0};  // calls that found the socket empty
  std::atomic<int> outWaits{0}; // calls that found the socket full
  std::atomic<int> failAll{0};
  std::atomic<int> failOut{0};
  static constexpr int kFds = 1024;
  std::atomic<int64_t> outTo[kFds] = {};  // bytes moved into each socket
  void Reset() {
    in = out = 0;
    inWaits = outWaits = failAll = failOut = 0;
    for (auto& n : outTo) n = 0;
  }
};
SpliceCounts g_splice;

namespace {
bool IsSocket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}
}  // namespace

extern "C" ssize_t splice(int fdIn, loff_t* offIn, int fdOut, loff_t* offOut, size_t len, unsigned int flags) {
  bool intoSocket = IsSocket(fdOut);
  int fail = g_splice.failAll.load();
  if (fail == 0 && intoSocket) fail = g_splice.failOut.load();
  if (fail != 0) {
    errno = fail;
    return -1;
  }
  long r = syscall(SYS_splice, fdIn, offIn, fdOut, offOut, len, flags);
  int e = errno;
  if (r > 0) (intoSocket ? g_splice.out : g_splice.in) += r;
  if (r > 0 && intoSocket && fdOut < SpliceCounts::kFds) g_splice.outTo[fdOut] += r;
  if (r < 0 && e == EAGAIN) ++(intoSocket ? g_splice.outWaits : g_splice.inWaits);
  errno = e;
  return r;
}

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

// Sends `text` and then the end of stream from `from`, on a task of its own
// (more than the buffers on the way hold can pass); `to` must see both.
void SendAndEnd(StreamConn& from, StreamConn& to, const std::string& text) {
  base::Task writer;
  ASSERT_TRUE(writer.Start([&] {
    WriteString(from, text);
    (void)from.CloseWrite();
  }));
  std::string got = ReadN(to, text.size());
  EXPECT_TRUE(got == text) << got.size() << " bytes of " << text.size() << ": " << got.substr(0, 64);
  uint8_t b[1];
  EXPECT_TRUE(base::Is(to.Read(b).err, base::ErrEOF));
}

// Bytes that show a lost, doubled or reordered piece.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 11) + seed);
  return s;
}

// Relay(a, b) on a fiber of its own: `res` holds its result once `relayed`
// is notified.
struct RelayOnFiber {
  RelayResult res;
  base::Event relayed;
  bool Start(StreamConn& a, StreamConn& b) {
    return base::Go([this, &a, &b] {
      res = Relay(a, b);
      relayed.Notify();
    });
  }
};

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

// A read that brings half a large buffer or more raises the socket's
// receive low-water mark, so that a bulk stream wakes its reader once per
// batch; bytes below the mark still arrive, through a watch (its timer
// lowers the mark) or a read that waits (it lowers the mark first), and a
// read that brought fewer bytes than the mark drops it again.
TEST(FiberTCP, BulkReadsRaiseTheMarkAndTheEndOfABurstStillArrives) {
  base::StartRuntime(2);
  TCPPair p = Connect();
  int fd = p.a->SocketFd();
  int big = 1 << 20;  // room for a whole burst, so one read takes it
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big), 0);
  auto mark = [fd] {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &v, &len), 0);
    return v;
  };
  constexpr size_t kBuffer = 256 * 1024;
  constexpr size_t kBurst = 200 * 1024;
  std::string buf(kBuffer, '\0');
  auto readInFiber = [&] {
    size_t n = 0;
    base::Event done;
    EXPECT_TRUE(base::Go([&] {
      n = p.a->Read(Bytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size())).n;
      done.Notify();
    }));
    done.Wait();
    return n;
  };
  auto burst = [&] {
    WriteString(*p.b, std::string(kBurst, 'x'));
    size_t got = 0;
    // The burst may come in more than one read; the last of them is large.
    while (got < kBurst) got += readInFiber();
    ASSERT_EQ(got, kBurst);
  };
  {
    base::Event fired;
    ASSERT_TRUE(p.a->NotifyReadable([&] { fired.Notify(); }));  // registers with a loop
    burst();
  }
  EXPECT_EQ(mark(), static_cast<int>(kBuffer / 2));
  // Through a watch: the end of the burst fires it although it is short of
  // the mark, and reading it drops the mark.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    base::Event fired;
    ASSERT_TRUE(p.a->NotifyReadable([&] { fired.Notify(); }));
    WriteString(*p.b, "tail");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    EXPECT_FALSE(fired.Wait(ctx));
    cancel();
    EXPECT_EQ(readInFiber(), 4u);
    EXPECT_EQ(mark(), 1);
    burst();
    EXPECT_EQ(mark(), static_cast<int>(kBuffer / 2));
  }
  // Through a read that waits for the end of the burst.
  size_t n = 0;
  base::Event done;
  ASSERT_TRUE(base::Go([&] {
    n = p.a->Read(Bytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size())).n;
    done.Notify();
  }));
  WriteString(*p.b, "tail");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_FALSE(done.Wait(ctx));
  cancel();
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(mark(), 1);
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
  RelayOnFiber relay;
  ASSERT_TRUE(relay.Start(*left.b, *right.a));
  WriteString(*left.a, "hello");
  EXPECT_EQ(ReadN(*right.b, 5), "hello");
  WriteString(*right.b, "world!");
  EXPECT_EQ(ReadN(*left.a, 6), "world!");
  // Only the relay's caller stays, parked until both directions end.
  EXPECT_TRUE(testutil::Eventually([] { return base::GetRuntimeStats().fibers == 1; }))
      << base::GetRuntimeStats().fibers << " fibers";

  const std::string big = Pattern(3 << 20, 0);
  SendAndEnd(*left.a, *right.b, big);
  SendAndEnd(*right.b, *left.a, "late");
  relay.relayed.Wait();
  EXPECT_FALSE(relay.res.Err) << relay.res.Err.Message();
  EXPECT_EQ(relay.res.AToB, static_cast<int64_t>(5 + big.size()));
  EXPECT_EQ(relay.res.BToA, 10);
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
  RelayOnFiber relay;
  ASSERT_TRUE(relay.Start(*left.b, *right.a));
  WriteString(*left.a, "a");
  EXPECT_EQ(ReadN(*right.b, 1), "a");
  (void)right.a->SetDeadline(std::chrono::steady_clock::now());  // as the proxy's stop does
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  EXPECT_FALSE(relay.relayed.Wait(ctx));
  cancel();
  EXPECT_TRUE(relay.res.Err);
  uint8_t b[1];
  EXPECT_TRUE(left.a->Read(b).err);  // closed on the relay's side
}

// A cancellation whose deadline setter parks (on a lock held elsewhere on
// the same loop) while the handshake ends meanwhile: the loop must go on
// serving the holder, and the handshake reports the cancellation.
TEST(FiberHandshake, CancelWhoseDeadlineSetterParksKeepsTheLoopRunning) {
  base::StartRuntime(2);
  base::Mutex deadlineMu;
  // A connection whose deadline setter takes a lock, as some do.
  conntest::FakeConn conn;
  conn.PushEOF();
  conn.onSetDeadline = [&] { std::lock_guard<base::Mutex> lk(deadlineMu); };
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
  auto src = std::make_shared<conntest::FakeConn>();
  auto dst = std::make_shared<conntest::FakeConn>();
  src->Bottomless(1024);
  dst->Bottomless(1024);
  src->onRead = [] { throw std::runtime_error("read exploded"); };
  std::weak_ptr<conntest::FakeConn> ws = src, wd = dst;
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
  EXPECT_TRUE(src->Closed() && dst->Closed());
  src.reset();
  dst.reset();
  EXPECT_TRUE(testutil::Eventually([&] { return ws.expired() && wd.expired(); }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_NE(reported.find("read exploded"), std::string::npos) << reported;
  base::SetUncaughtHook(nullptr);
}

// A tunnel whose source always has data, in reads of any size, still lets
// the other fibers of its loop run while it copies. Real sockets cannot keep
// a source readable on every single read; a bottomless one shows a copy loop
// that never finds its source empty.
TEST(FiberRelay, BusyTunnelSharesItsLoop) {
  base::StartRuntime(2);
  constexpr int64_t kTarget = 64 << 20;
  for (size_t chunk : {size_t{1448}, size_t{16 * 1024}, size_t{32 * 1024}}) {
    SCOPED_TRACE(chunk);
    auto src = std::make_shared<conntest::FakeConn>();
    src->Bottomless(chunk);
    auto dst = std::make_shared<conntest::FakeConn>();
    dst->PushEOF();
    std::atomic<int64_t> written{0}, ticks{0}, ticksAtTarget{-1};
    std::atomic<bool> stop{false};
    base::Event reached, done, tickerDone;
    dst->onWrite = [&](base::ConstBytes b) {
      written += static_cast<int64_t>(b.size());
      if (written >= kTarget && ticksAtTarget < 0) {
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
    src->PushEOF();
    stop = true;
    done.Wait();
    tickerDone.Wait();
    // A turn per 128 KiB or so; well under that still proves the loop is shared.
    EXPECT_GE(ticksAtTarget.load(), 64);
  }
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Reads until an error; returns it.
Error ReadToError(StreamConn& c) {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    IoResult r = c.Read(buf);
    if (r.err) return r.err;
  }
}

// A tunnel between two sockets moves its bulk socket to pipe to socket,
// both ways at once, after small exchanges (and early bytes a layer held)
// went through the buffer; each end of stream passes on after the last
// byte, and an idle direction keeps neither fiber nor pipe.
TEST(FiberSplice, SocketsFacingEachOtherMoveBytesInTheKernel) {
  ::signal(SIGPIPE, SIG_IGN);  // as the programs do: splice needs it
  base::StartRuntime(2);
  g_splice.Reset();
  TCPPair left = Connect(), right = Connect();
  const int upFd = right.a->SocketFd(), downFd = left.b->SocketFd();
  // As the proxy's taken-over client: the request head's reader got a few
  // bytes too many.
  auto early = std::make_unique<PrefixConn>(std::move(left.b), "early ");
  const int before = OpenDescriptors();
  RelayOnFiber relay;
  ASSERT_TRUE(relay.Start(*early, *right.a));
  WriteString(*left.a, "request");
  EXPECT_EQ(ReadN(*right.b, 13), "early request");

  const std::string up = Pattern(8 << 20, 1), down = Pattern(6 << 20, 2);
  base::Task upWriter, downWriter;
  ASSERT_TRUE(upWriter.Start([&] {
    WriteString(*left.a, up);
    (void)left.a->CloseWrite();
  }));
  ASSERT_TRUE(downWriter.Start([&] { WriteString(*right.b, down); }));
  std::string gotDown;
  base::Task downReader;
  ASSERT_TRUE(downReader.Start([&] { gotDown = ReadN(*left.a, down.size()); }));
  EXPECT_TRUE(ReadN(*right.b, up.size()) == up);
  uint8_t b[1];
  EXPECT_TRUE(base::Is(right.b->Read(b).err, base::ErrEOF));
  downReader.Join();
  EXPECT_TRUE(gotDown == down);
  upWriter.Join();
  downWriter.Join();
  // The way down, idle now, holds neither fiber nor pipe.
  EXPECT_TRUE(testutil::Eventually([] { return base::GetRuntimeStats().fibers == 1; }))
      << base::GetRuntimeStats().fibers << " fibers";
  EXPECT_TRUE(testutil::Eventually([&] { return OpenDescriptors() == before; }))
      << OpenDescriptors() << " descriptors open, " << before << " before the tunnel";
  // One way ended: the other still carries bytes, then its own end.
  SendAndEnd(*right.b, *left.a, "late");
  relay.relayed.Wait();
  EXPECT_FALSE(relay.res.Err) << relay.res.Err.Message();
  EXPECT_EQ(relay.res.AToB, static_cast<int64_t>(13 + up.size()));
  EXPECT_EQ(relay.res.BToA, static_cast<int64_t>(down.size() + 4));
  // The small exchanges took the buffer; the bulk, once a read had filled
  // it, went through a pipe, and all that went in came out.
  EXPECT_GE(g_splice.outTo[upFd].load(), static_cast<int64_t>(up.size() / 2));
  EXPECT_GE(g_splice.outTo[downFd].load(), static_cast<int64_t>(down.size() / 2));
  EXPECT_EQ(g_splice.in.load(), g_splice.out.load());
  EXPECT_EQ(OpenDescriptors(), before);
}

// A splice that waits (for room in a destination that nobody reads, or
// for data under a read deadline) ends as a blocked read or write would:
// on a deadline, and when the other direction's error closes both ends.
TEST(FiberSplice, BlockedSpliceEndsOnDeadlineOrTheOtherDirectionsError) {
  ::signal(SIGPIPE, SIG_IGN);
  base::StartRuntime(2);
  enum Cause { kWriteDeadline, kReadDeadline, kOtherDirectionFails };
  struct Case {
    const char* name;
    Cause cause;
  } cases[] = {
      {"write deadline", kWriteDeadline},
      {"read deadline", kReadDeadline},
      {"other direction fails", kOtherDirectionFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_splice.Reset();
    TCPPair left = Connect(), right = Connect();
    // A read deadline ahead: the direction cannot give its fiber back, and
    // waits for data inside the splice.
    if (c.cause == kReadDeadline) (void)left.b->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    RelayOnFiber relay;
    ASSERT_TRUE(relay.Start(*left.b, *right.a));
    base::Task filler;
    if (c.cause == kReadDeadline) {
      const std::string bulk = Pattern(1 << 20, 5);
      WriteString(*left.a, bulk);
      EXPECT_TRUE(ReadN(*right.b, bulk.size()) == bulk);
      EXPECT_TRUE(testutil::Eventually([] { return g_splice.inWaits > 0; }));
    } else {
      // More than the sockets and the pipe hold between here and a reader
      // that never reads.
      ASSERT_TRUE(filler.Start([&] {
        std::string bulk = Pattern(32 << 20, 3);
        (void)left.a->Write(ConstBytes(reinterpret_cast<const uint8_t*>(bulk.data()), bulk.size()));
      }));
      ASSERT_TRUE(testutil::Eventually([] { return g_splice.outWaits > 0; }));
      if (c.cause == kWriteDeadline) {
        (void)right.a->SetWriteDeadline(std::chrono::steady_clock::now());
      } else {
        // The client goes away with a reset; the next bytes towards it
        // fail. (Only a call on the relay's client end notices the reset:
        // the answer goes once it has come.)
        (void)left.a->Abort();
        ASSERT_TRUE(testutil::Eventually([&] {
          pollfd p{left.b->SocketFd(), POLLIN, 0};
          return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP));
        }));
        WriteString(*right.b, "answer");
      }
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    ASSERT_FALSE(relay.relayed.Wait(ctx)) << "the relay never ended";
    cancel();
    const Error& err = relay.res.Err;
    ASSERT_TRUE(err);
    if (c.cause == kOtherDirectionFails) {
      EXPECT_FALSE(base::IsTimeout(err)) << err.Message();
      EXPECT_FALSE(base::Is(err, base::ErrClosed)) << err.Message();
    } else {
      EXPECT_TRUE(base::IsTimeout(err)) << err.Message();
    }
    EXPECT_GT(g_splice.out.load(), 0);
    // The far end sees the tunnel broken, never a clean end.
    Error end = ReadToError(*right.b);
    EXPECT_FALSE(base::Is(end, base::ErrEOF)) << end.Message();
    (void)left.a->Abort();
    filler.Join();
  }
}

// Where the kernel refuses splice between the two descriptors, the bytes
// take the buffer instead, also those a refused splice left in the pipe.
TEST(FiberSplice, RefusedSpliceFallsBackToTheBuffer) {
  ::signal(SIGPIPE, SIG_IGN);
  base::StartRuntime(2);
  struct Case {
    const char* name;
    int failAll, failOut;
  } cases[] = {
      {"every splice refused", EINVAL, 0},
      {"no splice at all", ENOSYS, 0},
      {"only into the socket", 0, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_splice.Reset();
    g_splice.failAll = c.failAll;
    g_splice.failOut = c.failOut;
    TCPPair left = Connect(), right = Connect();
    RelayOnFiber relay;
    ASSERT_TRUE(relay.Start(*left.b, *right.a));
    const std::string up = Pattern(4 << 20, 4);
    SendAndEnd(*left.a, *right.b, up);
    SendAndEnd(*right.b, *left.a, "down");
    relay.relayed.Wait();
    EXPECT_FALSE(relay.res.Err) << relay.res.Err.Message();
    EXPECT_EQ(relay.res.AToB, static_cast<int64_t>(up.size()));
    EXPECT_EQ(relay.res.BToA, 4);
    EXPECT_EQ(g_splice.out.load(), 0);
    if (c.failOut != 0) {
      EXPECT_GT(g_splice.in.load(), 0);
    }
  }
  g_splice.Reset();
}

}  // namespace
}  // namespace transport
