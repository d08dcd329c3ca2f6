/*
 * Builds an in-memory, unbuffered stream pair. Both PipeEnd objects share one PipeState; its mutex
 * guards every field, and its single condition variable is notified on each change, so every
 * waiting call re-checks its own conditions. A Write publishes a pointer to the caller's bytes in
 * its Flow and blocks until the peer's Reads have copied all of them, or until a close or a
 * deadline ends the wait.
 */
#include "sdk/transport/pipe.h"

#include <cstring>
#include <memory>

#include "sdk/base/task.h"

namespace transport {

namespace {

class PipeAddr final : public Addr {
 public:
  std::string Network() const override { return "pipe"; }
  std::string String() const override { return "pipe"; }
};

// Bytes on their way from one end to the other: the writer's own buffer,
// read in place while the writer waits.
struct Flow {
  // Points into the blocked writer's buffer. Read advances data and shrinks len, and Write resets
  // both before returning, so the pointer never outlives the call.
  const uint8_t* data = nullptr;
  size_t len = 0;
  bool writeClosed = false;  // the writer half-closed: EOF once drained
  bool readClosed = false;   // the reader stopped reading: writes fail
};

struct PipeState {
  base::Mutex mu;
  base::CondVar cv;
  Flow flows[2];  // flows[i]: written by end i, read by end 1-i
  bool closed[2] = {false, false};
  TimePoint readDeadline[2] = {};
  TimePoint writeDeadline[2] = {};
};

// kNoDeadline never counts as passed.
bool passed(TimePoint d) { return d != kNoDeadline && std::chrono::steady_clock::now() >= d; }

// Waits without a bound or until the deadline. Either way the caller loops and re-checks, so a
// deadline change wakes it through NotifyAll and a passed deadline is caught by passed().
void waitFor(PipeState& s, base::Lock& lk, TimePoint d) {
  if (d == kNoDeadline) {
    s.cv.Wait(lk);
  } else {
    s.cv.WaitUntil(lk, d);
  }
}

class PipeEnd final : public StreamConn {
 public:
  PipeEnd(std::shared_ptr<PipeState> s, int side) : s_(std::move(s)), me_(side), peer_(1 - side) {}
  // Closing in the destructor wakes a peer blocked in Read or Write.
  ~PipeEnd() override { (void)Close(); }

  IoResult Read(Bytes buf) override {
    base::Lock lk(s_->mu);
    Flow& in = s_->flows[peer_];
    for (;;) {
      // The own-close and deadline checks come before data, so a closed or expired end returns no
      // pending bytes.
      if (s_->closed[me_]) return {0, base::ErrClosed};
      if (passed(s_->readDeadline[me_])) return {0, base::ErrDeadlineExceeded};
      if (in.len > 0) {
        // An empty buffer returns 0 without error only while data is pending; with none it waits
        // like any other read.
        if (buf.empty()) return {0, nullptr};
        size_t n = std::min(buf.size(), in.len);
        std::memcpy(buf.data(), in.data, n);
        in.data += n;
        in.len -= n;
        // Only a full drain wakes the writer, which waits for len to reach 0.
        if (in.len == 0) s_->cv.NotifyAll();
        return {n, nullptr};
      }
      // EOF comes only after the peer's pending bytes have been read.
      if (in.writeClosed || s_->closed[peer_]) return {0, base::ErrEOF};
      waitFor(*s_, lk, s_->readDeadline[me_]);
    }
  }

  IoResult Write(ConstBytes data) override {
    base::Lock lk(s_->mu);
    Flow& out = s_->flows[me_];
    // Own-side errors are checked before the peer's, then the deadline; none of these moves any
    // bytes.
    if (s_->closed[me_] || out.writeClosed) return {0, base::ErrClosed};
    if (s_->closed[peer_] || out.readClosed) return {0, errClosedPipe()};
    if (passed(s_->writeDeadline[me_])) return {0, base::ErrDeadlineExceeded};
    // An empty write publishes nothing, so Read never sees a zero-length chunk.
    if (data.empty()) return {0, nullptr};
    out.data = data.data();
    out.len = data.size();
    s_->cv.NotifyAll();
    Error err;
    for (;;) {
      if (out.len == 0) break;
      if (s_->closed[me_]) {
        err = base::ErrClosed;
        break;
      }
      if (s_->closed[peer_] || out.readClosed) {
        err = errClosedPipe();
        break;
      }
      if (passed(s_->writeDeadline[me_])) {
        err = base::ErrDeadlineExceeded;
        break;
      }
      waitFor(*s_, lk, s_->writeDeadline[me_]);
    }
    // The count is what the reader took: 3 of 10 bytes taken before a deadline gives {3,
    // ErrDeadlineExceeded}.
    size_t n = data.size() - out.len;
    out.data = nullptr;
    out.len = 0;
    return {n, err};
  }

  Error Close() override {
    std::lock_guard<base::Mutex> lk(s_->mu);
    // A second Close returns ErrClosed.
    if (s_->closed[me_]) return base::ErrClosed;
    s_->closed[me_] = true;
    s_->cv.NotifyAll();
    return nullptr;
  }

  Error CloseRead() override {
    std::lock_guard<base::Mutex> lk(s_->mu);
    if (s_->closed[me_]) return base::ErrClosed;
    // Marks the flow the peer writes into, so the peer's pending and later Writes fail with the
    // closed-pipe error.
    s_->flows[peer_].readClosed = true;
    s_->cv.NotifyAll();
    return nullptr;
  }

  Error CloseWrite() override {
    std::lock_guard<base::Mutex> lk(s_->mu);
    if (s_->closed[me_]) return base::ErrClosed;
    s_->flows[me_].writeClosed = true;
    s_->cv.NotifyAll();
    return nullptr;
  }

  AddrPtr LocalAddr() const override { return addr(); }
  AddrPtr RemoteAddr() const override { return addr(); }

  Error SetDeadline(TimePoint t) override { return set(&t, &t); }
  Error SetReadDeadline(TimePoint t) override { return set(&t, nullptr); }
  Error SetWriteDeadline(TimePoint t) override { return set(nullptr, &t); }

 private:
  static Error errClosedPipe() {
    // Built once and shared by every end.
    static const Error e = base::New("io: read/write on closed pipe");
    return e;
  }
  static AddrPtr addr() {
    static const AddrPtr a = std::make_shared<PipeAddr>();
    return a;
  }
  Error set(const TimePoint* r, const TimePoint* w) {
    std::lock_guard<base::Mutex> lk(s_->mu);
    if (s_->closed[me_]) return base::ErrClosed;
    if (r) s_->readDeadline[me_] = *r;
    if (w) s_->writeDeadline[me_] = *w;
    // Wakes blocked calls so they re-check against the new deadline.
    s_->cv.NotifyAll();
    return nullptr;
  }

  std::shared_ptr<PipeState> s_;
  int me_;
  int peer_;
};

}  // namespace

std::pair<StreamConnPtr, StreamConnPtr> Pipe() {
  auto s = std::make_shared<PipeState>();
  // Both ends share the state, which lives until the last end is destroyed.
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace transport
