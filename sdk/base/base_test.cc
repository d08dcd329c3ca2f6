#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "sdk/base/clock.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/format.h"
#include "sdk/base/io.h"
#include "sdk/base/task.h"

namespace base {
namespace {

class CodeError final : public ErrorValue {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%v|%d|%s", 42, -7, "x"), "42|-7|x"},
      {Format("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Format("%#x %x", 255, 4096u), "0xff 1000"},
      {Format("%v", New("boom")), "boom"},
      {Format("100%% %v"), "100% %!v(MISSING)"},
      {Format("%q", "日本"), "\"日本\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorTest, WrapKeepsChainButVerbVCopiesText) {
  Error leaf = New("leaf");
  Error w = Errorf("outer: %w", leaf);
  EXPECT_EQ(w.Message(), "outer: leaf");
  EXPECT_TRUE(Is(w, leaf));
  Error v = Errorf("outer: %v", leaf);
  EXPECT_EQ(v.Message(), "outer: leaf");
  EXPECT_FALSE(Is(v, leaf));
  Error w2 = Wrap("top", w);
  EXPECT_EQ(w2.Message(), "top: outer: leaf");
  EXPECT_TRUE(Is(w2, leaf));
  EXPECT_FALSE(Is(w2, ErrEOF));
  EXPECT_FALSE(Is(Error(), leaf));
}

TEST(ErrorTest, JoinListsOnePerLineAndIsFindsEach) {
  Error coded(std::make_shared<CodeError>(5));
  Error j = Join({New("first"), Error(), Errorf("second: %w", coded)});
  EXPECT_EQ(j.Message(), "first\nsecond: code 5");
  ASSERT_NE(As<CodeError>(j), nullptr);
  EXPECT_EQ(As<CodeError>(j)->code, 5);
  EXPECT_FALSE(Join({Error(), Error()}));
}

// Runs `fn` on a thread with a stack as small as a fiber's (without
// starting the runtime, which would change what the other tests here run
// on).
void OnFiberSizedStack(std::function<void()> fn) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStack = 256 * 1024;
#else
  constexpr size_t kStack = 64 * 1024;
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t th;
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &fn), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// Errors that pile up one per stray reply or failed attempt: a join into a
// join stays one flat list with the first few, a count of the rest and the
// latest, and no chain, however deep, recurses when walked or destroyed on
// a fiber's small stack.
TEST(ErrorTest, LongAccumulationsStayFlatAndBounded) {
  OnFiberSizedStack([] {
    Error acc;
    for (int i = 0; i < 5000; ++i) acc = Join({acc, New("stray " + std::to_string(i))});
    acc = Join({acc, Wrap("read", ErrDeadlineExceeded)});
    std::vector<Error> causes = acc.Causes();
    ASSERT_LE(causes.size(), 9u);
    for (size_t i = 0; i + 1 < causes.size(); ++i) EXPECT_TRUE(causes[i].Causes().empty()) << i;  // no nesting
    std::string msg = acc.Message();
    EXPECT_EQ(msg.rfind("stray 0\nstray 1\n", 0), 0u) << msg;
    EXPECT_NE(msg.find("\n(4992 more errors)\nread: i/o timeout"), std::string::npos) << msg;
    EXPECT_TRUE(IsTimeout(acc));

    // Joining two joins appends the second's parts and its count.
    Error both = Join({acc, acc});
    EXPECT_LE(both.Causes().size(), 9u);
    EXPECT_NE(both.Message().find("(9993 more errors)"), std::string::npos) << both.Message();

    // A short join keeps every part.
    Error few = Join({Join({New("a"), New("b")}), New("c")});
    EXPECT_EQ(few.Message(), "a\nb\nc");
    EXPECT_EQ(few.Causes().size(), 3u);
  });
}

TEST(ErrorTest, DeepChainsDoNotRecurse) {
  OnFiberSizedStack([] {
    Error coded(std::make_shared<CodeError>(7));
    struct Case {
      const char* name;
      std::function<Error(Error)> layer;
    } cases[] = {
        {"wrap", [](Error e) { return Wrap("w", std::move(e)); }},
        {"errorf", [](Error e) { return Errorf("%w", std::move(e)); }},
        {"join of a wrap", [](Error e) { return Join({Wrap("j", std::move(e)), New("other")}); }},
        {"several causes", [](Error e) { return WithCauses("m", {New("side"), std::move(e)}); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Error e = coded;
      for (int i = 0; i < 5000; ++i) e = c.layer(std::move(e));
      ASSERT_NE(As<CodeError>(e), nullptr);
      EXPECT_EQ(As<CodeError>(e)->code, 7);
      EXPECT_TRUE(Is(e, coded));
      EXPECT_FALSE(Is(e, ErrEOF));
      size_t n = 0;
      Walk(e, [&](const Error&) { return ++n == 10; });
      EXPECT_EQ(n, 10u);
      e = Error();  // destroys the whole chain here
    }
  });
}

TEST(ErrorTest, SyscallErrorsAndTimeouts) {
  Error e = Errno("connect", ECONNREFUSED);
  EXPECT_EQ(e.Message(), "connect: connection refused");
  EXPECT_TRUE(IsTimeout(Wrap("read", ErrDeadlineExceeded)));
  EXPECT_TRUE(IsTimeout(ErrContextDeadline));
  EXPECT_FALSE(IsTimeout(ErrCanceled));
}

TEST(ContextTest, CancelWithCauseReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> calls{0};
  child.AfterFunc([&] { calls++; });
  EXPECT_FALSE(child.Err());
  Error cause = New("server stopped");
  cancel(cause);
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_EQ(parent.Cause(), cause);
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(child.Cause(), cause);
  EXPECT_EQ(calls.load(), 1);
  // Registering after the end runs at once; cancelling twice changes nothing.
  child.AfterFunc([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  cancel(New("other"));
  EXPECT_EQ(parent.Cause(), cause);
  child_cancel();
}

TEST(ContextTest, ChildCancelDoesNotEndParentAndStoppedCallbackNeverRuns) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  bool ran = false;
  auto h = parent.AfterFunc([&] { ran = true; });
  child_cancel();
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(child.Cause(), ErrCanceled);
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(h.Stop());
  cancel();
  EXPECT_FALSE(ran);
}

// Stop must not return while the callback still runs on another thread:
// the caller frees what the callback touches right after Stop.
TEST(ContextTest, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Event started, release, stopReturned;
  std::atomic<bool> stopReturnedEarly{false};
  AfterFuncHandle h = ctx.AfterFunc([&] {
    started.Notify();
    release.Wait();
    stopReturnedEarly = stopReturned.Notified();
  });
  Task canceller;
  ASSERT_TRUE(canceller.Start([c = cancel] { c(); }));
  started.Wait();
  Task stopper;
  ASSERT_TRUE(stopper.Start([&] {
    EXPECT_FALSE(h.Stop());  // too late to prevent it
    stopReturned.Notify();
  }));
  // Give a wrong Stop the chance to return early; a right one blocks until
  // the release below, so this wait always runs out.
  auto [waitCtx, waitCancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  EXPECT_TRUE(stopReturned.Wait(waitCtx));
  waitCancel();
  release.Notify();
  stopper.Join();
  canceller.Join();
  EXPECT_FALSE(stopReturnedEarly.load());
}

TEST(ContextTest, CallbackMayStopItselfAndOthers) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  AfterFuncHandle self, other;
  int ran = 0, otherRan = 0;
  // Callbacks run in registration order: the first stops itself (must not
  // wait for itself) and the second, which then never runs.
  self = ctx.AfterFunc([&] {
    ++ran;
    EXPECT_FALSE(self.Stop());
    EXPECT_TRUE(other.Stop());
  });
  other = ctx.AfterFunc([&] { ++otherRan; });
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(otherRan, 0);
  // Children end with their parent even when the child is cancelled from
  // inside the parent's callbacks.
  auto [parent, pcancel] = WithCancel(Context::Background());
  auto [child, ccancel] = WithCancel(parent);
  parent.AfterFunc([c = ccancel] { c(); });
  pcancel();
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50), clock);
  ASSERT_TRUE(ctx.Deadline().has_value());
  clock.Advance(std::chrono::milliseconds(49));
  EXPECT_FALSE(ctx.Err());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ctx.Err(), ErrContextDeadline);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  // A child keeps the earlier deadline of its parent.
  auto [child, cc] = WithTimeout(ctx, std::chrono::hours(1), clock);
  EXPECT_EQ(child.Err(), ErrContextDeadline);
  cc();
  cancel();
  // Cancelling before the deadline stops the timer.
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), std::chrono::seconds(1), clock);
  cancel2();
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(ctx2.Err(), ErrCanceled);
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(ClockTest, FakeTimersFireInOrderAndStop) {
  FakeClock clock;
  std::string order;
  clock.AfterFunc(std::chrono::milliseconds(20), [&] { order += "b"; });
  clock.AfterFunc(std::chrono::milliseconds(10), [&] { order += "a"; });
  auto t = clock.AfterFunc(std::chrono::milliseconds(15), [&] { order += "x"; });
  EXPECT_TRUE(t->Stop());
  clock.Advance(std::chrono::milliseconds(30));
  EXPECT_EQ(order, "ab");
  EXPECT_FALSE(t->Stop());
}

TEST(ClockTest, SystemTimerFiresAndStopPreventsRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto t = SystemClock().AfterFunc(std::chrono::milliseconds(1), [&] {
    std::lock_guard<std::mutex> lk(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return fired; });
  EXPECT_FALSE(t->Stop());
  std::atomic<bool> never{false};
  auto t2 = SystemClock().AfterFunc(std::chrono::hours(1), [&] { never = true; });
  EXPECT_TRUE(t2->Stop());
}

// A reader over a string that returns at most `chunk` bytes per call.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string s, size_t chunk) : s_(std::move(s)), chunk_(chunk) {}
  IoResult Read(Bytes buf) override {
    if (pos_ == s_.size()) return {0, ErrEOF};
    size_t n = std::min({buf.size(), chunk_, s_.size() - pos_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string s_;
  size_t chunk_;
  size_t pos_ = 0;
};

class StringWriter final : public Writer {
 public:
  IoResult Write(ConstBytes d) override {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), Error()};
  }
  std::string out;
};

TEST(IoTest, CopyAndReadFull) {
  std::string data(100000, 'z');
  data[99999] = 'e';
  ChunkReader r(data, 777);
  StringWriter w;
  CopyResult res = Copy(w, r);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 100000);
  EXPECT_EQ(w.out, data);

  ChunkReader r2("abcdef", 4);
  uint8_t buf[5];
  EXPECT_FALSE(ReadFull(r2, buf));
  EXPECT_EQ(ReadFull(r2, buf), ErrUnexpectedEOF);
  EXPECT_EQ(ReadFull(r2, buf), ErrEOF);
}

}  // namespace
}  // namespace base
