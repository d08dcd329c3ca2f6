// Running a blocking handshake under a context.
#pragma once

#include <functional>

#include "sdk/transport/transport.h"

namespace transport {

// Runs `fn`, a handshake that reads and writes `conn`, so that ending `ctx`
// interrupts it: the connection's deadline is put in the past, which wakes
// whatever call `fn` is blocked in. When ctx ended during the handshake the
// result is ctx's error (not the interrupted call's time-out); otherwise it
// is fn's. The deadline is cleared afterwards either way, and a context that
// has already ended fails at once without calling `fn`. The caller keeps any
// deadline of its own out of the handshake.
Error RunHandshake(const Context& ctx, StreamConn& conn, const std::function<Error()>& fn);

// Interrupts `conn` when `ctx` ends, until stopped: its deadline is put in
// the past (kDeadlinePast), which wakes any blocked call and fails later
// ones. Stop waits for a callback already running and keeps later ones from
// starting, so after Stop (or the destructor) the connection is never
// touched again and may go; no lock is needed around it, and none may be
// held across the deadline setter, which can park.
class ContextInterrupt {
 public:
  ContextInterrupt() = default;
  ContextInterrupt(const Context& ctx, Conn* conn);
  ~ContextInterrupt() { Stop(); }
  ContextInterrupt(ContextInterrupt&&) = default;
  ContextInterrupt& operator=(ContextInterrupt&& o) {
    if (this != &o) {
      Stop();
      handle_ = std::move(o.handle_);
    }
    return *this;
  }
  // True when this call kept the interrupt from happening.
  bool Stop() { return handle_.Stop(); }

 private:
  base::AfterFuncHandle handle_;
};

}  // namespace transport
