/*
 * Defines FakeConn, a scriptable StreamConn for tests. With no `inner_`, it serves reads from
 * bytes given by Push (or zeros after Bottomless) and records every write; with `inner_`, it
 * records writes and forwards calls to it while still applying injected errors and limits. Its
 * state sits under `mu_`, and each read-side change goes through changeReadSide. changeReadSide
 * wakes readers blocked on `cv_` and runs a pending NotifyReadable callback once the lock is
 * released. The onRead, onWrite, onClose and onSetDeadline hooks run at the start of their calls,
 * before the lock is taken.
 */
#include "sdk/transport/conntest/fake.h"

#include <algorithm>
#include <cstring>

namespace conntest {

// Closing on destruction wakes any read still blocked on this connection.
FakeConn::~FakeConn() { (void)Close(); }

void FakeConn::Push(base::ConstBytes b, bool end) {
  changeReadSide([&] {
    data_.insert(data_.end(), b.begin(), b.end());
    // The end flag is sticky, and pushing the end also stops a bottomless stream.
    end_ = end_ || end;
    if (end) bottomless_ = 0;
  });
}

void FakeConn::Bottomless(size_t n) {
  // A bottomless stream cannot start once the end is pushed or the read side is closed.
  changeReadSide([&] { bottomless_ = end_ || readClosed_ ? 0 : n; });
}

void FakeConn::AwaitNotifyRequest() {
  base::Lock lk(mu_);
  // Returns once NotifyReadable has stored a request, which it signals on `cv_`.
  cv_.Wait(lk, [&] { return notify_ != nullptr; });
}

void FakeConn::FailReads(base::Error err) {
  changeReadSide([&] { readErr_ = std::move(err); });
}

void FakeConn::FailWrites(base::Error err) {
  base::Lock lk(mu_);
  writeErr_ = std::move(err);
}

void FakeConn::LimitReads(size_t n) {
  base::Lock lk(mu_);
  readLimit_ = n;
}

void FakeConn::ShortWrites(size_t n, base::Error err) {
  base::Lock lk(mu_);
  shortWrite_ = n;
  shortErr_ = std::move(err);
}

std::vector<std::vector<uint8_t>> FakeConn::Writes() {
  base::Lock lk(mu_);
  return writes_;
}

std::string FakeConn::Written() {
  base::Lock lk(mu_);
  std::string out;
  for (const auto& w : writes_) out.append(w.begin(), w.end());
  return out;
}

// True when a Read would return at once instead of waiting.
bool FakeConn::readableLocked() const {
  return !data_.empty() || bottomless_ || end_ || readErr_ || readClosed_ || closed_.load();
}

// Wakes blocked reads; returns a pending readiness request's function when
// a read would no longer wait, for the caller to run once it lets go of the
// lock.
std::function<void()> FakeConn::wakeLocked() {
  cv_.NotifyAll();
  std::function<void()> fn;
  // A stored callback is handed out once, and only when a read would not wait.
  if (notify_ && readableLocked()) {
    fn = std::move(notify_);
    notify_ = nullptr;
  }
  return fn;
}

void FakeConn::changeReadSide(const std::function<void()>& change) {
  std::function<void()> ready;
  {
    base::Lock lk(mu_);
    change();
    ready = wakeLocked();
  }
  // The callback runs without `mu_` held, so it can call back into this connection.
  if (ready) ready();
}

base::IoResult FakeConn::Read(base::Bytes b) {
  if (onRead) onRead();
  ++reads_;
  size_t limit;
  {
    base::Lock lk(mu_);
    limit = readLimit_;
    if (!inner_) {
      for (;;) {
        // Closed wins first, then buffered data is served before EOF or `readErr_` is reported, so
        // pushed bytes are drained before the end.
        if (closed_.load()) return {0, base::ErrClosed};
        if (!data_.empty() || bottomless_) break;
        if (readClosed_ || end_) return {0, base::ErrEOF};
        if (readErr_) return {0, readErr_};
        // A zero TimePoint means no deadline.
        if (readDeadline_ != base::TimePoint{} && std::chrono::steady_clock::now() >= readDeadline_) {
          return {0, base::ErrDeadlineExceeded};
        }
        if (readDeadline_ == base::TimePoint{}) {
          cv_.Wait(lk);
        } else {
          (void)cv_.WaitUntil(lk, readDeadline_);
        }
      }
      // `bottomless_` only caps each read and is never reduced; e.g. bottomless 100, a 64-byte
      // buffer and a limit of 10 give 10 zero bytes.
      size_t n = std::min(b.size(), data_.empty() ? bottomless_ : data_.size());
      if (limit) n = std::min(n, limit);
      if (data_.empty()) {
        std::memset(b.data(), 0, n);
      } else {
        std::memcpy(b.data(), data_.data(), n);
        data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(n));
      }
      return {n, nullptr};
    }
    // With an inner connection only `readErr_` and the read limit apply; buffered data and
    // deadlines here are not used.
    if (readErr_) return {0, readErr_};
  }
  if (limit && b.size() > limit) b = b.first(limit);
  return inner_->Read(b);
}

base::IoResult FakeConn::Write(base::ConstBytes b) {
  if (onWrite) onWrite(b);
  base::Error shortErr;
  {
    base::Lock lk(mu_);
    if (closed_.load()) return {0, base::ErrClosed};
    if (writeErr_) return {0, writeErr_};
    // The write is recorded whole even when the pass-through is cut short.
    writes_.emplace_back(b.begin(), b.end());
    if (shortWrite_ && b.size() > shortWrite_) {
      b = b.first(shortWrite_);
      // E.g. ShortWrites(4) and a 10-byte write: 10 bytes are recorded, 4 are passed on, and the
      // result is 4 with ErrShortWrite or the error given.
      shortErr = shortErr_ ? shortErr_ : base::ErrShortWrite;
    }
  }
  if (!inner_) return {b.size(), shortErr};
  base::IoResult r = inner_->Write(b);
  // An error from the inner connection takes precedence over the injected short-write error.
  return {r.n, r.err ? r.err : shortErr};
}

base::Error FakeConn::Close() {
  // The exchange lets only the first Close run onClose and close `inner_`; later calls return
  // ErrClosed but still wake readers.
  bool was = closed_.exchange(true);
  changeReadSide([] {});
  if (was) return base::ErrClosed;
  if (onClose) onClose();
  return inner_ ? inner_->Close() : nullptr;
}

base::Error FakeConn::CloseRead() {
  changeReadSide([&] {
    readClosed_ = true;
    bottomless_ = 0;
  });
  return inner_ ? inner_->CloseRead() : nullptr;
}

base::Error FakeConn::CloseWrite() {
  // Without an inner connection a half-close is only counted and changes nothing on this side.
  ++closeWrites_;
  return inner_ ? inner_->CloseWrite() : nullptr;
}

transport::AddrPtr FakeConn::RemoteAddr() const {
  if (remoteAddr) return remoteAddr;
  return inner_ ? inner_->RemoteAddr() : nullptr;
}

base::Error FakeConn::SetDeadline(base::TimePoint t) {
  if (onSetDeadline) onSetDeadline();
  // Only the read deadline is kept here; writes on the fake alone never time out.
  changeReadSide([&] { readDeadline_ = t; });
  return inner_ ? inner_->SetDeadline(t) : nullptr;
}

base::Error FakeConn::SetReadDeadline(base::TimePoint t) {
  if (onSetDeadline) onSetDeadline();
  changeReadSide([&] { readDeadline_ = t; });
  return inner_ ? inner_->SetReadDeadline(t) : nullptr;
}

base::Error FakeConn::SetWriteDeadline(base::TimePoint t) {
  if (onSetDeadline) onSetDeadline();
  return inner_ ? inner_->SetWriteDeadline(t) : nullptr;
}

bool FakeConn::NotifyReadable(std::function<void()> fn) {
  if (inner_) return inner_->NotifyReadable(std::move(fn));
  {
    base::Lock lk(mu_);
    // When a read would wait, the request replaces any earlier one and `cv_` is signalled for
    // AwaitNotifyRequest; otherwise the callback runs at once, outside the lock.
    if (!readableLocked()) {
      notify_ = std::move(fn);
      cv_.NotifyAll();
      return true;
    }
  }
  fn();
  return true;
}

}  // namespace conntest
