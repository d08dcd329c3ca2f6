#include "sdk/transport/handshake.h"

namespace transport {

Error RunHandshake(const Context& ctx, StreamConn& conn, const std::function<Error()>& fn) {
  if (Error e = ctx.Err()) return e;
  ContextInterrupt interrupt(ctx, &conn);
  Error err = fn();
  // Stop first, so the deadline cleared below cannot be undone by a late
  // interrupt. When Stop did not prevent it, it has happened.
  bool fired = !interrupt.Stop();
  (void)conn.SetDeadline(kNoDeadline);
  if (fired) {
    if (Error e = ctx.Err()) return e;
  }
  return err;
}

ContextInterrupt::ContextInterrupt(const Context& ctx, Conn* conn)
    : handle_(ctx.AfterFunc([conn] { (void)conn->SetDeadline(kDeadlinePast); })) {}

}  // namespace transport
