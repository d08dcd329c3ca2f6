#include "sdk/base/context.h"

#include "sdk/base/internal/park.h"

#include <pthread.h>

#include <algorithm>
#include <vector>
#include <map>
#include <mutex>

namespace base {
namespace internal {

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex mu;
  // Waiting for the end (Wait, WaitUntil) or for a running callback (Stop):
  // parked, so that a fiber gives its loop back meanwhile.
  std::vector<Parker> waiters;
  Error err;
  Error cause;
  std::optional<TimePoint> deadline;
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback End is running right now (0: none) and the thread running
  // it, so that Stop can wait for it, except from inside it.
  uint64_t running = 0;
  Parker runner;
  // Our registration on the parent and our deadline timer, released when we end.
  AfterFuncHandle parentReg;
  std::shared_ptr<Timer> timer;

  void WakeLocked() {
    for (const Parker& p : waiters) p.Unpark();
    waiters.clear();
  }

  // Parks once (until a wake or `t`; zero: no limit), with mu held by `lk`.
  void ParkLocked(std::unique_lock<std::mutex>& lk, TimePoint t = TimePoint{}) {
    Parker me = Self();
    waiters.push_back(me);
    lk.unlock();
    if (t == TimePoint{}) {
      Park();
    } else {
      ParkUntil(t);
    }
    lk.lock();
    auto it = std::find(waiters.begin(), waiters.end(), me);
    if (it != waiters.end()) waiters.erase(it);
  }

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
      reg = std::move(parentReg);
      t = std::move(timer);
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      WakeLocked();
    }
    reg.Stop();
    if (t) t->Stop();
    // One callback at a time, taken from the map as it starts: a Stop that
    // comes before then removes it, a Stop that comes while it runs waits.
    std::unique_lock<std::mutex> lk(mu);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      running = it->first;
      runner = Self();
      callbacks.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;  // what it captured goes before anyone is told it is done
      lk.lock();
      running = 0;
      WakeLocked();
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
  if (s->running == id_ && !(s->runner == internal::Self())) {
    while (s->running == id_) s->ParkLocked(lk);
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
    for (;;) internal::Park();
  }
  std::unique_lock<std::mutex> lk(s_->mu);
  while (!s_->err) s_->ParkLocked(lk);
}

bool Context::WaitUntil(TimePoint t) const {
  if (!s_) {
    while (std::chrono::steady_clock::now() < t) internal::ParkUntil(t);
    return false;
  }
  std::unique_lock<std::mutex> lk(s_->mu);
  while (!s_->err && std::chrono::steady_clock::now() < t) s_->ParkLocked(lk, t);
  return static_cast<bool>(s_->err);
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  if (!s_) return AfterFuncHandle();
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->nextID++;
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
  std::weak_ptr<CtxState> weakParent = internal::StateOf(parent);
  AfterFuncHandle reg = parent.AfterFunc([weak, weakParent] {
    auto st = weak.lock();
    auto ps = weakParent.lock();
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
  if (!s->err) s->parentReg = std::move(reg);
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
