// Happy Eyeballs timing on a fake clock with fake dialers: no test sleeps.
#include "sdk/transport/happy_eyeballs.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sdk/base/format.h"
#include "sdk/transport/conntest/fake.h"

namespace transport {
namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 10s;  // hang guard only

// A FakeClock that tells when timers are created, so that a test can wait
// until the dialer has acted on what it was given.
class SignalClock final : public base::Clock {
 public:
  TimePoint Now() override { return fake_.Now(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    auto t = fake_.AfterFunc(d, std::move(fn));
    std::lock_guard<base::Mutex> lk(mu_);
    ++created_;
    cv_.NotifyAll();
    return t;
  }
  void Advance(base::Duration d) { fake_.Advance(d); }
  size_t Pending() { return fake_.Pending(); }
  void WaitCreated(int n) {
    base::Lock lk(mu_);
    ASSERT_TRUE(cv_.WaitUntil(lk, std::chrono::steady_clock::now() + kGuard, [&] { return created_ >= n; }))
        << "timers created: " << created_;
  }

 private:
  base::FakeClock fake_;
  base::Mutex mu_;
  base::CondVar cv_;
  int created_ = 0;
};

// The number of connections open, waitable.
class OpenCount {
 public:
  void Add(int d) {
    std::lock_guard<base::Mutex> lk(mu_);
    n_ += d;
    cv_.NotifyAll();
  }
  int load() {
    std::lock_guard<base::Mutex> lk(mu_);
    return n_;
  }
  void WaitFor(int n) {
    base::Lock lk(mu_);
    EXPECT_TRUE(cv_.WaitUntil(lk, std::chrono::steady_clock::now() + kGuard, [&] { return n_ == n; })) << n_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int n_ = 0;
};

// Each dial blocks until the test completes it (or, unless the test says
// otherwise, until its context ends).
class FakeDialer final : public StreamDialer {
 public:
  bool ignoreCancel = false;
  std::shared_ptr<OpenCount> open = std::make_shared<OpenCount>();

  Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view addr) override {
    auto a = std::make_shared<Attempt>();
    a->addr = std::string(addr);
    base::Lock lk(mu_);
    attempts_.push_back(a);
    ++active_;
    cv_.NotifyAll();
    base::AfterFuncHandle h;
    if (!ignoreCancel) {
      lk.unlock();
      h = ctx.AfterFunc([this] {
        std::lock_guard<base::Mutex> g(mu_);
        cv_.NotifyAll();
      });
      lk.lock();
    }
    cv_.Wait(lk, [&] { return a->completed || (!ignoreCancel && ctx.Done()); });
    --active_;
    cv_.NotifyAll();
    lk.unlock();
    h.Stop();
    if (!a->completed) return base::Fail(ctx.Err());
    if (a->err) return base::Fail(a->err);
    // A connection that only counts its closing.
    auto c = std::make_unique<conntest::FakeConn>();
    c->remoteAddr = std::make_shared<domainAddr>("tcp", a->addr);
    open->Add(1);
    c->onClose = [open = open] { open->Add(-1); };
    return StreamConnPtr(std::move(c));
  }

  // The addresses dialed so far, after waiting until there are `n`.
  std::vector<std::string> WaitAttempts(size_t n) {
    base::Lock lk(mu_);
    EXPECT_TRUE(cv_.WaitUntil(lk, std::chrono::steady_clock::now() + kGuard, [&] { return attempts_.size() >= n; }))
        << "attempts: " << attempts_.size();
    return Addrs();
  }
  std::vector<std::string> Attempts() {
    std::lock_guard<base::Mutex> lk(mu_);
    return Addrs();
  }
  void Succeed(size_t i) { Complete(i, nullptr); }
  void Fail(size_t i, const std::string& msg) { Complete(i, base::New(msg)); }
  // Waits until every dial has returned.
  void WaitIdle() {
    base::Lock lk(mu_);
    EXPECT_TRUE(cv_.WaitUntil(lk, std::chrono::steady_clock::now() + kGuard, [&] { return active_ == 0; }));
  }

 private:
  struct Attempt {
    std::string addr;
    bool completed = false;
    Error err;
  };
  std::vector<std::string> Addrs() {
    std::vector<std::string> out;
    for (auto& a : attempts_) out.push_back(a->addr);
    return out;
  }
  void Complete(size_t i, Error err) {
    std::lock_guard<base::Mutex> lk(mu_);
    ASSERT_LT(i, attempts_.size());
    attempts_[i]->completed = true;
    attempts_[i]->err = std::move(err);
    cv_.NotifyAll();
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::shared_ptr<Attempt>> attempts_;
  int active_ = 0;
};

IP ip(const char* s) { return *ParseIP(s); }

// A resolve function whose queue the test fills.
struct ScriptedResolve {
  HappyEyeballsResolutionQueuePtr queue = std::make_shared<HappyEyeballsResolutionQueue>();
  std::string host;
  int calls = 0;
  HappyEyeballsResolveFunc Func() {
    return [this](const Context&, std::string_view h) {
      host = std::string(h);
      ++calls;
      return queue;
    };
  }
};

// DialStream on a task of its own.
struct AsyncDial {
  base::Task task;
  Result<StreamConnPtr> result = base::Fail(base::New("not finished"));
  base::Event done;
  AsyncDial(HappyEyeballsStreamDialer& d, const Context& ctx, std::string addr) {
    task.Start([this, &d, ctx, addr] {
      result = d.DialStream(ctx, addr);
      done.Notify();
    });
  }
  Result<StreamConnPtr>& Wait() {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), kGuard);
    EXPECT_FALSE(done.Wait(ctx)) << "dial did not return";
    cancel();
    task.Join();
    return result;
  }
};

struct Fixture {
  SignalClock clock;
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  ScriptedResolve resolve;
  HappyEyeballsStreamDialer he{dialer, resolve.Func(), clock};
};

TEST(HappyEyeballsTest, IPLiteralsAreDialedOnceWithoutLookup) {
  // A zone names the interface of a link-local address: still a literal.
  for (const char* addr : {"127.0.0.1:80", "[::1]:443", "[fe80::1%eth0]:443", "[::ffff:192.0.2.1%1]:80"}) {
    Fixture f;
    AsyncDial dial(f.he, Context::Background(), addr);
    EXPECT_EQ(f.dialer->WaitAttempts(1), std::vector<std::string>{addr});
    f.dialer->Succeed(0);
    ASSERT_TRUE(dial.Wait().has_value());
    EXPECT_EQ(f.resolve.calls, 0);
  }
}

TEST(HappyEyeballsTest, AddressWithoutPortFails) {
  Fixture f;
  auto r = f.he.DialStream(Context::Background(), "example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to parse address: address example.com: missing port in address");
  EXPECT_EQ(f.resolve.calls, 0);
}

TEST(HappyEyeballsTest, FamiliesAlternateEvery250ms) {
  Fixture f;
  f.resolve.queue->Send({{ip("2001:db8::a"), ip("2001:db8::b")}, nullptr});
  f.resolve.queue->Send({{ip("192.0.2.3"), ip("192.0.2.4")}, nullptr});
  f.resolve.queue->Close();
  AsyncDial dial(f.he, Context::Background(), "host.test:443");
  std::vector<std::string> want = {"[2001:db8::a]:443", "192.0.2.3:443", "[2001:db8::b]:443", "192.0.2.4:443"};
  EXPECT_EQ(f.dialer->WaitAttempts(1), std::vector<std::string>(want.begin(), want.begin() + 1));
  for (size_t k = 2; k <= 4; ++k) {
    f.clock.WaitCreated(static_cast<int>(k - 1));
    f.clock.Advance(249ms);
    EXPECT_EQ(f.dialer->Attempts().size(), k - 1) << "attempt " << k << " started early";
    f.clock.Advance(1ms);
    EXPECT_EQ(f.dialer->WaitAttempts(k), std::vector<std::string>(want.begin(), want.begin() + k));
  }
  EXPECT_EQ(f.resolve.host, "host.test");
  f.dialer->Succeed(2);
  auto& r = dial.Wait();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->RemoteAddr()->String(), "[2001:db8::b]:443");
  // The losers were cancelled, nothing is left open but the winner, and no
  // timer is left behind.
  f.dialer->WaitIdle();
  EXPECT_EQ(f.dialer->open->load(), 1);
  EXPECT_EQ(f.clock.Pending(), 0u);
  r->reset();
  EXPECT_EQ(f.dialer->open->load(), 0);
}

TEST(HappyEyeballsTest, FirstIPv4WaitsUpTo50msForIPv6) {
  // IPv6 answer within the 50 ms: dialed first.
  {
    Fixture f;
    f.resolve.queue->Send({{ip("192.0.2.1")}, nullptr});
    AsyncDial dial(f.he, Context::Background(), "host.test:80");
    f.clock.WaitCreated(1);  // the resolution delay
    f.clock.Advance(49ms);
    EXPECT_TRUE(f.dialer->Attempts().empty());
    f.resolve.queue->Send({{ip("2001:db8::1")}, nullptr});
    EXPECT_EQ(f.dialer->WaitAttempts(1), std::vector<std::string>{"[2001:db8::1]:80"});
    f.dialer->Succeed(0);
    ASSERT_TRUE(dial.Wait().has_value());
    f.dialer->WaitIdle();
    EXPECT_EQ(f.dialer->Attempts().size(), 1u);
  }
  // No IPv6 answer: IPv4 goes at 50 ms.
  {
    Fixture f;
    f.resolve.queue->Send({{ip("192.0.2.1")}, nullptr});
    AsyncDial dial(f.he, Context::Background(), "host.test:80");
    f.clock.WaitCreated(1);
    f.clock.Advance(49ms);
    EXPECT_TRUE(f.dialer->Attempts().empty());
    f.clock.Advance(1ms);
    EXPECT_EQ(f.dialer->WaitAttempts(1), std::vector<std::string>{"192.0.2.1:80"});
    f.dialer->Succeed(0);
    ASSERT_TRUE(dial.Wait().has_value());
  }
  // The lookups are over (the IPv6 one failed): IPv4 goes at once.
  {
    Fixture f;
    f.resolve.queue->Send({{}, base::New("AAAA failed")});
    f.resolve.queue->Send({{ip("192.0.2.1")}, nullptr});
    f.resolve.queue->Close();
    AsyncDial dial(f.he, Context::Background(), "host.test:80");
    EXPECT_EQ(f.dialer->WaitAttempts(1), std::vector<std::string>{"192.0.2.1:80"});
    f.dialer->Succeed(0);
    ASSERT_TRUE(dial.Wait().has_value());
  }
}

TEST(HappyEyeballsTest, FailedAttemptStartsTheNextAtOnce) {
  Fixture f;
  f.resolve.queue->Send({{ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3")}, nullptr});
  f.resolve.queue->Close();
  AsyncDial dial(f.he, Context::Background(), "host.test:80");
  f.dialer->WaitAttempts(1);
  f.dialer->Fail(0, "refused 1");
  EXPECT_EQ(f.dialer->WaitAttempts(2).back(), "192.0.2.2:80");  // no clock movement needed
  f.dialer->Fail(1, "refused 2");
  f.dialer->WaitAttempts(3);
  f.dialer->Fail(2, "refused 3");
  auto& r = dial.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "refused 1\nrefused 2\nrefused 3");
}

// The order of the lines follows the order of failures, which
// FailedAttemptStartsTheNextAtOnce pins down; here two attempts fail at
// about the same time.
TEST(HappyEyeballsTest, AllAttemptsFailAndLookupErrorsAreDropped) {
  Fixture f;
  f.resolve.queue->Send({{ip("2001:db8::1"), ip("192.0.2.1")}, nullptr});
  f.resolve.queue->Send({{}, base::New("lookup broke")});
  f.resolve.queue->Close();
  AsyncDial dial(f.he, Context::Background(), "host.test:80");
  f.dialer->WaitAttempts(1);
  f.clock.WaitCreated(1);
  f.clock.Advance(250ms);
  f.dialer->WaitAttempts(2);
  f.dialer->Fail(1, "v4 failed");
  f.dialer->Fail(0, "v6 failed");
  auto& r = dial.Wait();
  ASSERT_FALSE(r.has_value());
  std::string msg = r.error().Message();
  EXPECT_TRUE(msg == "v4 failed\nv6 failed" || msg == "v6 failed\nv4 failed") << msg;
  auto causes = r.error().Causes();
  ASSERT_EQ(causes.size(), 2u);  // each failure stays reachable
}

// An answer of many addresses that never answer: a few per family are
// tried, in the usual order, and only a few hang at once.
TEST(HappyEyeballsTest, ManyAddressesAreTriedBoundedly) {
  Fixture f;
  std::vector<IP> many;
  std::vector<std::string> v6, v4;
  for (int i = 1; i <= 12; ++i) {
    v6.push_back(base::Format("2001:db8::%d", i));
    v4.push_back(base::Format("192.0.2.%d", i));
    many.push_back(ip(v6.back().c_str()));
    many.push_back(ip(v4.back().c_str()));
  }
  f.resolve.queue->Send({many, nullptr});
  f.resolve.queue->Close();
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kGuard);  // hang guard
  AsyncDial dial(f.he, ctx, "host.test:80");
  for (int n = 1; n <= 4; ++n) {
    f.dialer->WaitAttempts(n);
    f.clock.WaitCreated(n);
    f.clock.Advance(250ms);
  }
  // Four hang: the fifth waits for one of them to end, not for the clock.
  f.dialer->Fail(0, "failed 0");
  f.dialer->WaitAttempts(5);
  EXPECT_EQ(f.dialer->Attempts().size(), 5u);
  // The newest failing frees a place and ends its delay at once.
  for (size_t i = 4; i < 8; ++i) {
    f.dialer->WaitAttempts(i + 1);
    f.dialer->Fail(i, base::Format("failed %d", i));
  }
  for (size_t i = 1; i < 4; ++i) f.dialer->Fail(i, base::Format("failed %d", i));
  auto& r = dial.Wait();
  ASSERT_FALSE(r.has_value());
  std::vector<std::string> want;
  for (size_t i = 0; i < 4; ++i) {
    want.push_back("[" + v6[i] + "]:80");
    want.push_back(v4[i] + ":80");
  }
  EXPECT_EQ(f.dialer->Attempts(), want);
  EXPECT_EQ(r.error().Causes().size(), 8u) << r.error().Message();
  cancel();
}

TEST(HappyEyeballsTest, LookupOutcomesWithoutAttempts) {
  {
    auto fail = [](const char* msg) {
      return [msg](const Context&, std::string_view) -> Result<std::vector<IP>> { return base::Fail(base::New(msg)); };
    };
    Fixture f;
    HappyEyeballsStreamDialer he(f.dialer, NewParallelHappyEyeballsResolveFunc({fail("AAAA broke"), fail("A broke")}),
                                 f.clock);
    auto r = he.DialStream(Context::Background(), "host.test:80");
    ASSERT_FALSE(r.has_value());
    std::string msg = r.error().Message();
    EXPECT_TRUE(msg == "AAAA broke\nA broke" || msg == "A broke\nAAAA broke") << msg;
  }
  {
    auto none = [](const Context&, std::string_view) -> Result<std::vector<IP>> { return std::vector<IP>{}; };
    Fixture f;
    HappyEyeballsStreamDialer he(f.dialer, NewParallelHappyEyeballsResolveFunc({none, none}), f.clock);
    auto r = he.DialStream(Context::Background(), "host.test:80");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "address lookup returned no IPs");
  }
  {
    Fixture f;
    HappyEyeballsStreamDialer he(f.dialer, NewParallelHappyEyeballsResolveFunc({}), f.clock);
    auto r = he.DialStream(Context::Background(), "host.test:80");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "address lookup returned no IPs");
  }
  EXPECT_TRUE(true);
}

TEST(HappyEyeballsTest, CancelEndsLookupsAndAttempts) {
  Fixture f;
  f.resolve.queue->Send({{ip("2001:db8::1"), ip("192.0.2.1")}, nullptr});  // lookup still running
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  AsyncDial dial(f.he, ctx, "host.test:80");
  f.dialer->WaitAttempts(1);
  cancel();
  auto& r = dial.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  f.dialer->WaitIdle();
  EXPECT_EQ(f.dialer->open->load(), 0);
  EXPECT_EQ(f.clock.Pending(), 0u);
}

TEST(HappyEyeballsTest, LateWinnerClosesItsConnection) {
  Fixture f;
  f.dialer->ignoreCancel = true;  // a dial that does not notice the cancellation
  f.resolve.queue->Send({{ip("2001:db8::1"), ip("192.0.2.1")}, nullptr});
  f.resolve.queue->Close();
  AsyncDial dial(f.he, Context::Background(), "host.test:80");
  f.dialer->WaitAttempts(1);
  f.clock.WaitCreated(1);
  f.clock.Advance(250ms);
  f.dialer->WaitAttempts(2);
  f.dialer->Succeed(1);
  ASSERT_TRUE(dial.Wait().has_value());
  f.dialer->Succeed(0);  // succeeds after DialStream has returned
  f.dialer->WaitIdle();
  f.dialer->open->WaitFor(1);  // only the winner stays open
}

}  // namespace
}  // namespace transport
