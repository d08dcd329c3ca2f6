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

}  // namespace transport
