/*
 * Starts pthreads with a chosen stack size and hands each one a heap copy of its callable, which
 * the new thread frees. Thread::Start joins any earlier run first; Spawn starts detached threads.
 */
#include "sdk/x/httpproxy/internal/thread.h"

#include <memory>

namespace httpproxy::internal {

namespace {

void* Trampoline(void* arg) {
  // Takes ownership of the copy made in Create and frees it after fn returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

bool Create(pthread_t* t, std::function<void()> fn, size_t stack, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  int rc = pthread_create(t, &attr, Trampoline, arg);
  pthread_attr_destroy(&attr);
  // The thread never started, so Create frees the copy itself.
  if (rc != 0) {
    delete arg;
    return false;
  }
  return true;
}

}  // namespace

bool Thread::Start(std::function<void()> fn, size_t stack) {
  // Joining first means t_ is not overwritten while an earlier thread is still unjoined.
  Join();
  running_ = Create(&t_, std::move(fn), stack, false);
  return running_;
}

void Thread::Join() {
  if (!running_) return;
  pthread_join(t_, nullptr);
  running_ = false;
}

bool Spawn(std::function<void()> fn, size_t stack) {
  pthread_t t;
  return Create(&t, std::move(fn), stack, true);
}

}  // namespace httpproxy::internal
