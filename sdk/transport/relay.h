// Relaying a pair of streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "sdk/transport/transport.h"

namespace transport {

// What Lend returns: pieces filled, bytes in them, and an error (only with
// no pieces).
struct LendResult {
  size_t parts = 0;
  size_t n = 0;
  Error err;
};

// Optional fast path for a copy that goes step by step (Relay under the
// runtime): a stream that decodes into buffers of its own lends them, so
// that its bytes reach the destination without a copy into the relay's.
class ReadLender {
 public:
  virtual ~ReadLender() = default;
  // Reads as Read does (waiting only when nothing is held) and points
  // `parts` at the bytes now held, at most parts.size() pieces. The views
  // stay valid until the next read call of any kind on the stream. An error
  // met after some pieces is returned by the next call. Meant for a
  // caller that has seen the stream readable: a source may then read more
  // at once, and hold a buffer should it wait after all.
  virtual LendResult Lend(std::span<ConstBytes> parts) = 0;
};

// Optional: a stream that cuts what it is written into records tells the
// write size that fills whole records (several Shadowsocks chunks), so that
// a relay reads its source in that size.
class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  virtual size_t WriteSize() const = 0;
};

struct RelayResult {
  int64_t AToB = 0;  // bytes read from a and written to b
  int64_t BToA = 0;
  // The first error of either direction; nullptr when both ended at an end
  // of stream.
  Error Err;
};

// Copies a to b and b to a until both directions have ended, one task per
// direction (this call runs b-to-a itself). When one side's stream ends the
// other side is half-closed (CloseWrite, which flushes what a buffering
// connection holds) and the opposite direction goes on. An error in either
// direction closes both connections with Abort, which ends the other
// direction too and resets a socket underneath rather than ending it, so
// that a stream cut short never looks complete.
// How a direction copies depends on what runs it. Under the fiber runtime:
// a loop of its own, one buffer (64 KiB, or the destination's
// RecordWriter::WriteSize), a source's ReadLender pieces written in one
// WriteV when the destination is a base::VectorWriter, and no task at all
// while the source is idle (StreamConn::NotifyReadable). A direction that
// moves bulk (a read has filled its buffer) between two ends that expose
// their kernel sockets (StreamConn::SocketFd), in a program that ignores
// SIGPIPE, goes on socket to pipe to socket with splice(2) instead, never
// through the process's memory; the pipe, like the buffer, is held only
// while the source has data. On plain threads: base::Copy,
// whose fast paths (the source's base::WriterTo, else the destination's
// base::ReaderFrom) are used where offered.
RelayResult Relay(StreamConn& a, StreamConn& b);

// As Relay, without waiting: returns at once and calls `done` (on a task)
// once both directions have ended. The relay holds `a` and `b` until then.
// Under the fiber runtime nothing at all runs for the tunnel while both
// directions are idle.
void RelayAsync(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
                std::function<void(const RelayResult&)> done);

}  // namespace transport
