#include "sdk/base/context.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace base {
namespace internal {

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  Error cause;
  std::optional<TimePoint> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback End is running right now (0: none) and the thread running
  // it, so that Stop can wait for it, except from inside it.
  uint64_t running = 0;
  pthread_t runner{};
  std::condition_variable ran;
  // Our registration on the parent and our deadline timer, released when we end.
  AfterFuncHandle parent_reg;
  std::shared_ptr<Timer> timer;

  Error Err() {
    std::lock_guard<std::mutex> lk(mu);
    return err;
  }

  void End(Error e, Error c) {
    AfterFuncHandle reg;
    std::shared_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (err) return;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      reg = std::move(parent_reg);
      t = std::move(timer);
    }
    cv.notify_all();
    reg.Stop();
    if (t) t->Stop();
    // One callback at a time, taken from the map as it starts: a Stop that
    // comes before then removes it, a Stop that comes while it runs waits.
    std::unique_lock<std::mutex> lk(mu);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      running = it->first;
      runner = pthread_self();
      callbacks.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;  // what it captured goes before anyone is told it is done
      lk.lock();
      running = 0;
      ran.notify_all();
    }
  }
};

const std::shared_ptr<CtxState>& StateOf(const Context& c) { return c.s_; }

}  // namespace internal

using internal::CtxState;

bool AfterFuncHandle::Stop() {
  if (!s_) return false;
  std::shared_ptr<CtxState> s = std::move(s_);
  std::unique_lock<std::mutex> lk(s->mu);
  if (s->callbacks.erase(id_) > 0) return true;
  // Running on another thread: wait, so that the caller may free what the
  // callback touches. From inside the callback itself waiting would never end.
  if (s->running == id_ && !pthread_equal(s->runner, pthread_self())) {
    s->ran.wait(lk, [&] { return s->running != id_; });
  }
  return false;
}

Context Context::Background() { return Context(nullptr); }

Error Context::Err() const { return s_ ? s_->Err() : Error(); }

Error Context::Cause() const {
  if (!s_) return Error();
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  if (!s_) {
    // Background never ends; block forever as the caller asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return static_cast<bool>(s_->err); });
}

bool Context::WaitUntil(TimePoint t) const {
  if (!s_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait_until(lk, t, [] { return false; });
    return false;
  }
  std::unique_lock<std::mutex> lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return static_cast<bool>(s_->err); });
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  if (!s_) return AfterFuncHandle();
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return AfterFuncHandle(s_, id);
    }
  }
  fn();
  return AfterFuncHandle();
}

namespace {

std::shared_ptr<CtxState> NewChild(const Context& parent, std::optional<TimePoint> deadline) {
  auto s = std::make_shared<CtxState>();
  auto pd = parent.Deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  std::weak_ptr<CtxState> weak = s;
  // Weak both ways: neither state keeps the other alive through this link.
  std::weak_ptr<CtxState> weak_parent = internal::StateOf(parent);
  AfterFuncHandle reg = parent.AfterFunc([weak, weak_parent] {
    auto st = weak.lock();
    auto ps = weak_parent.lock();
    if (!st || !ps) return;
    Error e, c;
    {
      std::lock_guard<std::mutex> lk(ps->mu);
      e = ps->err;
      c = ps->cause;
    }
    st->End(e, c);
  });
  std::lock_guard<std::mutex> lk(s->mu);
  if (!s->err) s->parent_reg = std::move(reg);
  return s;
}

}  // namespace

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent, std::nullopt);
  CancelCauseFunc cancel = [s](Error cause) { s->End(ErrCanceled, std::move(cause)); };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancel)] { cancel(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline, Clock& clock) {
  auto s = NewChild(parent, deadline);
  Context ctx(s);
  CancelFunc cancel = [s] { s->End(ErrCanceled, Error()); };
  if (ctx.Err()) return {ctx, cancel};
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    s->End(ErrContextDeadline, Error());
    return {ctx, cancel};
  }
  std::weak_ptr<CtxState> weak = s;
  auto t = clock.AfterFunc(left, [weak] {
    if (auto st = weak.lock()) st->End(ErrContextDeadline, Error());
  });
  std::unique_lock<std::mutex> lk(s->mu);
  if (s->err) {
    lk.unlock();
    t->Stop();
  } else {
    s->timer = std::move(t);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

}  // namespace base
