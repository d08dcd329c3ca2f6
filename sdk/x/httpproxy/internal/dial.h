// A dial with a time limit, for the connect handler and the forward client.
#pragma once

#include <functional>

#include "sdk/base/clock.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/transport/transport.h"

namespace httpproxy::internal {

struct TimedDial {
  base::Result<transport::StreamConnPtr> conn;
  // The limit ended the dial (and not the caller's context).
  bool timedOut = false;
};

// Runs `dial` under a child of `ctx` that a timer ends after `limit`. The
// child is not ended when the dial succeeds: some connections live under the
// context they were dialed with, and it ends with `ctx` anyway.
inline TimedDial DialWithin(const base::Context& ctx, base::Duration limit,
                            const std::function<base::Result<transport::StreamConnPtr>(const base::Context&)>& dial) {
  auto [dctx, dcancel] = base::WithCancel(ctx);
  std::shared_ptr<base::Timer> timer = base::SystemClock().AfterFunc(limit, dcancel);
  TimedDial out{dial(dctx), false};
  bool fired = !timer->Stop();
  if (fired && !ctx.Err()) {
    out.timedOut = true;
    if (out.conn) (void)(*out.conn)->Close();
    out.conn = base::Fail(base::ErrDeadlineExceeded);
  }
  if (!out.conn) dcancel();
  return out;
}

}  // namespace httpproxy::internal
