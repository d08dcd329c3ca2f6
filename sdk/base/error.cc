#include "sdk/base/error.h"

#include <cstring>

namespace base {

std::vector<Error> ErrorValue::Causes() const { return {}; }
bool ErrorValue::Matches(const Error&) const { return false; }

namespace {

class LeafError final : public ErrorValue {
 public:
  explicit LeafError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorValue {
 public:
  WrapError(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// A flat list: the first kJoinKeepFirst parts, how many came after them,
// and the latest one.
class JoinError final : public ErrorValue {
 public:
  void Append(Error e) {
    if (!e) return;
    if (auto* j = dynamic_cast<const JoinError*>(e.get())) {
      // Already flat: its parts are never joins themselves.
      for (const Error& h : j->head_) Append(h);
      if (j->omitted_ > 0) {
        if (last_) {
          ++omitted_;
          last_ = Error();
        }
        omitted_ += j->omitted_;
      }
      Append(j->last_);
      return;
    }
    if (head_.size() < kJoinKeepFirst && omitted_ == 0 && !last_) {
      head_.push_back(std::move(e));
      return;
    }
    if (last_) ++omitted_;
    last_ = std::move(e);
  }
  bool empty() const { return head_.empty(); }

  std::string Message() const override {
    std::string out;
    auto line = [&](const std::string& s) {
      if (!out.empty()) out += '\n';
      out += s;
    };
    for (const Error& e : head_) line(e.Message());
    if (omitted_ > 0) line("(" + std::to_string(omitted_) + " more errors)");
    if (last_) line(last_.Message());
    return out;
  }
  std::vector<Error> Causes() const override {
    std::vector<Error> out = head_;
    if (last_) out.push_back(last_);
    return out;
  }

 private:
  std::vector<Error> head_;
  size_t omitted_ = 0;
  Error last_;
};

// Drops below this depth go on a list that the outermost drop empties,
// instead of recursing into the next link of the chain.
constexpr int kMaxReleaseDepth = 16;
// Trivially destructible, so that errors dropped while the thread's own
// objects are being destroyed (static sentinels at exit) are still safe.
thread_local int releaseDepth = 0;
thread_local std::vector<std::shared_ptr<const ErrorValue>>* deferredReleases = nullptr;

class MarkedError final : public ErrorValue {
 public:
  MarkedError(Error err, Error kind) : err_(std::move(err)), kind_(std::move(kind)), text_(err_.Message()) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return {err_}; }
  bool Matches(const Error& target) const override { return target == kind_; }

 private:
  Error err_;
  Error kind_;
  std::string text_;
};

// Timeouts of I/O also count as the context deadline class and vice versa
// only through IsTimeout; `Is` stays exact for them.
class TimeoutError final : public ErrorValue {
 public:
  explicit TimeoutError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

}  // namespace

Error New(std::string message) { return Error(std::make_shared<LeafError>(std::move(message))); }

Error Wrap(std::string_view message, Error cause) {
  std::string text(message);
  text += ": ";
  text += cause.Message();
  return Error(std::make_shared<WrapError>(std::move(text), std::vector<Error>{std::move(cause)}));
}

Error WithCauses(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<WrapError>(std::move(text), std::move(causes)));
}

void Error::Release(std::shared_ptr<const ErrorValue> v) noexcept {
  // Another handle keeps the value alive (or, in a race, the other one is
  // dropped at the same time and destroys it at a depth of one).
  if (v.use_count() > 1) return;
  if (releaseDepth >= kMaxReleaseDepth) {
    if (deferredReleases == nullptr) deferredReleases = new std::vector<std::shared_ptr<const ErrorValue>>();
    deferredReleases->push_back(std::move(v));
    return;
  }
  ++releaseDepth;
  v.reset();
  --releaseDepth;
  if (releaseDepth == 0 && deferredReleases != nullptr) {
    // Destroying a deferred value defers its own deep links in turn.
    releaseDepth = 1;
    while (!deferredReleases->empty()) {
      std::shared_ptr<const ErrorValue> next = std::move(deferredReleases->back());
      deferredReleases->pop_back();
      next.reset();
    }
    delete deferredReleases;
    deferredReleases = nullptr;
    releaseDepth = 0;
  }
}

Error Join(std::vector<Error> errs) {
  auto j = std::make_shared<JoinError>();
  for (auto& e : errs) j->Append(std::move(e));
  if (j->empty()) return Error();
  return Error(std::move(j));
}

Error Mark(Error err, Error kind) {
  if (!err) return err;
  return Error(std::make_shared<MarkedError>(std::move(err), std::move(kind)));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target || e.get()->Matches(target); });
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string SyscallError::Message() const {
  if (syscall_.empty()) return ErrnoText(errno_);
  return syscall_ + ": " + ErrnoText(errno_);
}

bool SyscallError::Matches(const Error& target) const {
  // A kernel timeout is the same class as an I/O deadline.
  return (errno_ == ETIMEDOUT || errno_ == EAGAIN) && target == ErrDeadlineExceeded;
}

Error Errno(std::string syscall, int err) {
  return Error(std::make_shared<SyscallError>(std::move(syscall), err));
}

const Error ErrEOF = New("EOF");
const Error ErrUnexpectedEOF = New("unexpected EOF");
const Error ErrClosed = New("use of closed network connection");
const Error ErrDeadlineExceeded = Error(std::make_shared<TimeoutError>("i/o timeout"));
const Error ErrShortWrite = New("short write");
const Error ErrShortBuffer = New("short buffer");
const Error ErrCanceled = New("context canceled");
const Error ErrContextDeadline = Error(std::make_shared<TimeoutError>("context deadline exceeded"));
const Error ErrBadDatagram = New("malformed datagram");

bool IsTimeout(const Error& err) {
  return Is(err, ErrDeadlineExceeded) || Is(err, ErrContextDeadline);
}

}  // namespace base
