#include "sdk/base/clock.h"

#include <thread>

namespace base {

namespace internal {
// A timer on the calling loop's own heap; nullptr when the caller is not on
// a loop of the fiber runtime (runtime.cc).
std::shared_ptr<Timer> LoopAfterFunc(Duration d, std::function<void()>& fn);
}  // namespace internal

namespace {

struct TimerEntry {
  std::function<void()> fn;
  bool done = false;  // fired or stopped; guarded by the service mutex
};

// One thread for every timer of the process: idle timers cost a heap entry,
// not a thread.
class TimerService {
 public:
  class Handle final : public Timer {
   public:
    Handle(TimerService* s, std::shared_ptr<TimerEntry> e) : s_(s), e_(std::move(e)) {}
    bool Stop() override { return s_->Stop(e_); }

   private:
    TimerService* s_;
    std::shared_ptr<TimerEntry> e_;
  };

  std::shared_ptr<Timer> Add(Duration d, std::function<void()> fn) {
    auto e = std::make_shared<TimerEntry>();
    e->fn = std::move(fn);
    TimePoint when = std::chrono::steady_clock::now() + d;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
      bool first = heap_.empty() || when < heap_.begin()->first.first;
      heap_.emplace(std::make_pair(when, seq_++), e);
      if (first) cv_.notify_one();
    }
    return std::make_shared<Handle>(this, std::move(e));
  }

  bool Stop(const std::shared_ptr<TimerEntry>& e) {
    std::lock_guard<std::mutex> lk(mu_);
    if (e->done) return false;
    e->done = true;
    for (auto it = heap_.begin(); it != heap_.end(); ++it) {
      if (it->second == e) {
        heap_.erase(it);
        break;
      }
    }
    e->fn = nullptr;
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = heap_.begin();
      // A copy: the entry may be stopped and erased while we wait.
      const TimePoint when = it->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::shared_ptr<TimerEntry> e = it->second;
      heap_.erase(it);
      e->done = true;
      std::function<void()> fn = std::move(e->fn);
      lk.unlock();
      if (fn) fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t seq_ = 0;
  // Ordered by deadline then insertion; erase by search is O(n) in the worst
  // case but stops are rare compared with firings.
  std::multimap<std::pair<TimePoint, uint64_t>, std::shared_ptr<TimerEntry>> heap_;
};

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    // A loop keeps its fibers' timers itself: no hand-over to the timer
    // thread and back.
    if (auto t = internal::LoopAfterFunc(d, fn)) return t;
    return service_.Add(d, std::move(fn));
  }

 private:
  TimerService service_;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: timers may still be pending while the process exits.
  static auto* clock = new SystemClockImpl();
  return *clock;
}

struct FakeClock::Entry {
  std::function<void()> fn;
  bool done = false;
};

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* c, std::shared_ptr<Entry> e) : c_(c), e_(std::move(e)) {}
  bool Stop() override {
    std::lock_guard<std::mutex> lk(c_->mu_);
    if (e_->done) return false;
    e_->done = true;
    for (auto it = c_->timers_.begin(); it != c_->timers_.end(); ++it) {
      if (it->second == e_) {
        c_->timers_.erase(it);
        break;
      }
    }
    return true;
  }

 private:
  FakeClock* c_;
  std::shared_ptr<Entry> e_;
};

FakeClock::FakeClock() : now_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  std::lock_guard<std::mutex> lk(mu_);
  timers_.emplace(std::make_pair(now_ + d, seq_++), e);
  return std::make_shared<FakeTimer>(this, e);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  TimePoint target = now_ + d;
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > target) break;
    now_ = it->first.first;
    auto e = it->second;
    timers_.erase(it);
    e->done = true;
    auto fn = std::move(e->fn);
    lk.unlock();
    if (fn) fn();
    lk.lock();
  }
  now_ = target;
}

size_t FakeClock::Pending() {
  std::lock_guard<std::mutex> lk(mu_);
  return timers_.size();
}

}  // namespace base
