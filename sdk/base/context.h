// Cancellation context: every operation that may block takes one.
//
// A context ends when it is cancelled (optionally with a cause), when its
// deadline passes, or when its parent ends. After that `Err` returns
// `ErrCanceled` ("context canceled") or `ErrContextDeadline` ("context
// deadline exceeded"), and `Cause` the cause given to the cancel function
// (or `Err` when none was given).
//
// Blocking I/O waits on a context through `AfterFunc`: the callback
// interrupts the I/O (a socket deadline set in the past, for example), and
// the operation then reports `Err`. Contexts are cheap handles, safe to copy
// and to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "sdk/base/clock.h"
#include "sdk/base/error.h"

namespace base {

class Context;
namespace internal {
struct CtxState;
const std::shared_ptr<CtxState>& StateOf(const Context& c);
}

// Stops a callback registered with AfterFunc. Dropping it without calling
// Stop keeps the callback registered.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(std::shared_ptr<internal::CtxState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  // Unregisters the callback. Returns true when this call prevented it from
  // running. When it is running on another thread, Stop blocks until it has
  // returned (as std::stop_callback's destructor does), so that once Stop
  // returns the caller may destroy whatever the callback touches. Called
  // from inside the callback itself, Stop returns false at once. Never call
  // Stop while holding a lock that the callback takes.
  bool Stop();

 private:
  std::shared_ptr<internal::CtxState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends and has no deadline.
  static Context Background();

  // nullptr while the context is live.
  Error Err() const;
  // The cancellation cause; nullptr while live.
  Error Cause() const;
  std::optional<TimePoint> Deadline() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `t` (on the steady clock) passes;
  // returns whether it ended.
  bool WaitUntil(TimePoint t) const;

  // Runs `fn` once when the context ends, on the thread that ends it; at
  // once on this thread if it has already ended. `fn` must not block.
  AfterFuncHandle AfterFunc(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint, Clock&);
  friend const std::shared_ptr<internal::CtxState>& internal::StateOf(const Context&);
  explicit Context(std::shared_ptr<internal::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::CtxState> s_;  // null for Background
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

// A child that ends when `cancel` is called or the parent ends. Calling
// cancel releases the child's resources; always call it when done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel; the cancel function records a cause (nullptr: none).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends at `deadline` with ErrContextDeadline. Deadlines are
// measured on `clock`; the child keeps the parent's deadline when earlier.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock = SystemClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = SystemClock());

}  // namespace base
