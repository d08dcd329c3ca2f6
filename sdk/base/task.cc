#include "sdk/base/task.h"

#include "sdk/base/internal/park.h"
#include "sdk/base/runtime.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace base {

namespace {

// Runs a task's body; what it throws ends it and goes to the program's hook
// (reported after the handler: reporting may park a fiber).
void RunBody(const std::function<void()>& fn) {
  std::string thrown;
  try {
    fn();
  } catch (...) {
    thrown = CurrentExceptionText();
  }
  if (!thrown.empty()) ReportUncaught("task ended by an exception: " + thrown);
}

// Threads that finished their task wait a while for the next one instead of
// exiting: a new tunnel then costs a wake-up, not a thread creation. Only a
// few are kept, and each leaves after a quiet spell.
class WorkerPool {
 public:
  static WorkerPool& Get() {
    static auto* pool = new WorkerPool();  // never destroyed: workers may outlive main
    return *pool;
  }

  bool Run(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->task = std::move(fn);
        w->cv.notify_one();
        return true;
      }
    }
    auto* w = new Worker();
    w->task = std::move(fn);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kTaskStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, &WorkerPool::Main, w);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete w;
      return false;
    }
    return true;
  }

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;
  };

  static constexpr size_t kMaxIdle = 64;
  static constexpr std::chrono::seconds kIdleTime{30};

  static void* Main(void* arg) {
    std::unique_ptr<Worker> w(static_cast<Worker*>(arg));
    Get().Loop(*w);
    return nullptr;
  }

  void Loop(Worker& w) {
    for (;;) {
      std::function<void()> task = std::move(w.task);
      w.task = nullptr;
      RunBody(task);
      task = nullptr;  // release what the task captured before parking
      std::unique_lock<std::mutex> lk(mu_);
      if (idle_.size() >= kMaxIdle) return;
      idle_.push_back(&w);
      if (!w.cv.wait_for(lk, kIdleTime, [&] { return static_cast<bool>(w.task); })) {
        std::erase(idle_, &w);
        return;
      }
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;
};

bool Create(pthread_t* t, std::function<void()> fn, size_t stack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  auto* arg = new std::function<void()>(std::move(fn));
  int rc = pthread_create(
      t, &attr,
      [](void* a) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(a));
        RunBody(*f);
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return false;
  }
  return true;
}

}  // namespace

namespace internal {

bool StartThread(std::function<void()> fn) { return WorkerPool::Get().Run(std::move(fn)); }
bool SpawnFiber(std::function<void()> fn, size_t stack, bool near);

}  // namespace internal

struct Task::Done {
  Event ev;
};

bool Task::Start(std::function<void()> fn, size_t stack) {
  Join();
  if (!RuntimeRunning() && stack != kTaskStack) {
    own_ = Create(&t_, std::move(fn), stack);
    return own_;
  }
  auto done = std::make_shared<Done>();
  auto body = [done, fn = std::move(fn)]() mutable {
    // Join is signalled however the body ends: a throwing body must not
    // leave its joiner waiting forever.
    RunBody(fn);
    fn = nullptr;
    done->ev.Notify();
  };
  // A task started by a fiber stays on its loop: the two directions of a
  // tunnel, or a connection's pumps, share a core and its caches.
  bool ok = RuntimeRunning() ? internal::SpawnFiber(std::move(body), stack == kTaskStack ? 0 : stack, true)
                             : WorkerPool::Get().Run(std::move(body));
  if (ok) done_ = std::move(done);
  return ok;
}

void Task::Join() {
  if (own_) {
    pthread_join(t_, nullptr);
    own_ = false;
  }
  if (done_) {
    done_->ev.Wait();
    done_.reset();
  }
}

bool Go(std::function<void()> fn, size_t stack) {
  if (RuntimeRunning()) return internal::SpawnFiber(std::move(fn), stack == kTaskStack ? 0 : stack, false);
  if (stack == kTaskStack) return WorkerPool::Get().Run(std::move(fn));
  pthread_t t;
  if (!Create(&t, std::move(fn), stack)) return false;
  pthread_detach(t);
  return true;
}

bool GoNear(std::function<void()> fn) {
  if (RuntimeRunning()) return internal::SpawnFiber(std::move(fn), 0, true);
  return Go(std::move(fn));
}

void RunInFiber(const std::function<void()>& fn) {
  if (!RuntimeRunning() || InFiber()) {
    fn();
    return;
  }
  Event done;
  if (!internal::SpawnFiber(
          [&] {
            RunBody(fn);
            done.Notify();
          },
          0, false)) {
    fn();
    return;
  }
  done.Wait();
}

// ---- Mutex ----

struct Mutex::Waiter {
  internal::Parker p;
  Waiter* next = nullptr;
  bool woken = false;
};

// Waiter records live on the waiting caller's stack: each stays linked only
// until unlock or a notify takes it out, under mu_, before its owner returns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

void Mutex::lock() {
  std::unique_lock<std::mutex> g(mu_);
  if (!locked_) {
    locked_ = true;
    return;
  }
  Waiter w{internal::Self()};
  if (tail_ != nullptr) {
    tail_->next = &w;
  } else {
    head_ = &w;
  }
  tail_ = &w;
  // unlock frees the lock and wakes the first waiter, which then competes
  // for it: a waiter whose loop is busy never keeps a free lock from
  // everyone else. One that loses goes back to the front of the queue.
  for (;;) {
    while (!w.woken) {
      g.unlock();
      internal::Park();
      g.lock();
    }
    if (!locked_) {
      locked_ = true;
      return;
    }
    w.woken = false;
    w.next = head_;
    head_ = &w;
    if (tail_ == nullptr) tail_ = &w;
  }
}

bool Mutex::try_lock() {
  std::lock_guard<std::mutex> g(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::unlock() {
  std::lock_guard<std::mutex> g(mu_);
  locked_ = false;
  Waiter* w = head_;
  if (w == nullptr) return;
  head_ = w->next;
  if (head_ == nullptr) tail_ = nullptr;
  w->next = nullptr;
  w->woken = true;
  // Under mu_: the waiter cannot return (and free its record) before this.
  w->p.Unpark();
  if (!w->p.IsFiber()) return;
  // A fiber runs only when its loop's thread is free, and that thread may
  // itself be waiting further back (a callback the loop runs outside any
  // fiber): the first thread in the queue competes for the lock as well.
  Waiter* prev = nullptr;
  for (Waiter* t = head_; t != nullptr; prev = t, t = t->next) {
    if (t->p.IsFiber()) continue;
    if (prev != nullptr) {
      prev->next = t->next;
    } else {
      head_ = t->next;
    }
    if (tail_ == t) tail_ = prev;
    t->next = nullptr;
    t->woken = true;
    t->p.Unpark();
    return;
  }
}

// ---- CondVar ----

struct CondVar::Waiter {
  internal::Parker p;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool notified = false;
};

void CondVar::Remove(Waiter* w) {
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next != nullptr) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
}

bool CondVar::WaitUntil(TimePoint t, LockRef lk) {
  Waiter w{internal::Self()};
  {
    std::lock_guard<std::mutex> g(mu_);
    w.prev = tail_;
    if (tail_ != nullptr) {
      tail_->next = &w;
    } else {
      head_ = &w;
    }
    tail_ = &w;
  }
  lk.unlock(lk.lk);
  bool notified;
  {
    std::unique_lock<std::mutex> g(mu_);
    while (!w.notified) {
      if (t != TimePoint{} && std::chrono::steady_clock::now() >= t) break;
      g.unlock();
      if (t == TimePoint{}) {
        internal::Park();
      } else {
        internal::ParkUntil(t);
      }
      g.lock();
    }
    notified = w.notified;
    if (!notified) Remove(&w);
  }
  lk.lock(lk.lk);
  return notified;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void CondVar::NotifyOne() {
  std::lock_guard<std::mutex> g(mu_);
  if (Waiter* w = head_) {
    Remove(w);
    w->notified = true;
    w->p.Unpark();
  }
}

void CondVar::NotifyAll() {
  std::lock_guard<std::mutex> g(mu_);
  while (Waiter* w = head_) {
    Remove(w);
    w->notified = true;
    w->p.Unpark();
  }
}

void Event::Notify() {
  std::lock_guard<Mutex> lk(mu_);
  done_ = true;
  cv_.NotifyAll();
}

bool Event::Notified() {
  std::lock_guard<Mutex> lk(mu_);
  return done_;
}

void Event::Wait() {
  Lock lk(mu_);
  cv_.Wait(lk, [&] { return done_; });
}

Error Event::Wait(const Context& ctx) {
  // The callback only signals; it takes the lock so a waiter between its
  // check and its wait cannot miss the wake-up.
  AfterFuncHandle stop = ctx.AfterFunc([this] {
    std::lock_guard<Mutex> lk(mu_);
    cv_.NotifyAll();
  });
  Error err;
  {
    Lock lk(mu_);
    cv_.Wait(lk, [&] { return done_ || ctx.Done(); });
    if (!done_) err = ctx.Err();
  }
  stop.Stop();
  return err;
}

Error Sleep(const Context& ctx, Duration d) {
  if (Error e = ctx.Err()) return e;
  auto [c, cancel] = WithTimeout(ctx, d);
  c.Wait();
  cancel();
  return ctx.Err();
}

}  // namespace base
