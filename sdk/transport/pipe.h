// An in-memory stream pair.
#pragma once

#include <utility>

#include "sdk/transport/transport.h"

namespace transport {

// Two connected in-memory stream ends: what one writes the other reads.
// Synchronous: a Write returns once the peer has read all of it (or fails
// with the count read so far). Each end has read and write deadlines; Close,
// and a deadline change, interrupt blocked calls on that end. CloseWrite
// gives the peer ErrEOF after what was written; Close gives the peer ErrEOF
// on read and ErrClosed on write; CloseRead makes the peer's writes fail.
// Both ends report the address "pipe".
std::pair<StreamConnPtr, StreamConnPtr> Pipe();

}  // namespace transport
