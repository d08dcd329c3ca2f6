// Time source and one-shot timers. Code with timing rules takes a `Clock&`
// so that tests can drive time with `FakeClock` instead of waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A pending one-shot timer.
class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the timer. Returns true when this call prevented the callback
  // from running, false when it has already run or is running.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Runs `fn` once, `d` from now. Where it runs is the clock's choice (the
  // system clock: see SystemClock; FakeClock: the thread that advances it),
  // so callbacks only signal: they must be short and must not block.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process clock (steady time). A timer set on a loop of the fiber
// runtime lives in that loop's own heap and its callback runs on a new fiber
// of that loop; a timer set by a plain thread (tests, main, GoBlocking
// helpers) goes to one timer thread shared by the process, started on first
// use.
Clock& SystemClock();

// A clock that only moves when told to. Timers fire, in deadline order, on
// the thread that calls Advance.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  // Moves time forward by `d`, running every timer that comes due.
  void Advance(Duration d);
  // Number of timers still waiting.
  size_t Pending();

 private:
  struct Entry;
  class FakeTimer;
  std::mutex mu_;
  TimePoint now_;
  uint64_t seq_ = 0;
  std::multimap<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> timers_;
};

}  // namespace base
