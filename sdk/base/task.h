// Tasks, locks and waits for library code.
//
// Library code starts concurrent work, sleeps, and waits on locks and
// conditions that may span I/O only through these primitives, never through
// std::thread, std::condition_variable or sleeps of its own. What runs under
// them depends on the program: once the fiber runtime is started
// (runtime.h), a task is a fiber on one of its loops and a wait parks the
// fiber; otherwise (tests, programs that never start it) a task is a thread
// from a small pool and a wait blocks that thread. Both kinds share every
// object here.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <mutex>

#include "sdk/base/clock.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"

namespace base {

inline constexpr size_t kTaskStack = 256 * 1024;

// A joinable task running `fn` concurrently (on a parked worker when one is
// free). Joined by Join or on destruction.
class Task {
 public:
  Task() = default;
  ~Task() { Join(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Returns false when the system refuses another task; `fn` then does not
  // run.
  bool Start(std::function<void()> fn, size_t stack = kTaskStack);
  void Join();

 private:
  struct Done;
  pthread_t t_{};
  bool own_ = false;             // a dedicated thread, joined with pthread_join
  std::shared_ptr<Done> done_;  // a pooled worker, joined through this signal
};

// Runs `fn` as a task that nobody joins (under the runtime: a fiber on the
// next loop in turn; see runtime.h). Returns false (and does not run
// `fn`) when no task could be started.
bool Go(std::function<void()> fn, size_t stack = kTaskStack);

// A lock that may be held across blocking I/O: a fiber that waits for it
// gives its loop to others. Works with std::lock_guard and std::unique_lock.
// Unlock wakes the longest waiter, which competes for the lock with newcomers
// (a waiter on a busy loop never holds up a free lock), and, when that is a
// fiber, the longest-waiting thread too: it may be the loop thread the fiber
// needs. A thread that is not a fiber blocks while it waits, so a callback
// run by a loop waits here only for locks held briefly; ShortMutex is the
// cheaper lock for that (this one costs two of its operations each way).
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  struct Waiter;
  std::mutex mu_;  // guards the fields below, never held while waiting
  bool locked_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

using Lock = std::unique_lock<Mutex>;

// A lock for sections of a few instructions: a table lookup, a flag, a
// list splice. Unlike Mutex it is safe everywhere, in a fiber, in a
// callback the runtime runs on a loop thread (readiness, timers), and on
// any plain thread, and it costs one atomic operation each way when free.
// A caller that finds it taken blocks its thread until the holder, which
// is running on another thread, lets go. That is only short because of
// the contract: nothing that waits happens while it is held. No I/O, no
// Mutex taken, no Event (not even notified: that takes a Mutex), no
// CondVar waited on (notifying one is fine), no Sleep, Yield or
// Budget::Spend, no call into code that might do any of these (callbacks,
// virtual calls on connections, destructors of objects that close
// connections). A fiber
// that parked while holding it would stop its whole loop, or every loop,
// the next time another caller asked for it. Works with std::lock_guard
// and std::unique_lock; CondVar waits under it too (a wait releases it).
class ShortMutex {
 public:
  ShortMutex() = default;
  ShortMutex(const ShortMutex&) = delete;
  ShortMutex& operator=(const ShortMutex&) = delete;
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

using ShortLock = std::unique_lock<ShortMutex>;

// A condition to wait on under a Mutex or a ShortMutex.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void Wait(Lock& lk) { (void)WaitUntil(lk, TimePoint{}); }
  void Wait(ShortLock& lk) { (void)WaitUntil(lk, TimePoint{}); }
  template <class L, class Pred>
  void Wait(L& lk, Pred pred) {
    while (!pred()) Wait(lk);
  }
  // Waits until notified or `t` (steady clock) passes; false on time-out.
  bool WaitUntil(Lock& lk, TimePoint t) { return WaitUntil(t, LockRef::Of(lk)); }
  bool WaitUntil(ShortLock& lk, TimePoint t) { return WaitUntil(t, LockRef::Of(lk)); }
  template <class L, class Pred>
  bool WaitUntil(L& lk, TimePoint t, Pred pred) {
    while (!pred()) {
      if (!WaitUntil(lk, t)) return pred();
    }
    return true;
  }
  void NotifyOne();
  void NotifyAll();

 private:
  struct Waiter;
  // The caller's lock, released for the wait and taken again after it.
  struct LockRef {
    void* lk;
    void (*unlock)(void*);
    void (*lock)(void*);
    template <class L>
    static LockRef Of(L& l) {
      return {&l, [](void* p) { static_cast<L*>(p)->unlock(); }, [](void* p) { static_cast<L*>(p)->lock(); }};
    }
  };
  bool WaitUntil(TimePoint t, LockRef lk);
  void Remove(Waiter* w);
  std::mutex mu_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// A one-shot signal: Notify once, any number of waiters.
class Event {
 public:
  void Notify();
  bool Notified();
  void Wait();
  // Waits until notified or `ctx` ends; returns ctx's error in that case.
  Error Wait(const Context& ctx);

 private:
  Mutex mu_;
  CondVar cv_;
  bool done_ = false;
};

// Sleeps for `d`, or until `ctx` ends (then returns its error).
Error Sleep(const Context& ctx, Duration d);

}  // namespace base
