#include "sdk/transport/handshake.h"

#include <memory>
#include <mutex>

namespace transport {

Error RunHandshake(const Context& ctx, StreamConn& conn, const std::function<Error()>& fn) {
  if (Error e = ctx.Err()) return e;
  // Stop() blocks until a running callback has returned, so the callback may
  // touch the connection; `fired` still guards the late case where the
  // callback begins after fn returned but before Stop.
  struct state {
    std::mutex mu;
    bool finished = false;
    bool fired = false;
  };
  auto st = std::make_shared<state>();
  StreamConn* c = &conn;
  base::AfterFuncHandle stop = ctx.AfterFunc([st, c] {
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->finished) return;
    st->fired = true;
    (void)c->SetDeadline(TimePoint(std::chrono::nanoseconds(1)));
  });
  Error err = fn();
  bool fired;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    st->finished = true;
    fired = st->fired;
  }
  stop.Stop();
  (void)conn.SetDeadline(kNoDeadline);
  if (fired) {
    if (Error e = ctx.Err()) return e;
  }
  return err;
}

}  // namespace transport
