// The fiber runtime. Each test runs in a process of its own (ctest runs one
// test per process), so starting the runtime here changes nothing elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/clock.h"
#include "sdk/base/context.h"
#include "sdk/base/internal/park.h"
#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/internal/testutil/testutil.h"

namespace base {
namespace {

int ThreadsOfProcess() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override { StartRuntime(2); }
};

TEST_F(Runtime, ManyParkedFibersOnFewThreads) {
  constexpr int kFibers = 5000;
  Mutex mu;
  CondVar cv;
  bool go = false;
  std::atomic<int> waiting{0}, finished{0};
  Event allWaiting, allDone;
  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(Go([&] {
      ASSERT_TRUE(InFiber());
      Lock lk(mu);
      if (++waiting == kFibers) allWaiting.Notify();
      cv.Wait(lk, [&] { return go; });
      lk.unlock();
      if (++finished == kFibers) allDone.Notify();
    }));
  }
  allWaiting.Wait();
  // Every waiter is parked, none holds a thread of its own.
  EXPECT_LE(ThreadsOfProcess(), RuntimeLoops() + 4);
  EXPECT_GE(GetRuntimeStats().fibers, static_cast<size_t>(kFibers));
  {
    Lock lk(mu);
    go = true;
    cv.NotifyAll();
  }
  allDone.Wait();
  EXPECT_EQ(finished.load(), kFibers);
}

// Fibers and plain threads contend for the same locks, and a fiber holding
// one parks (in Sleep) while others wait for it.
TEST_F(Runtime, MutexExcludesAcrossFibersAndThreads) {
  Mutex mu;
  long counter = 0;
  bool inside = false;
  std::atomic<bool> overlap{false};
  auto work = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      Lock lk(mu);
      if (inside) overlap = true;
      inside = true;
      if (i % 97 == 0) (void)Sleep(Context::Background(), std::chrono::microseconds(50));
      ++counter;
      inside = false;
    }
  };
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(std::make_unique<Task>());
    ASSERT_TRUE(tasks.back()->Start([&] { work(2000); }));
  }
  work(2000);  // this thread too
  for (auto& t : tasks) t->Join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 17 * 2000);
}

// The short lock excludes fibers of every loop and plain threads alike, and
// a condition waits under it: the wait lets it go, so the producer (here a
// plain thread, as a readiness callback on a loop thread would be) gets in.
TEST_F(Runtime, ShortMutexExcludesAndWaitsUnderCondVar) {
  ShortMutex mu;
  CondVar cv;
  long counter = 0;
  bool inside = false;
  std::atomic<bool> overlap{false};
  auto work = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      std::lock_guard<ShortMutex> lk(mu);
      if (inside) overlap = true;
      inside = true;
      ++counter;
      inside = false;
    }
  };
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(std::make_unique<Task>());
    ASSERT_TRUE(tasks.back()->Start([&] { work(5000); }));
  }
  Event helperDone;
  ASSERT_TRUE(GoBlocking([&] {  // a plain thread as well
    work(5000);
    helperDone.Notify();
  }));
  work(5000);
  for (auto& t : tasks) t->Join();
  helperDone.Wait();
  EXPECT_EQ(counter, 10 * 5000);
  EXPECT_FALSE(overlap.load());

  int items = 0;
  bool stop = false;
  Event consumed;
  ASSERT_TRUE(Go([&] {
    ShortLock lk(mu);
    for (int seen = 0; seen < 100;) {
      cv.Wait(lk, [&] { return items > 0; });
      seen += items;
      items = 0;
    }
    // A timed wait that nobody ends returns false with the lock held.
    EXPECT_FALSE(cv.WaitUntil(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
    EXPECT_TRUE(lk.owns_lock());
    stop = true;
    consumed.Notify();
  }));
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      std::lock_guard<ShortMutex> lk(mu);
      ++items;
      cv.NotifyOne();
    }
  });
  producer.join();
  consumed.Wait();
  std::lock_guard<ShortMutex> lk(mu);
  EXPECT_TRUE(stop);
}

// A lock freed while its first waiter's loop is busy is free for everyone
// else: ownership never waits for another loop's turn.
TEST_F(Runtime, FreedLockDoesNotWaitForABusyLoop) {
  Mutex mu;
  std::promise<void> loopBlocked, unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  Event waiterDone;
  mu.lock();
  ASSERT_TRUE(Go([&] {
    // Runs after this fiber has queued for the lock: holds up the loop
    // thread itself, as a long burst of work would.
    ASSERT_TRUE(GoNear([&] {
      loopBlocked.set_value();
      unblocked.wait();
    }));
    std::lock_guard<Mutex> lk(mu);
    waiterDone.Notify();
  }));
  loopBlocked.get_future().wait();
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
  unblock.set_value();
  waiterDone.Wait();
}

// A readiness callback runs on its loop's thread, outside any fiber. When
// it waits for a lock behind a fiber of that same loop, the unlock must
// reach it as well: the fiber cannot run before the callback returns.
TEST_F(Runtime, MutexWaitInACallbackBehindAFiberOfItsLoop) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  Mutex mu;
  mu.lock();
  std::atomic<bool> callbackWaiting{false};
  Event callbackDone, fiberDone;
  ASSERT_TRUE(Go([&] {
    internal::PollDesc* pd = internal::PollOpen(fds[0]);  // on this fiber's loop
    ASSERT_NE(pd, nullptr);
    std::function<void()> cb = [&] {
      callbackWaiting = true;
      mu.lock();
      mu.unlock();
      callbackDone.Notify();
    };
    (void)internal::PollSetReadable(pd, cb);
    // The loop serves the readiness only once this fiber parks: the fiber
    // queues for the lock first, the callback behind it.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    mu.lock();
    mu.unlock();
    internal::PollClose(pd);
    fiberDone.Notify();
  }));
  while (!callbackWaiting) std::this_thread::yield();
  // Gives the callback time to queue (the test passes either way, but only
  // shows the fault when it has).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mu.unlock();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  ASSERT_FALSE(callbackDone.Wait(ctx)) << "the callback was never handed the free lock";
  ASSERT_FALSE(fiberDone.Wait(ctx));
  cancel();
  close(fds[0]);
  close(fds[1]);
}

TEST_F(Runtime, TimedWaitsAndCancellationInFibers) {
  RunInFiber([] {
    ASSERT_TRUE(InFiber());
    Mutex mu;
    CondVar cv;
    Lock lk(mu);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(cv.WaitUntil(lk, t0 + std::chrono::milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    lk.unlock();

    // A sleep ends when its context does, not when its time is up.
    auto [ctx, cancel] = WithCancel(Context::Background());
    Task canceller;
    ASSERT_TRUE(canceller.Start([&] {
      (void)Sleep(Context::Background(), std::chrono::milliseconds(10));
      cancel();
    }));
    t0 = std::chrono::steady_clock::now();
    Error err = Sleep(ctx, std::chrono::seconds(30));
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    canceller.Join();

    auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(10));
    dctx.Wait();
    EXPECT_TRUE(Is(dctx.Err(), ErrContextDeadline));
    dcancel();
    EXPECT_FALSE(Context::Background().WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  });
}

// Stop waits for a callback that is running: also when the callback is a
// fiber's and parks on a lock held by another fiber of the same loop.
TEST_F(Runtime, AfterFuncStopWaitsForAParkedCallback) {
  RunInFiber([] {
    Mutex mu;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> ran{false};
    Lock held(mu);
    AfterFuncHandle h = ctx.AfterFunc([&] {
      std::lock_guard<Mutex> lk(mu);  // parks until `held` goes
      ran = true;
    });
    Task cancelling;
    ASSERT_TRUE(cancelling.Start([&, c = cancel] { c(); }));
    Task releasing;
    ASSERT_TRUE(releasing.Start([&] {
      (void)Sleep(Context::Background(), std::chrono::milliseconds(20));
      held.unlock();
    }));
    (void)Sleep(Context::Background(), std::chrono::milliseconds(5));
    h.Stop();
    EXPECT_TRUE(ran.load());
    cancelling.Join();
    releasing.Join();
  });
}

TEST_F(Runtime, TasksJoinFromFibersAndThreads) {
  std::atomic<int> n{0};
  RunInFiber([&] {
    Task inner[8];
    for (auto& t : inner) ASSERT_TRUE(t.Start([&] { ++n; }));
    for (auto& t : inner) t.Join();
  });
  Task outer;
  ASSERT_TRUE(outer.Start([&] { n += 10; }));
  outer.Join();
  EXPECT_EQ(n.load(), 18);
  // Finished fibers give their stacks back.
  for (int i = 0; i < 100 && GetRuntimeStats().fibers > 0; ++i) {
    (void)Sleep(Context::Background(), std::chrono::milliseconds(10));
  }
  EXPECT_EQ(GetRuntimeStats().fibers, 0u);
}

// Timers set by a fiber live in its loop: they fire (on a fiber, so the
// callback may take a lock), Stop prevents them, and a context deadline
// ends a fiber's wait.
TEST_F(Runtime, LoopTimersFireAndStop) {
  RunInFiber([] {
    Mutex mu;
    Event fired;
    std::atomic<bool> stoppedRan{false};
    auto t1 = SystemClock().AfterFunc(std::chrono::milliseconds(5), [&] {
      std::lock_guard<Mutex> lk(mu);
      fired.Notify();
    });
    auto t2 = SystemClock().AfterFunc(std::chrono::milliseconds(1), [&] { stoppedRan = true; });
    EXPECT_TRUE(t2->Stop());
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    EXPECT_FALSE(fired.Wait(ctx));
    cancel();
    EXPECT_FALSE(t1->Stop());  // already fired
    EXPECT_FALSE(stoppedRan.load());
    auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(10));
    EXPECT_TRUE(Is(Sleep(dctx, std::chrono::seconds(30)), ErrContextDeadline));
    dcancel();
  });
}

// Stopped timers and timed waits that ended early leave no records behind
// for as long as their limits: the heaps stay near the live count.
TEST_F(Runtime, StoppedTimersAndEarlyWakesLeaveTheHeap) {
  constexpr int kRounds = 3000;
  RunInFiber([] {
    for (int i = 0; i < kRounds; ++i) {
      auto t = SystemClock().AfterFunc(std::chrono::seconds(60), [] {});
      EXPECT_TRUE(t->Stop());
      // A context deadline that its cancel stops.
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(120));
      cancel();
      // A timed wait woken long before its time.
      internal::Parker me = internal::Self();
      ASSERT_TRUE(GoNear([me] { me.Unpark(); }));
      internal::ParkUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    }
  });
  EXPECT_TRUE(testutil::Eventually([] { return GetRuntimeStats().timers < 500; }))
      << GetRuntimeStats().timers << " timer records";
}

// At the fiber ceiling new tasks are refused cleanly, and a loop timer's
// callback waits for a fiber instead of running on the loop thread.
TEST_F(Runtime, AtTheFiberCeiling) {
  constexpr size_t kLimit = 16;
  SetFiberLimit(kLimit);
  EXPECT_EQ(FiberLimit(), kLimit);
  EXPECT_LE(MaxConnsForFibers(), kLimit);
  Event release, filled;
  std::atomic<int> parked{0};
  std::atomic<bool> ran{false}, ranInFiber{false};
  RunInFiber([&] {
    while (Go([&] {
      ++parked;
      release.Wait();
    })) {
    }
    EXPECT_LE(GetRuntimeStats().fibers, kLimit);
    Task t;
    EXPECT_FALSE(t.Start([] {}));
    auto timer = SystemClock().AfterFunc(std::chrono::milliseconds(1), [&] {
      ranInFiber = InFiber();
      ran = true;
    });
    internal::ParkUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
    EXPECT_FALSE(ran.load());
    filled.Notify();
  });
  filled.Wait();
  release.Notify();
  EXPECT_TRUE(testutil::Eventually([&] { return ran.load(); }));
  EXPECT_TRUE(ranInFiber.load());
  SetFiberLimit(0);
  EXPECT_GT(FiberLimit(), kLimit);
}

TEST_F(Runtime, BlockingWorkRunsOnHelperThreads) {
  RunInFiber([] {
    Event done;
    std::atomic<bool> wasFiber{true};
    ASSERT_TRUE(GoBlocking([&] {
      wasFiber = InFiber();
      done.Notify();
    }));
    done.Wait();
    EXPECT_FALSE(wasFiber.load());
  });
}

// While a fiber keeps yielding (bulk work on a budget), readiness that
// comes meanwhile is served before its next turn, not after many of them.
TEST_F(Runtime, ReadinessIsServedBetweenTurnsOfABusyFiber) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  RunInFiber([&] {
    internal::PollDesc* pd = internal::PollOpen(fds[0]);
    ASSERT_NE(pd, nullptr);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      std::atomic<bool> woke{false};
      std::atomic<int> turns{0};
      Event busyDone;
      // The busy fiber runs on this loop, turn after turn, until the wait below ends.
      ASSERT_TRUE(GoNear([&] {
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        while (!woke) {
          ++turns;
          Yield();
        }
        busyDone.Notify();
      }));
      internal::PollWait(pd, internal::kPollRead, TimePoint{}, [] {});
      woke = true;
      int seen = turns.load();
      char c;
      ASSERT_EQ(read(fds[0], &c, 1), 1);
      busyDone.Wait();
      EXPECT_LE(seen, 3);
    }
    internal::PollClose(pd);
  });
  close(fds[0]);
  close(fds[1]);
}

// What a task throws ends the task only: its joiner returns, and the text
// goes to the program's hook.
TEST_F(Runtime, ThrowingTasksAreJoinedAndReported) {
  std::mutex mu;
  std::vector<std::string> reported;
  SetUncaughtHook([&](const std::string& msg) {
    std::lock_guard<std::mutex> lk(mu);
    reported.push_back(msg);
  });
  auto thrower = [] { throw std::runtime_error("boom"); };
  struct Case {
    const char* name;
    std::function<void()> run;  // returns once the throwing task is over
  } cases[] = {
      {"task joined from a fiber", [&] { RunInFiber([&] { Task t; ASSERT_TRUE(t.Start(thrower)); t.Join(); }); }},
      {"task joined from a thread", [&] { Task t; ASSERT_TRUE(t.Start(thrower)); t.Join(); }},
      {"task with its own stack size", [&] { Task t; ASSERT_TRUE(t.Start(thrower, 128 * 1024)); t.Join(); }},
      {"fiber run and waited for", [&] { RunInFiber(thrower); }},
      {"unjoined fiber", [&] { ASSERT_TRUE(Go(thrower)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lk(mu);
      reported.clear();
    }
    Event over;
    std::thread([&] {
      c.run();
      over.Notify();
    }).detach();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    ASSERT_FALSE(over.Wait(ctx)) << "the throwing task was never over";
    cancel();
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard<std::mutex> lk(mu);
      return reported.size() == 1 && reported[0].find("boom") != std::string::npos;
    }));
  }
  SetUncaughtHook(nullptr);
}

// A Budget yields once its bytes are spent and counts afresh after every
// resume; outside a fiber it never yields.
TEST_F(Runtime, BudgetYieldsWhenSpent) {
  Budget outside(10);
  EXPECT_FALSE(outside.Spend(100));
  RunInFiber([] {
    Budget b(1000, std::chrono::hours(1));
    int yields = 0;
    for (int i = 0; i < 100; ++i) yields += b.Spend(100);
    EXPECT_EQ(yields, 10);
    // A park in between starts a new turn.
    Budget p(1000, std::chrono::hours(1));
    EXPECT_FALSE(p.Spend(900));
    (void)Sleep(Context::Background(), std::chrono::milliseconds(1));
    EXPECT_FALSE(p.Spend(900));
    EXPECT_TRUE(p.Spend(100));
    // Small steps end a turn by time.
    Budget t(size_t{1} << 40, std::chrono::milliseconds(2));
    int steps = 0;
    while (!t.Spend(1)) ++steps;
    EXPECT_GT(steps, 0);
  });
}

}  // namespace
}  // namespace base
