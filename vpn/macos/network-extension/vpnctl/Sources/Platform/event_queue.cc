/*
 * Keeps timed work in a map ordered by deadline and then insertion number, and `runForever` sleeps
 * until the first deadline and runs that item with the mutex released. Repeating timers reschedule
 * themselves after each tick.
 */
#include "event_queue.h"

#include <algorithm>

namespace halvik::platform::linux_impl {

EventQueue::Clock::duration EventQueue::scaled(double seconds) const {
  // Delays are multiplied by the time scale, and negative ones count as zero.
  const double scaledSeconds = std::max(0.0, seconds * timeScale_);
  // Clamp far-future delays so the conversion cannot overflow.
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(scaledSeconds, kMaxSeconds)));
}

void EventQueue::enqueue(Clock::time_point deadline, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // The sequence number keeps work with equal deadlines in the order it was added.
    work_.emplace(Key{deadline, nextSequence_++}, std::move(work));
  }
  wake_.notify_one();
}

void EventQueue::async(std::function<void()> work) { enqueue(Clock::now(), std::move(work)); }

void EventQueue::asyncAfter(double delaySeconds, std::function<void()> work) {
  enqueue(Clock::now() + scaled(delaySeconds), std::move(work));
}

void EventQueue::scheduleTick(std::shared_ptr<RepeatingTimer> timer, Clock::time_point deadline) {
  enqueue(deadline, [this, timer, deadline] {
    timer->fire();
    // At least 1 µs, so the catch-up division below never divides by zero and a zero interval
    // cannot spin on one deadline.
    const auto period = std::max<Clock::duration>(scaled(timer->interval()), std::chrono::microseconds(1));
    auto next = deadline + period;
    const auto now = Clock::now();
    // Missed ticks are skipped: with period 1 s, deadline 10 s and now 12.5 s, next is 11, then 11
    // + (1 + 1) = 13 s.
    if (next <= now) next += ((now - next) / period + 1) * period;
    scheduleTick(timer, next);
  });
}

void EventQueue::addTimer(std::shared_ptr<RepeatingTimer> timer) {
  {
    std::lock_guard lock(mutex_);
    timers_.push_back(timer);
  }
  scheduleTick(timer, Clock::now() + scaled(timer->interval()));
}

void EventQueue::runForever() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (work_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = work_.begin();
    if (first->first.deadline > Clock::now()) {
      wake_.wait_until(lock, first->first.deadline);
      continue;
    }
    auto work = std::move(first->second);
    work_.erase(first);
    // Work runs unlocked so that it can enqueue more without deadlocking.
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace halvik::platform::linux_impl
