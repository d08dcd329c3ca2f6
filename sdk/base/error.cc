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

class JoinError final : public ErrorValue {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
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

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinError>(std::move(kept)));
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
const Error ErrCanceled = New("context canceled");
const Error ErrContextDeadline = Error(std::make_shared<TimeoutError>("context deadline exceeded"));

bool IsTimeout(const Error& err) {
  return Is(err, ErrDeadlineExceeded) || Is(err, ErrContextDeadline);
}

}  // namespace base
