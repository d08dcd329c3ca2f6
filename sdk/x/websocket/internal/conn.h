// The connection that carries a byte stream, or datagrams, as binary
// WebSocket messages over an established WebSocket connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/transport/transport.h"
#include "sdk/x/websocket/internal/frame.h"

namespace websocket {

// Default bound on one incoming message (the sum of its frames).
inline constexpr uint64_t kDefaultReadLimit = 32 << 20;

// How long a close frame may take to leave.
inline constexpr base::Duration kCloseFrameTimeout = std::chrono::seconds(1);

// Every Write is sent as one binary message. Read returns bytes of one
// binary message at a time (a message longer than the buffer takes several
// reads; two messages never meet in one read). A text message fails one
// read with "read message is not binary" and is skipped by the next.
//
// Close frames map to half-close: a close frame from the peer ends reading
// (base::ErrEOF) without answering it; CloseWrite sends a close frame with
// status 1000 and ends writing. A stream that ends without a close frame is
// base::ErrUnexpectedEOF. Pings are answered between data frames, also
// while a large write is in progress.
//
// A peer that breaks the protocol (see ParseFrameHeader; also a message
// over the read limit and a continuation without a message) fails the
// connection: it is sent a close frame with the matching status code, the
// inner connection is closed, and reads and writes fail with the
// ProtocolError. Nothing is ever allocated at the size a frame claims.
//
// As a datagram connection (`datagrams`), a Read returns a whole binary
// message whenever it fits the buffer, however the message was framed or
// however its bytes arrived, and an empty message is a read of 0 bytes. A
// message longer than the buffer still takes several reads. A message cut
// short by a deadline or an error is dropped whole rather than returned in
// part.
//
// One reader and one writer may run at once; more wait their turn. Close,
// CloseRead, CloseWrite and the deadline setters may be called from any
// thread and interrupt blocked calls.
class messageConn final : public transport::StreamConn {
 public:
  // Bytes that arrived behind the handshake response come first in `inner`
  // (a transport::PrefixConn).
  messageConn(transport::StreamConnPtr inner, Role role, uint64_t readLimit, bool datagrams = false);
  ~messageConn() override;

  base::IoResult Read(base::Bytes buf) override;
  base::IoResult Write(base::ConstBytes data) override;
  base::Error Close() override;
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  transport::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  transport::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(base::TimePoint t) override;
  base::Error SetReadDeadline(base::TimePoint t) override;
  base::Error SetWriteDeadline(base::TimePoint t) override;

 private:
  // Reading (under readMu_).
  base::Error fill(size_t n);
  size_t buffered() const { return rend_ - rpos_; }
  base::IoResult readPayload(base::Bytes dst);
  base::IoResult skipPayload();
  base::Error readFrame();
  base::Error readFailure(base::Error err);
  base::IoResult readStream(base::Bytes buf);
  base::IoResult readDatagram(base::Bytes buf);
  base::Error fail(base::Error err);

  // Writing.
  base::Error writeFrame(Opcode op, base::ConstBytes payload);
  void queuePong(base::ConstBytes payload);
  void flushControl();
  void sendClose(uint16_t code, bool wait);
  base::Result<MaskKey> nextMask();

  base::Error readErr();
  base::Error writeErr();
  void setReadErr(const base::Error& e);
  void setWriteErr(const base::Error& e);

  const transport::StreamConnPtr inner_;
  const Role role_;
  const uint64_t readLimit_;
  const bool datagrams_;

  base::Mutex readMu_;
  base::Mutex writeMu_;
  // Held while a frame is on its way out: data frames of the writer, and
  // control frames of the reader (pongs) and of the closers.
  base::Mutex wireMu_;

  base::Mutex errMu_;
  base::Error readErr_;
  base::Error writeErr_;
  bool failed_ = false;  // under errMu_: failed by a protocol error, inner already closed

  // Read state, under readMu_.
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  bool msgActive_ = false;   // a data message has started and not ended
  bool msgBinary_ = false;   // its type; text messages are skipped
  uint64_t msgSize_ = 0;     // bytes of the message announced so far
  uint64_t frameLeft_ = 0;   // payload bytes of the current data frame not yet read
  bool frameFin_ = false;
  bool frameMasked_ = false;
  MaskKey frameMask_{};
  uint64_t framePos_ = 0;

  // Write state. wbuf_ under wireMu_ (masked copies of data frames).
  std::vector<uint8_t> wbuf_;
  bool wireBroken_ = false;  // under wireMu_: a frame was cut short; nothing more may follow
  bool closeSent_ = false;   // under wireMu_
  base::Mutex ctlMu_;
  std::vector<uint8_t> pong_;  // under ctlMu_
  std::atomic<bool> pongPending_{false};
  uint8_t masks_[256];  // under wireMu_: random bytes for masking keys
  size_t maskPos_ = sizeof masks_;
  std::atomic<bool> closed_{false};
};

}  // namespace websocket
