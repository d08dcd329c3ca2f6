// The abstractions every transport implements and consumes.
//
// A transport opens streams (reliable, ordered, two-way byte streams with
// half-close) or datagram exchanges to a destination given as `host:port`
// text. Transports stack: a dialer takes another dialer as its base and
// returns a dialer of the same kind.
//
// Dialers, listeners and endpoints are immutable after construction and safe
// for concurrent use; hold them by shared pointer. Every connection they
// return is owned by the caller, who must close it (destroying it closes it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/clock.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/io.h"

namespace transport {

using base::Bytes;
using base::ConstBytes;
using base::Context;
using base::Error;
using base::IoResult;
using base::Result;
using base::TimePoint;

// The zero time point: "no deadline" for the deadline setters.
inline constexpr TimePoint kNoDeadline{};
// A deadline long past (the zero time point would mean "none"). Setting it
// ends every blocked and later call on a connection without doing I/O, which
// makes it the way to interrupt a connection from a callback.
inline constexpr TimePoint kDeadlinePast{std::chrono::nanoseconds(1)};

// A network address: network name ("tcp", "udp") and `host:port` text
// (IPv6 literals in brackets).
class Addr {
 public:
  virtual ~Addr() = default;
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;
};
using AddrPtr = std::shared_ptr<const Addr>;

// What stream and datagram connections have in common. As a datagram
// connection (connected to one peer) a Conn carries one datagram per Read or
// Write; a datagram longer than the read buffer is cut to its size. One reader and one
// writer may run at once; Close and the deadline setters may be called from
// any thread and interrupt blocked calls. A deadline is an absolute time
// after which blocked and new calls fail with base::ErrDeadlineExceeded;
// kNoDeadline removes it.
class Conn : public base::Reader, public base::Writer {
 public:
  // Closes both directions and releases the connection; later calls fail
  // with base::ErrClosed.
  virtual Error Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual AddrPtr RemoteAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

// A stream connection. Read returns base::ErrEOF at the end of the peer's
// stream.
class StreamConn : public Conn {
 public:
  // Stops reading: further data from the peer is not delivered.
  virtual Error CloseRead() = 0;
  // Half-close: the peer sees end-of-stream after everything written so far;
  // reading continues.
  virtual Error CloseWrite() = 0;

  // Readiness for copy loops that give up their task while a stream is
  // idle. Arranges for `fn` to run once, when a Read would not wait: data or
  // an end of stream has arrived, an error is pending, or Close or a
  // deadline change happened. A layer that holds bytes already read reports
  // them first. `fn` runs on the runtime (or inline in this call when the
  // stream is ready already) and must not block: it starts the task that
  // reads. Returns false, keeping nothing, when this stream cannot tell;
  // the caller then reads as usual. At most one may be pending.
  virtual bool NotifyReadable(std::function<void()> fn) {
    (void)fn;
    return false;
  }

  // Closes as Close does, except that a kernel socket underneath is reset
  // rather than ended (unsent bytes are dropped), so that its peer never
  // takes a stream that broke part way for a complete one. Layers pass it
  // down to the socket and close themselves as Close would.
  virtual Error Abort() { return Close(); }

  // The kernel socket that carries this stream's bytes exactly as they are
  // read and written here, with nothing held, added or changed by a layer
  // above it: for socket options and for copies the kernel can make. -1
  // when there is none. Valid while the connection is open; a layer that
  // changes bytes never passes it on.
  virtual int SocketFd() { return -1; }
};

// An unconnected datagram socket: reads and writes carry addresses.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  struct ReadFromResult {
    size_t n = 0;
    AddrPtr addr;
    Error err;
  };
  virtual ReadFromResult ReadFrom(Bytes buf) = 0;
  virtual IoResult WriteTo(ConstBytes data, const Addr& addr) = 0;
  virtual Error Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

using StreamConnPtr = std::unique_ptr<StreamConn>;
using ConnPtr = std::unique_ptr<Conn>;
using PacketConnPtr = std::unique_ptr<PacketConn>;

class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  // A stream connected to `addr` (`host:port`), or an error.
  virtual Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view addr) = 0;
};

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // A datagram connection to `addr`, or an error.
  virtual Result<ConnPtr> DialPacket(const Context& ctx, std::string_view addr) = 0;
};

class PacketListener {
 public:
  virtual ~PacketListener() = default;
  // A new datagram socket, or an error.
  virtual Result<PacketConnPtr> ListenPacket(const Context& ctx) = 0;
};

class StreamEndpoint {
 public:
  virtual ~StreamEndpoint() = default;
  virtual Result<StreamConnPtr> ConnectStream(const Context& ctx) = 0;
};

class PacketEndpoint {
 public:
  virtual ~PacketEndpoint() = default;
  virtual Result<ConnPtr> ConnectPacket(const Context& ctx) = 0;
};

using StreamDialerPtr = std::shared_ptr<StreamDialer>;
using PacketDialerPtr = std::shared_ptr<PacketDialer>;
using PacketListenerPtr = std::shared_ptr<PacketListener>;
using StreamEndpointPtr = std::shared_ptr<StreamEndpoint>;
using PacketEndpointPtr = std::shared_ptr<PacketEndpoint>;

// A StreamDialer made of a function.
class FuncStreamDialer final : public StreamDialer {
 public:
  using Fn = std::function<Result<StreamConnPtr>(const Context&, std::string_view)>;
  explicit FuncStreamDialer(Fn fn) : fn_(std::move(fn)) {}
  Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view addr) override { return fn_(ctx, addr); }

 private:
  Fn fn_;
};

// A PacketDialer made of a function.
class FuncPacketDialer final : public PacketDialer {
 public:
  using Fn = std::function<Result<ConnPtr>(const Context&, std::string_view)>;
  explicit FuncPacketDialer(Fn fn) : fn_(std::move(fn)) {}
  Result<ConnPtr> DialPacket(const Context& ctx, std::string_view addr) override { return fn_(ctx, addr); }

 private:
  Fn fn_;
};

// A StreamEndpoint that dials a fixed address with a dialer.
class StreamDialerEndpoint final : public StreamEndpoint {
 public:
  StreamDialerEndpoint(StreamDialerPtr dialer, std::string address)
      : Dialer(std::move(dialer)), Address(std::move(address)) {}
  Result<StreamConnPtr> ConnectStream(const Context& ctx) override { return Dialer->DialStream(ctx, Address); }

  const StreamDialerPtr Dialer;
  const std::string Address;
};

// A PacketEndpoint that dials a fixed address with a dialer.
class PacketDialerEndpoint final : public PacketEndpoint {
 public:
  PacketDialerEndpoint(PacketDialerPtr dialer, std::string address)
      : Dialer(std::move(dialer)), Address(std::move(address)) {}
  Result<ConnPtr> ConnectPacket(const Context& ctx) override { return Dialer->DialPacket(ctx, Address); }

  const PacketDialerPtr Dialer;
  const std::string Address;
};

// Replaces the reading and/or writing side of `c`: reads come from `r` and
// writes go to `w` (nullptr: keep c's own side); everything else goes to
// `c`, which the adaptor owns. CloseWrite first flushes `w` when it is a
// base::Flusher (a writer that holds bytes back), then half-closes `c`.
// Wrapping an adaptor again nests, so a half-close passes every layer's
// writer on its way down. Close does not flush: it must end blocked calls
// at once; half-close first to have held bytes delivered.
StreamConnPtr WrapConn(StreamConnPtr c, std::shared_ptr<base::Reader> r, std::shared_ptr<base::Writer> w);

// The connection under any WrapConn adaptors around `c`, or `c` itself.
StreamConn* BaseConn(StreamConn* c);

}  // namespace transport
