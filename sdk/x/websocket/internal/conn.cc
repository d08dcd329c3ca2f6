#include "sdk/x/websocket/internal/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "sdk/base/format.h"
#include "sdk/base/runtime.h"

namespace websocket {

namespace {

// Large enough for any control frame with its header, so that a control
// frame is taken from the buffer only once it is complete.
constexpr size_t kReadBufferSize = 16 * 1024;
// Data frames leave in masked chunks of at most this size.
constexpr size_t kWriteChunk = 64 * 1024;

const base::Error kErrNotBinary = base::New("read message is not binary");

base::TimePoint Now() { return base::SystemClock().Now(); }

}  // namespace

messageConn::messageConn(transport::StreamConnPtr inner, Role role, uint64_t readLimit, bool datagrams)
    : inner_(std::move(inner)),
      role_(role),
      readLimit_(readLimit),
      datagrams_(datagrams),
      rbuf_(kReadBufferSize) {}

messageConn::~messageConn() {
  if (!closed_.load()) (void)Close();
}

base::Error messageConn::readErr() {
  base::Lock l(errMu_);
  return readErr_;
}

base::Error messageConn::writeErr() {
  base::Lock l(errMu_);
  return writeErr_;
}

void messageConn::setReadErr(const base::Error& e) {
  base::Lock l(errMu_);
  if (!readErr_) readErr_ = e;
}

void messageConn::setWriteErr(const base::Error& e) {
  base::Lock l(errMu_);
  if (!writeErr_) writeErr_ = e;
}

// ---- Reading ----------------------------------------------------------------

base::Error messageConn::fill(size_t n) {
  if (buffered() >= n) return nullptr;
  if (rpos_ + n > rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, buffered());
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (buffered() < n) {
    base::IoResult r = inner_->Read(base::Bytes(rbuf_).subspan(rend_));
    rend_ += r.n;
    if (r.n == 0 && r.err) return r.err;
  }
  return nullptr;
}

base::IoResult messageConn::readPayload(base::Bytes dst) {
  size_t n;
  if (buffered() > 0) {
    n = std::min(buffered(), dst.size());
    std::memcpy(dst.data(), rbuf_.data() + rpos_, n);
    rpos_ += n;
  } else if (dst.size() >= rbuf_.size()) {
    base::IoResult r = inner_->Read(dst);
    if (r.n == 0) return {0, r.err ? r.err : base::ErrUnexpectedEOF};
    n = r.n;
  } else {
    rpos_ = rend_ = 0;
    base::IoResult r = inner_->Read(base::Bytes(rbuf_));
    if (r.n == 0) return {0, r.err ? r.err : base::ErrUnexpectedEOF};
    rend_ = r.n;
    n = std::min(r.n, dst.size());
    std::memcpy(dst.data(), rbuf_.data(), n);
    rpos_ = n;
  }
  if (frameMasked_) MaskBytes(frameMask_, framePos_, dst.first(n));
  framePos_ += n;
  return {n, nullptr};
}

// Reads the next frame: a control frame is handled whole; a data frame's
// header sets up the reads of its payload.
base::Error messageConn::readFrame() {
  if (auto e = fill(2)) return e;
  const size_t hs = FrameHeaderSize(rbuf_[rpos_], rbuf_[rpos_ + 1]);
  if (auto e = fill(hs)) return e;
  auto h = ParseFrameHeader(base::ConstBytes(rbuf_).subspan(rpos_, hs), role_, readLimit_);
  if (!h) return h.error();

  if (h->IsControl()) {
    // Nothing is consumed until the whole frame is here, so a read that times
    // out part way can be retried.
    if (auto e = fill(hs + h->length)) return e;
    uint8_t payload[kMaxControlPayload];
    const size_t n = static_cast<size_t>(h->length);
    std::memcpy(payload, rbuf_.data() + rpos_ + hs, n);
    rpos_ += hs + n;
    if (h->masked) MaskBytes(h->mask, 0, base::Bytes(payload, n));
    switch (h->opcode) {
      case Opcode::kPing:
        queuePong(base::ConstBytes(payload, n));
        break;
      case Opcode::kClose:
        // The peer has finished sending; it is answered when this side
        // half-closes or closes.
        setReadErr(base::ErrEOF);
        break;
      default:
        break;
    }
    return nullptr;
  }

  rpos_ += hs;
  if (h->opcode == Opcode::kContinuation) {
    if (!msgActive_) return NewProtocolError(kCloseProtocolError, "continuation frame without a message");
  } else {
    if (msgActive_) return NewProtocolError(kCloseProtocolError, "new message before the previous one ended");
    msgActive_ = true;
    msgBinary_ = h->opcode == Opcode::kBinary;
    msgSize_ = 0;
  }
  if (h->length > readLimit_ - msgSize_) {
    return NewProtocolError(kCloseMessageTooBig, base::Format("message exceeds the limit of %d bytes", readLimit_));
  }
  msgSize_ += h->length;
  frameLeft_ = h->length;
  frameFin_ = h->fin;
  frameMasked_ = h->masked;
  frameMask_ = h->mask;
  framePos_ = 0;
  return nullptr;
}

base::Error messageConn::fail(base::Error err) {
  const ProtocolError* pe = base::As<ProtocolError>(err);
  {
    base::Lock l(errMu_);
    if (failed_) return readErr_ ? readErr_ : err;
    failed_ = true;
    if (!readErr_) readErr_ = err;
    if (!writeErr_) writeErr_ = err;
  }
  sendClose(pe ? pe->Code() : kCloseProtocolError, true);
  (void)inner_->Close();
  return err;
}

// What a failed read of the inner connection means for the caller.
base::Error messageConn::readFailure(base::Error err) {
  if (auto e = readErr()) return e;  // CloseRead, or a close frame: not the timeout it forced
  if (base::As<ProtocolError>(err)) return fail(err);
  if (base::Is(err, base::ErrEOF)) {
    // The stream ended without a close frame: it may have been cut short.
    setReadErr(base::ErrUnexpectedEOF);
    return base::ErrUnexpectedEOF;
  }
  return err;
}

// Passes over payload of the current frame of a message nobody reads (a
// text message, already reported, or a datagram cut short): what is
// buffered, else what one read of the inner connection brings.
base::IoResult messageConn::skipPayload() {
  if (buffered() == 0) {
    if (auto e = fill(1)) return {0, e};
  }
  const size_t k = static_cast<size_t>(std::min<uint64_t>(buffered(), frameLeft_));
  rpos_ += k;
  frameLeft_ -= k;
  if (frameLeft_ == 0 && frameFin_) msgActive_ = false;
  return {k, nullptr};
}

base::IoResult messageConn::Read(base::Bytes buf) {
  if (buf.empty()) return {0, nullptr};
  base::Lock l(readMu_);
  return datagrams_ ? readDatagram(buf) : readStream(buf);
}

base::IoResult messageConn::readDatagram(base::Bytes buf) {
  // The rest of a message cut short by an error is marked as text, whose
  // bytes the next read skips.
  size_t got = 0;
  bool started = msgActive_ && msgBinary_;  // a binary message is being read into buf
  auto drop = [&](base::Error err) -> base::IoResult {
    if (started && msgActive_) msgBinary_ = false;
    return {0, readFailure(err)};
  };
  base::Budget budget;
  for (;;) {
    if (auto e = readErr()) return drop(e);
    if (msgActive_ && frameLeft_ > 0) {
      if (!msgBinary_) {
        base::IoResult r = skipPayload();
        if (r.err) return {0, readFailure(r.err)};
        budget.Spend(r.n);
        continue;
      }
      base::IoResult r = readPayload(buf.subspan(got).first(static_cast<size_t>(std::min<uint64_t>(buf.size() - got, frameLeft_))));
      if (r.n == 0) return drop(r.err);
      got += r.n;
      frameLeft_ -= r.n;
      if (frameLeft_ == 0 && frameFin_) {
        msgActive_ = false;
        return {got, nullptr};
      }
      if (got == buf.size()) return {got, nullptr};  // the rest comes with the next reads
      budget.Spend(r.n);
      continue;
    }
    if (msgActive_ && frameFin_) {
      msgActive_ = false;  // an empty final frame
      if (started) return {got, nullptr};
      continue;
    }
    const bool wasActive = msgActive_;
    if (auto e = readFrame()) return drop(e);
    budget.Spend(0);
    if (!wasActive && msgActive_) {
      if (!msgBinary_) {
        if (frameLeft_ == 0 && frameFin_) msgActive_ = false;
        return {0, kErrNotBinary};
      }
      started = true;
    }
  }
}

base::IoResult messageConn::readStream(base::Bytes buf) {
  auto failure = [this](base::Error err) { return readFailure(std::move(err)); };
  // A peer that sends nothing but control frames or text keeps this loop
  // going: it shares its loop all the same.
  base::Budget budget;
  for (;;) {
    if (auto e = readErr()) return {0, e};
    if (msgActive_ && frameLeft_ > 0) {
      if (!msgBinary_) {
        base::IoResult r = skipPayload();
        if (r.err) return {0, failure(r.err)};
        budget.Spend(r.n);
        continue;
      }
      base::IoResult r = readPayload(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), frameLeft_))));
      if (r.n == 0) return {0, failure(r.err)};
      frameLeft_ -= r.n;
      if (frameLeft_ == 0 && frameFin_) msgActive_ = false;
      return {r.n, readErr()};
    }
    if (msgActive_ && frameFin_) {
      msgActive_ = false;  // an empty final frame
      continue;
    }
    const bool wasActive = msgActive_;
    if (auto e = readFrame()) return {0, failure(e)};
    budget.Spend(0);
    if (!wasActive && msgActive_ && !msgBinary_) {
      if (frameLeft_ == 0 && frameFin_) msgActive_ = false;
      return {0, kErrNotBinary};
    }
  }
}

// ---- Writing ----------------------------------------------------------------

base::Result<MaskKey> messageConn::nextMask() {
  if (maskPos_ + 4 > sizeof masks_) {
    if (RAND_bytes(masks_, sizeof masks_) != 1) return base::Fail(base::New("websocket: no random bytes for a masking key"));
    maskPos_ = 0;
  }
  MaskKey k;
  std::memcpy(k.data(), masks_ + maskPos_, 4);
  maskPos_ += 4;
  return k;
}

base::Error messageConn::writeFrame(Opcode op, base::ConstBytes payload) {
  FrameHeader h;
  h.fin = true;
  h.opcode = op;
  h.length = payload.size();
  h.masked = role_ == Role::kClient;
  if (h.masked) {
    auto k = nextMask();
    if (!k) return k.error();
    h.mask = *k;
  }
  uint8_t hdr[kMaxFrameHeader];
  const size_t hn = EncodeFrameHeader(h, hdr);
  size_t sent = 0;  // bytes of this frame on the wire
  auto write = [&](base::ConstBytes b) -> base::Error {
    base::IoResult r = inner_->Write(b);
    sent += r.n;
    if (r.err) {
      if (sent > 0) wireBroken_ = true;
      return r.err;
    }
    return nullptr;
  };
  if (!h.masked) {
    if (auto* vw = dynamic_cast<base::VectorWriter*>(inner_.get())) {
      const base::ConstBytes parts[2] = {base::ConstBytes(hdr, hn), payload};
      base::IoResult r = vw->WriteV(parts);
      if (r.err && r.n > 0) wireBroken_ = true;
      return r.err;
    }
    if (auto e = write(base::ConstBytes(hdr, hn))) return e;
    return payload.empty() ? nullptr : write(payload);
  }
  const size_t need = std::min(kWriteChunk, hn + payload.size());
  if (wbuf_.size() < need) wbuf_.resize(need);
  std::memcpy(wbuf_.data(), hdr, hn);
  size_t fill = hn, pos = 0;
  do {
    const size_t k = std::min(wbuf_.size() - fill, payload.size() - pos);
    MaskCopy(h.mask, pos, payload.subspan(pos, k), base::Bytes(wbuf_).subspan(fill, k));
    pos += k;
    if (auto e = write(base::ConstBytes(wbuf_).first(fill + k))) return e;
    fill = 0;
  } while (pos < payload.size());
  return nullptr;
}

void messageConn::queuePong(base::ConstBytes payload) {
  {
    base::Lock c(ctlMu_);
    pong_.assign(payload.begin(), payload.end());
    pongPending_.store(true);
  }
  flushControl();
}

// Sends a pending pong unless a frame is on its way out: whoever holds the
// wire runs this after its frame, so no pong is left behind and the reader
// never waits for a writer that the peer is not reading from.
void messageConn::flushControl() {
  while (pongPending_.load()) {
    base::Lock l(wireMu_, std::try_to_lock);
    if (!l.owns_lock()) return;
    std::vector<uint8_t> payload;
    {
      base::Lock c(ctlMu_);
      if (!pongPending_.load()) continue;
      payload.swap(pong_);
      pongPending_.store(false);
    }
    if (!closeSent_ && !wireBroken_) (void)writeFrame(Opcode::kPong, payload);
  }
}

void messageConn::sendClose(uint16_t code, bool wait) {
  // Bounds both the close frame and a data frame still on its way out.
  (void)inner_->SetWriteDeadline(Now() + kCloseFrameTimeout);
  base::Lock l(wireMu_, std::defer_lock);
  if (wait) {
    l.lock();
  } else if (!l.try_lock()) {
    return;
  }
  if (closeSent_ || wireBroken_) return;
  closeSent_ = true;
  const std::string payload = ClosePayload(code, "");
  (void)writeFrame(Opcode::kClose, base::ConstBytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

base::IoResult messageConn::Write(base::ConstBytes data) {
  base::Lock w(writeMu_);
  if (auto e = writeErr()) return {0, e};
  base::Error err;
  {
    base::Lock l(wireMu_);
    err = (closeSent_ || wireBroken_) ? base::ErrClosed : writeFrame(Opcode::kBinary, data);
  }
  flushControl();
  if (err) {
    if (auto e = writeErr()) return {0, e};
    return {0, err};
  }
  return {data.size(), nullptr};
}

// ---- Closing and deadlines --------------------------------------------------

base::Error messageConn::CloseRead() {
  setReadErr(base::ErrClosed);
  (void)inner_->SetReadDeadline(Now());
  return nullptr;
}

base::Error messageConn::CloseWrite() {
  // First, so that a write that the close cuts short reports the close.
  setWriteErr(base::ErrClosed);
  sendClose(kCloseNormal, true);
  (void)inner_->SetWriteDeadline(Now());
  return nullptr;
}

base::Error messageConn::Close() {
  if (closed_.exchange(true)) return base::ErrClosed;
  (void)CloseRead();
  // A writer stuck behind a peer that does not read holds the wire: the
  // connection goes away anyway, so do not wait for it.
  setWriteErr(base::ErrClosed);
  sendClose(kCloseNormal, false);
  (void)inner_->SetWriteDeadline(Now());
  base::Error err = inner_->Close();
  base::Lock l(errMu_);
  return failed_ ? nullptr : err;
}

base::Error messageConn::SetDeadline(base::TimePoint t) {
  (void)SetWriteDeadline(t);
  return SetReadDeadline(t);
}

base::Error messageConn::SetReadDeadline(base::TimePoint t) { return inner_->SetReadDeadline(t); }

base::Error messageConn::SetWriteDeadline(base::TimePoint t) {
  (void)inner_->SetWriteDeadline(t);
  return nullptr;
}

}  // namespace websocket
