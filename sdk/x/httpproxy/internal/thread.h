// Threads with small stacks for per-connection work: the proxy holds one
// thread per client connection and one more per tunnel, thousands at once.
#pragma once

#include <pthread.h>

#include <functional>

namespace httpproxy::internal {

inline constexpr size_t kConnThreadStack = 256 * 1024;

// A joinable thread running `fn`. Joined by Join or on destruction.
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
  pthread_t t_{};
  bool running_ = false;
};

// Runs `fn` on a detached thread. Returns false (and does not run `fn`)
// when no thread could be created.
bool Spawn(std::function<void()> fn, size_t stack = kConnThreadStack);

}  // namespace httpproxy::internal
