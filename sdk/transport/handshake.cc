#include "sdk/transport/handshake.h"

namespace transport {

Error RunHandshake(const Context& ctx, StreamConn& conn, const std::function<Error()>& fn) {
  if (Error e = ctx.Err()) return e;
  StreamConn* c = &conn;
  // The callback holds no lock of ours: a deadline setter may park (on a
  // connection whose deadlines sit behind a base::Mutex), and a plain lock
  // held meanwhile would block the loop that must run the one it waits for.
  base::AfterFuncHandle stop =
      ctx.AfterFunc([c] { (void)c->SetDeadline(TimePoint(std::chrono::nanoseconds(1))); });
  Error err = fn();
  // Stop first: it waits for a running callback (parking, not blocking), so
  // the deadline cleared below cannot be undone by a late one. When Stop
  // did not prevent the callback, it has run.
  bool fired = !stop.Stop();
  (void)conn.SetDeadline(kNoDeadline);
  if (fired) {
    if (Error e = ctx.Err()) return e;
  }
  return err;
}

}  // namespace transport
