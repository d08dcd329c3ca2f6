// A non-blocking socket descriptor with blocking-call semantics: deadlines,
// and Close or a deadline change from another thread interrupting blocked
// calls. A blocked fiber parks on its loop's epoll registration of the
// descriptor; a blocked thread that is not a fiber waits in ppoll and is
// woken by a thread-directed signal. Either way a waiting connection costs
// no descriptor beyond its socket.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/internal/park.h"
#include "sdk/base/error.h"
#include "sdk/base/io.h"

namespace transport::internal {

class Socket {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The descriptor, for calls that cannot block (setsockopt, getsockname).
  // Stays valid until the Socket is destroyed or Close has finished; -1
  // from then on.
  int fd() const { return fd_.load(std::memory_order_relaxed); }
  // Gives up the descriptor without closing it (no call may be in progress).
  int Release();

  // The live Socket that holds `fd`, for a caller that knows a connection's
  // socket only by its descriptor (StreamConn::SocketFd, through layers);
  // nullptr when no Socket holds it. The descriptor may have been closed
  // and given to another socket before this call: the caller confirms
  // that its connection still reports `fd` afterwards, and only then uses
  // the result (for as long as it holds the connection). A descriptor
  // leaves this table before it is closed and its Socket reports -1 before
  // that, so a confirmed answer is the connection's own socket.
  static Socket* Find(int fd);

  // Runs `op` (a non-blocking system call returning -1 with errno on failure)
  // until it does not report EAGAIN, waiting for `events` in between.
  // Returns the call's result, or -1 with *err set: ErrClosed after Close,
  // ErrDeadlineExceeded when the direction's deadline has passed, the errno
  // error (named `syscall`) otherwise.
  template <class Op>
  long Do(Dir d, short events, const char* syscall, base::Error* err, Op&& op);

  base::IoResult Recv(base::Bytes buf, bool stream);
  base::IoResult SendAll(base::ConstBytes data);

  // Copies the kernel makes between two sockets through a pipe (splice(2)).
  // Each counts as a call in progress, as Recv and SendAll do: Close waits
  // for it to leave before the descriptor goes, and Close, deadlines and
  // deadline changes interrupt its waits.
  //
  // Moves up to `max` bytes from the socket's stream into the pipe whose
  // writing end is `pipeW`, which must be empty (so that "would block"
  // means the socket has nothing). Returns the count moved; base::ErrEOF
  // at the end of the stream. With `wait` false, an empty socket returns
  // {0, nullptr} at once and counts as drained for NotifyReadable, as a
  // short Recv does.
  base::IoResult SpliceIn(int pipeW, size_t max, bool wait);
  // Moves exactly `n` bytes from the pipe whose reading end is `pipeR`
  // (which holds at least that many) into the socket, waiting for room.
  // The count written before an error comes back with it.
  base::IoResult SpliceOut(int pipeR, size_t n);

  void SetDeadline(Dir d, base::TimePoint t);
  void SetDeadlines(base::TimePoint t);
  // Marks the socket closed, shuts it down, wakes blocked calls; the
  // descriptor is released once no call is using it. With `reset` the peer
  // is sent a reset instead of an end of stream (unsent bytes are dropped).
  base::Error Close(bool reset = false);
  bool Closed();
  base::Error Shutdown(int how);

  // Waits for a non-blocking connect to finish, under `ctx` and the write deadline.
  base::Error WaitConnect(const base::Context& ctx);

  // See transport::StreamConn::NotifyReadable. Needs the runtime; false
  // without it, and while a read deadline lies in the future (nothing would
  // watch it).
  bool NotifyReadable(std::function<void()> fn);

 private:
  bool Enter();
  void Leave();
  // Waits once for `events`; false when woken or timed out without readiness.
  // Sets *err on deadline expiry or close.
  bool Wait(Dir d, short events, base::Error* err, const base::Context* ctx = nullptr);
  bool WaitFiber(Dir d, base::Error* err, const base::Context* ctx);
  // Wakes every blocked call; returns the readiness callback to run once
  // mu_ is released.
  [[nodiscard]] std::function<void()> WakeLocked();
  bool PollLocked();
  void CloseFdLocked();
  // Raises the receive low-water mark after a read that half filled a
  // large buffer and drops it after one that brought fewer bytes than the
  // mark (base::internal::PollSetLowat). Reading side only.
  static void FollowReadSize(base::internal::PollDesc* pd, size_t n, size_t size);
  static constexpr size_t kBulkRead = 192 * 1024;
  static constexpr size_t kMaxLowat = 128 * 1024;

  std::mutex mu_;
  // Written under mu_; read without it by fd() (Find's callers rely on
  // seeing -1 once the descriptor may be reused).
  std::atomic<int> fd_;
  bool closed_ = false;
  int ops_ = 0;
  base::TimePoint deadline_[2] = {};
  std::vector<pthread_t> waiters_;
  base::internal::PollDesc* pd_ = nullptr;  // the epoll registration, once a fiber waited
  bool wakeFailed_ = false;  // a wake could not be sent: wait in short polls
  // The reading side's last stream read was short, so it drained the socket
  // after the loop had taken drainEdges_ read edges: NotifyReadable needs no
  // look at the socket while no edge came since. Reading side only.
  bool drained_ = false;
  uint64_t drainEdges_ = 0;
  static constexpr long kFallbackPoll = 20 * 1000 * 1000;  // ns
};

// The signal that wakes a thread from ppoll (SIGURG). The library installs
// an empty handler for it and keeps it blocked in every thread that has
// waited in a blocking call, except inside ppoll.
int WakeSignal();
// Prepares the calling thread to be woken from ppoll (idempotent).
void PrepareWakeThread();
// The signal mask to pass to ppoll: the thread's mask without the wake signal.
const sigset_t* WakeableMask();

template <class Op>
long Socket::Do(Dir d, short events, const char* syscall, base::Error* err, Op&& op) {
  if (!Enter()) {
    *err = base::ErrClosed;
    return -1;
  }
  long r;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      base::TimePoint dl = deadline_[d];
      if (dl != base::TimePoint{} && std::chrono::steady_clock::now() >= dl) {
        *err = base::ErrDeadlineExceeded;
        r = -1;
        break;
      }
    }
    r = op();
    if (r == 0 && Closed()) {
      // Close shuts the socket down before it wakes anyone: a call that
      // entered just before it may see an end of stream that is ours.
      *err = base::ErrClosed;
      r = -1;
      break;
    }
    if (r >= 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      *err = Closed() ? base::ErrClosed : base::Errno(syscall, e);
      break;
    }
    if (!Wait(d, events, err) && *err) {
      r = -1;
      break;
    }
  }
  Leave();
  return r;
}

}  // namespace transport::internal
