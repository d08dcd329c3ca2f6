// Errors are values: a message, optionally wrapping one cause or several.
//
// An `Error` is a cheap, immutable, shareable handle; a default-constructed
// `Error` means "no error". Callers test for a specific error by walking the
// chain of wrapped causes with `Is` (identity of sentinel values such as
// `ErrEOF`) or `As<T>` (type test for errors that carry data).
#pragma once

#include <algorithm>
#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Error;

// Base of every concrete error. Subclass it for errors that carry data and
// test for them with `As<T>`.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Message() const = 0;
  // Wrapped causes, outermost first. Empty for a leaf error.
  virtual std::vector<Error> Causes() const;
  // Extra match for `Is` beyond identity, for errors that stand for a class
  // of errors (a timeout, for example). Default: no extra match.
  virtual bool Matches(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}
  Error(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(const Error& o) {
    Error keep(o);
    v_.swap(keep.v_);
    return *this;
  }
  Error& operator=(Error&& o) noexcept {
    Error keep(std::move(o));
    v_.swap(keep.v_);
    return *this;
  }
  // A chain of causes can be as long as outside input makes it (one link
  // per stray reply, say); dropping the last handle to it never recurses
  // more than a few levels, whatever its length.
  ~Error() {
    if (v_) Release(std::move(v_));
  }

  explicit operator bool() const { return v_ != nullptr; }
  // The message; "<nil>" for no error, so that logging a missing error is harmless.
  std::string Message() const { return v_ ? v_->Message() : "<nil>"; }
  std::vector<Error> Causes() const { return v_ ? v_->Causes() : std::vector<Error>{}; }
  const ErrorValue* get() const { return v_.get(); }

  // Identity: two handles are equal when they refer to the same error value.
  friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

 private:
  static void Release(std::shared_ptr<const ErrorValue> v) noexcept;
  std::shared_ptr<const ErrorValue> v_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A leaf error with a fixed message.
Error New(std::string message);
// "message: cause", keeping `cause` in the chain.
Error Wrap(std::string_view message, Error cause);
// An error with its own text (already formatted) that wraps `causes`.
Error WithCauses(std::string text, std::vector<Error> causes);
// Several errors as one: message lists theirs one per line; null entries are
// dropped; no error at all yields no error, one error yields itself wrapped.
// A joined error among `errs` contributes its parts, not itself, so that
// `acc = Join({acc, err})` in a loop builds one flat list. The list keeps
// the first kJoinKeepFirst parts and the latest one; those in between are
// only counted, in a line "(N more errors)", so that a peer that causes
// failure after failure cannot grow it without bound.
inline constexpr size_t kJoinKeepFirst = 8;
Error Join(std::vector<Error> errs);

// `err` unchanged (message and chain), which `Is` also finds to be `kind`:
// how a layer puts an error of its own into a class that callers test for,
// without changing its text.
Error Mark(Error err, Error kind);

// Whether `err` or any error in its chain is `target` (or matches it).
bool Is(const Error& err, const Error& target);

// The first error in the chain whose value is a `T`, or nullptr.
template <class T>
const T* As(const Error& err);

// Calls fn on every error of the chain, depth first, until fn returns true.
// Walks with a stack of its own: chains may be deeper than a fiber's stack
// allows recursion.
template <class Fn>
bool Walk(const Error& err, Fn&& fn) {
  if (!err) return false;
  if (fn(err)) return true;
  // Still to visit, the next one last; a leaf error allocates nothing.
  std::vector<Error> todo = err.Causes();
  std::reverse(todo.begin(), todo.end());
  while (!todo.empty()) {
    Error e = std::move(todo.back());
    todo.pop_back();
    if (!e) continue;
    if (fn(e)) return true;
    std::vector<Error> causes = e.Causes();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) todo.push_back(std::move(*it));
  }
  return false;
}

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.get());
    return found != nullptr;
  });
  return found;
}

// A system call failure: carries errno. Message is the lower-case system
// text, e.g. "connection refused", optionally prefixed by the call name
// ("connect: connection refused").
class SyscallError final : public ErrorValue {
 public:
  SyscallError(std::string syscall, int err) : syscall_(std::move(syscall)), errno_(err) {}
  std::string Message() const override;
  bool Matches(const Error& target) const override;
  int Errno() const { return errno_; }
  const std::string& Syscall() const { return syscall_; }

 private:
  std::string syscall_;
  int errno_;
};

// Lower-case text for an errno value ("connection refused").
std::string ErrnoText(int err);
// Error for errno `err` from call `syscall` (empty: message is the text alone).
Error Errno(std::string syscall, int err = errno);

// Sentinels shared by every stream and connection of the system.
extern const Error ErrEOF;               // "EOF": the peer ended its stream cleanly
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrDeadlineExceeded;  // "i/o timeout": an I/O deadline passed
extern const Error ErrShortWrite;        // "short write"
extern const Error ErrShortBuffer;       // "short buffer": the output does not fit the buffer given
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrContextDeadline;   // "context deadline exceeded"
// "malformed datagram": a read took one datagram that its layer could not
// use (a bad header, a failed check) and dropped it; the socket is fine and
// the next read may bring a good one. Layers mark their own errors with it
// (`Mark`), so their messages stay theirs.
extern const Error ErrBadDatagram;

// Whether the error means a deadline passed (I/O or context).
bool IsTimeout(const Error& err);

}  // namespace base
