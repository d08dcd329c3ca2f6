#include "sdk/base/task.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

namespace {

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
      task();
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
        (*f)();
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

struct Task::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

bool Task::Start(std::function<void()> fn, size_t stack) {
  Join();
  if (stack != kTaskStack) {
    own_ = Create(&t_, std::move(fn), stack);
    return own_;
  }
  auto done = std::make_shared<Done>();
  bool ok = WorkerPool::Get().Run([done, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    std::lock_guard<std::mutex> lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  if (ok) done_ = std::move(done);
  return ok;
}

void Task::Join() {
  if (own_) {
    pthread_join(t_, nullptr);
    own_ = false;
  }
  if (done_) {
    std::unique_lock<std::mutex> lk(done_->mu);
    done_->cv.wait(lk, [&] { return done_->done; });
    lk.unlock();
    done_.reset();
  }
}

bool Go(std::function<void()> fn, size_t stack) {
  if (stack == kTaskStack) return WorkerPool::Get().Run(std::move(fn));
  pthread_t t;
  if (!Create(&t, std::move(fn), stack)) return false;
  pthread_detach(t);
  return true;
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
