// Threads with small stacks for per-connection work: the proxy holds one
// thread per client connection and one more per tunnel, thousands at once.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>

namespace httpproxy::internal {

inline constexpr size_t kConnThreadStack = 256 * 1024;

// A joinable task running `fn` on a thread of its own (taken from a small
// set of parked threads when one is free). Joined by Join or on destruction.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Returns false when the system refuses another thread; `fn` then does
  // not run.
  bool Start(std::function<void()> fn, size_t stack = kConnThreadStack);
  void Join();

 private:
  struct Done;
  pthread_t t_{};
  bool own_ = false;             // a dedicated thread, joined with pthread_join
  std::shared_ptr<Done> done_;  // a pooled thread, joined through this signal
};

// Runs `fn` on a thread of its own that nobody joins (a parked one when
// free). Returns false (and does not run `fn`) when no thread could be created.
bool Spawn(std::function<void()> fn, size_t stack = kConnThreadStack);

}  // namespace httpproxy::internal
