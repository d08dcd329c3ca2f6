// A serial queue of timed work and repeating timers, drained by one thread.
// It stands in for the main dispatch queue and main run loop, and serves as
// the Linux platform's own queue for delayed completions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform.h"

namespace halvik::platform::linux_impl {

class RepeatingTimer final : public Timer {
 public:
  RepeatingTimer(double intervalSeconds, std::function<void()> tick)
      : intervalSeconds_(intervalSeconds), tick_(std::move(tick)) {}
  double interval() const override { return intervalSeconds_; }
  void fire() { tick_(); }

 private:
  const double intervalSeconds_;
  const std::function<void()> tick_;
};

class EventQueue final : public DispatchQueue {
 public:
  // Every delay and interval is multiplied by `timeScale`, so tests can
  // run long waits quickly; 1.0 is real time.
  explicit EventQueue(double timeScale) : timeScale_(timeScale) {}

  void async(std::function<void()> work) override;
  void asyncAfter(double delaySeconds, std::function<void()> work) override;
  // Keeps `timer` for good and fires it every interval, first one interval
  // from now. Missed ticks are dropped rather than bunched up.
  void addTimer(std::shared_ptr<RepeatingTimer> timer);

  // Runs queued work on the calling thread, in deadline order, forever.
  [[noreturn]] void runForever();

 private:
  using Clock = std::chrono::steady_clock;
  struct Key {
    Clock::time_point deadline;
    std::uint64_t sequence;
    bool operator<(const Key& other) const {
      return deadline != other.deadline ? deadline < other.deadline : sequence < other.sequence;
    }
  };

  Clock::duration scaled(double seconds) const;
  void enqueue(Clock::time_point deadline, std::function<void()> work);
  void scheduleTick(std::shared_ptr<RepeatingTimer> timer, Clock::time_point deadline);

  const double timeScale_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, std::function<void()>> work_;
  std::uint64_t nextSequence_ = 0;
  std::vector<std::shared_ptr<RepeatingTimer>> timers_;
};

}  // namespace halvik::platform::linux_impl
