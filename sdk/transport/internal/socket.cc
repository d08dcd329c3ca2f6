#include "sdk/transport/internal/socket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <new>
#include <mutex>
#include <vector>

#include "sdk/base/runtime.h"

namespace transport::internal {

namespace {

void OnWake(int) {}

struct ThreadWake {
  bool ready = false;
  sigset_t mask;
};
thread_local ThreadWake tls_wake;

// Which Socket holds each descriptor, for Socket::Find, which runs on every
// socket open and close and on lookups by descriptor: a table without a
// lock. Slots come in chunks that are made on first use and never move or
// go, so a reader needs no lock to look one up. An entry goes before its
// descriptor is closed or given away, so a number found here is never one
// that another socket has been given since.
class FdTable {
 public:
  static FdTable& Get() { return table; }
  void Set(int fd, Socket* s) {
    if (std::atomic<Socket*>* slot = Slot(fd, true)) slot->store(s, std::memory_order_release);
  }
  void Clear(int fd, Socket* s) {
    if (std::atomic<Socket*>* slot = Slot(fd, false)) (void)slot->compare_exchange_strong(s, nullptr);
  }
  Socket* Find(int fd) {
    std::atomic<Socket*>* slot = Slot(fd, false);
    return slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
  }

 private:
  static constexpr int kChunkBits = 12;  // 4096 descriptors, 32 KiB a chunk
  static constexpr size_t kChunk = size_t{1} << kChunkBits;
  // Every descriptor number an int can hold: the chunk pointers take 4 MiB
  // of address space, of which only the pages in use become resident.
  static constexpr size_t kChunks = (size_t{INT_MAX} >> kChunkBits) + 1;
  struct Chunk {
    std::atomic<Socket*> slot[kChunk] = {};
  };

  // The slot of `fd`; null when its chunk is not there (and `make` is
  // false, or it cannot be made).
  std::atomic<Socket*>* Slot(int fd, bool make) {
    if (fd < 0) return nullptr;
    std::atomic_ref<Chunk*> c(chunks_[static_cast<size_t>(fd) >> kChunkBits]);
    Chunk* chunk = c.load(std::memory_order_acquire);
    if (chunk == nullptr) {
      if (!make) return nullptr;
      Chunk* fresh = new (std::nothrow) Chunk();
      if (fresh == nullptr) return nullptr;
      if (c.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        chunk = fresh;
      } else {
        delete fresh;  // another socket made it first
      }
    }
    return &chunk->slot[static_cast<size_t>(fd) & (kChunk - 1)];
  }

  // Plain pointers, reached through atomic_ref: with no constructor to
  // run, the table is zeroed static storage at start-up, whatever the
  // compiler makes of a constant initializer this large.
  Chunk* chunks_[kChunks];
  static FdTable table;  // never destroyed, never touched in full
};

FdTable FdTable::table;

}  // namespace

int WakeSignal() {
  // A standard signal, not a real-time one: a second wake sent before the
  // first was taken merges with it instead of queueing, so wakes never pile
  // up against the pending-signal limit (where a real-time one would be
  // refused, and the wake lost). SIGURG is ignored by default, so a stray
  // one does no harm, and Go's runtime chose it for the same job.
  return SIGURG;
}

void PrepareWakeThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnWake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the point is to interrupt ppoll
    sigaction(WakeSignal(), &sa, nullptr);
  });
  if (tls_wake.ready) return;
  // Keep the signal blocked outside ppoll so that a wake sent between our
  // registration and the ppoll call stays pending instead of being lost.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, WakeSignal());
  pthread_sigmask(SIG_BLOCK, &block, &tls_wake.mask);
  sigdelset(&tls_wake.mask, WakeSignal());
  tls_wake.ready = true;
}

const sigset_t* WakeableMask() { return &tls_wake.mask; }

Socket::Socket(int fd) : fd_(fd) {
  if (fd >= 0) FdTable::Get().Set(fd, this);
}

Socket::~Socket() {
  if (pd_ != nullptr) base::internal::PollClose(pd_);
  int fd = fd_;
  if (fd >= 0) {
    fd_ = -1;
    FdTable::Get().Clear(fd, this);
    ::close(fd);
  }
}

int Socket::Release() {
  std::lock_guard<base::ShortMutex> lk(mu_);
  if (pd_ != nullptr) {
    // The new owner knows nothing of a raised mark.
    base::internal::PollSetLowat(pd_, 1);
    base::internal::PollClose(pd_);
    pd_ = nullptr;
  }
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0) FdTable::Get().Clear(fd, this);
  return fd;
}

Socket* Socket::Find(int fd) { return fd < 0 ? nullptr : FdTable::Get().Find(fd); }

void Socket::CloseFdLocked() {
  if (pd_ != nullptr) {
    base::internal::PollClose(pd_);
    pd_ = nullptr;
  }
  // In this order: whoever finds the number in the table after it is
  // reused sees -1 here (see Find).
  int fd = fd_;
  fd_ = -1;
  FdTable::Get().Clear(fd, this);
  ::close(fd);
}

bool Socket::PollLocked() {
  if (pd_ == nullptr && fd_ >= 0) pd_ = base::internal::PollOpen(fd_);
  return pd_ != nullptr;
}

bool Socket::Enter() {
  std::lock_guard<base::ShortMutex> lk(mu_);
  if (closed_) return false;
  ++ops_;
  return true;
}

void Socket::Leave() {
  std::lock_guard<base::ShortMutex> lk(mu_);
  --ops_;
  if (closed_ && ops_ == 0 && fd_ >= 0) CloseFdLocked();
}

bool Socket::Closed() {
  std::lock_guard<base::ShortMutex> lk(mu_);
  return closed_;
}

std::function<void()> Socket::WakeLocked() {
  for (pthread_t t : waiters_) {
    // Cannot fail for a live thread and a standard signal; should it fail
    // anyway, the waiters fall back to polling rather than sleep through
    // a Close or a deadline.
    if (pthread_kill(t, WakeSignal()) != 0) wakeFailed_ = true;
  }
  if (pd_ != nullptr) return base::internal::PollWake(pd_);
  return nullptr;
}

bool Socket::WaitFiber(Dir d, base::Error* err, const base::Context* ctx) {
  base::ShortLock lk(mu_);
  if (closed_) {
    *err = base::ErrClosed;
    return false;
  }
  base::TimePoint dl = deadline_[d];
  if (dl != base::TimePoint{} && std::chrono::steady_clock::now() >= dl) return false;
  base::internal::PollFollow(pd_);
  // Registered under mu_, so a Close or deadline change from now on finds
  // this waiter; a context that ended before that is seen by the check in
  // `armed`.
  base::internal::PollWait(pd_, d == kRead ? base::internal::kPollRead : base::internal::kPollWrite, dl, [&] {
    lk.unlock();
    if (ctx != nullptr && ctx->Done()) base::internal::Self().Unpark();
  });
  lk.lock();
  if (closed_) {
    *err = base::ErrClosed;
    return false;
  }
  return true;
}

bool Socket::NotifyReadable(std::function<void()> fn) {
  base::ShortLock lk(mu_);
  if (!closed_) {
    base::TimePoint dl = deadline_[kRead];
    if (dl != base::TimePoint{} && std::chrono::steady_clock::now() < dl) return false;
    if (dl == base::TimePoint{}) {
      bool fresh = pd_ == nullptr;
      if (!PollLocked()) return false;
      if (fresh) {
        // The registration reports what is there already, as an edge: no
        // need to look.
        if (base::internal::PollSetReadable(pd_, fn, true)) {
          lk.unlock();
          fn();
        }
        return true;
      }
      if (drained_) {
        // The last read emptied the socket: whatever comes later makes an
        // edge, so no system call is needed to look. The mark stays until
        // the next read: a watch withdrawn unfired (a deadline change, as
        // when a server stops watching its client during a request) leaves
        // the socket as empty as it was, and one that fired left an edge
        // that the next look counts.
        if (!base::internal::PollSetReadableAfterDrain(pd_, fn, drainEdges_)) return true;
        lk.unlock();
        fn();
        return true;
      }
      (void)base::internal::PollSetReadable(pd_, fn);
      ++ops_;  // keeps the descriptor (and its registration) while we look
      lk.unlock();
      // Data that came before the callback was set made no edge for it.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) {
        if (auto cb = base::internal::PollTakeReadable(pd_)) cb();
      }
      Leave();
      return true;
    }
  }
  lk.unlock();
  fn();
  return true;
}

void Socket::FollowReadSize(base::internal::PollDesc* pd, size_t n, size_t size) {
  size_t mark = std::min(size / 2, kMaxLowat);
  if (size >= kBulkRead && n >= mark) {
    // Half a large buffer or more came at once: a bulk stream, whose next
    // wake-up should find as much again.
    base::internal::PollSetLowat(pd, static_cast<int>(mark));
  } else if (n < size && static_cast<long>(n) < base::internal::PollLowat(pd)) {
    // The socket had fewer bytes than the mark: the mark's timer let them
    // in, or the stream slowed down. Each arrival counts again. (A small
    // read that filled its buffer says nothing of the stream.)
    base::internal::PollSetLowat(pd, 1);
  }
}

bool Socket::Wait(Dir d, short events, base::Error* err, const base::Context* ctx) {
  if (d == kRead) {
    // A reader that waits in its call wants whatever comes next, however
    // little: a raised mark would hold back the end of a burst.
    base::internal::PollDesc* pd;
    {
      std::lock_guard<base::ShortMutex> lk(mu_);
      pd = pd_;
    }
    if (pd != nullptr && base::internal::PollLowat(pd) > 1) base::internal::PollSetLowat(pd, 1);
  }
  if (base::InFiber()) {
    bool registered;
    {
      std::lock_guard<base::ShortMutex> lk(mu_);
      registered = PollLocked();
    }
    if (registered) return WaitFiber(d, err, ctx);
    // The loop refused the descriptor (out of memory, or the system's limit
    // of watched descriptors): a wait here would block the loop thread and
    // every fiber on it, so the call fails instead.
    *err = base::New("socket: cannot watch the descriptor on its loop");
    return false;
  }
  PrepareWakeThread();
  pthread_t self = pthread_self();
  base::TimePoint dl;
  bool pollFallback = false;
  {
    std::lock_guard<base::ShortMutex> lk(mu_);
    if (closed_) {
      *err = base::ErrClosed;
      return false;
    }
    dl = deadline_[d];
    waiters_.push_back(self);
    pollFallback = wakeFailed_;
  }
  // Checked after registering, so an end that comes later wakes us.
  bool ctx_done = ctx != nullptr && ctx->Done();
  timespec ts{};
  timespec* tsp = nullptr;
  bool timed_out = false;
  if (dl != base::TimePoint{}) {
    auto left = dl - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) {
      timed_out = true;
    } else {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tsp = &ts;
    }
  }
  if (pollFallback && (tsp == nullptr || ts.tv_sec > 0 || ts.tv_nsec > kFallbackPoll)) {
    ts.tv_sec = 0;
    ts.tv_nsec = kFallbackPoll;
    tsp = &ts;
  }
  int r = 0;
  pollfd pfd{fd_, events, 0};
  if (!timed_out && !ctx_done) r = ppoll(&pfd, 1, tsp, WakeableMask());
  std::lock_guard<base::ShortMutex> lk(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (pthread_equal(*it, self)) {
      waiters_.erase(it);
      break;
    }
  }
  if (closed_) {
    *err = base::ErrClosed;
    return false;
  }
  // Readiness (r > 0) or a wake: go round and retry; a deadline that has
  // passed is reported by the caller's next check.
  return r > 0;
}

base::IoResult Socket::Recv(base::Bytes buf, bool stream) {
  base::Error err;
  base::internal::PollDesc* pd = nullptr;
  if (stream) {
    std::lock_guard<base::ShortMutex> lk(mu_);
    pd = pd_;
  }
  uint64_t edges = 0;
  long n = Do(kRead, POLLIN, "read", &err, [&] {
    // Noted right before each try: an edge after it announces bytes this
    // read may not have seen. (A record is never freed, so reading one that
    // a concurrent Close gave back is harmless.)
    if (pd != nullptr) edges = base::internal::PollReadEdges(pd);
    return ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  });
  drained_ = pd != nullptr && n > 0 && static_cast<size_t>(n) < buf.size();
  drainEdges_ = edges;
  if (pd != nullptr && n > 0) FollowReadSize(pd, static_cast<size_t>(n), buf.size());
  if (n < 0) return {0, err};
  if (n == 0 && stream && !buf.empty()) return {0, base::ErrEOF};
  return {static_cast<size_t>(n), base::Error()};
}

base::IoResult Socket::SendAll(base::ConstBytes data) {
  size_t done = 0;
  while (done < data.size() || data.empty()) {
    base::Error err;
    long n = Do(kWrite, POLLOUT, "write", &err, [&] {
      return ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (n < 0) return {done, err};
    done += static_cast<size_t>(n);
    if (data.empty()) break;
  }
  return {done, base::Error()};
}

base::IoResult Socket::SpliceIn(int pipeW, size_t max, bool wait) {
  base::Error err;
  base::internal::PollDesc* pd = nullptr;
  {
    std::lock_guard<base::ShortMutex> lk(mu_);
    pd = pd_;
  }
  uint64_t edges = 0;
  bool empty = false;
  long n = Do(kRead, POLLIN, "splice", &err, [&]() -> long {
    if (pd != nullptr) edges = base::internal::PollReadEdges(pd);
    long r = ::splice(fd_, nullptr, pipeW, nullptr, max, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (r < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The pipe is empty, so the socket is: it is drained.
      empty = true;
      return 0;
    }
    return r;
  });
  // As for Recv: an empty socket after the loop's count of read edges lets
  // NotifyReadable wait for the next edge without a look.
  drained_ = pd != nullptr && n == 0 && empty;
  drainEdges_ = edges;
  if (n < 0) return {0, err};
  if (n == 0 && !empty) return {0, base::ErrEOF};
  return {static_cast<size_t>(n), base::Error()};
}

base::IoResult Socket::SpliceOut(int pipeR, size_t n) {
  size_t done = 0;
  while (done < n) {
    base::Error err;
    long r = Do(kWrite, POLLOUT, "splice", &err, [&] {
      return ::splice(pipeR, nullptr, fd_, nullptr, n - done, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    });
    if (r < 0) return {done, err};
    // The pipe held the bytes: nothing moved would repeat forever.
    if (r == 0) return {done, base::ErrShortWrite};
    done += static_cast<size_t>(r);
  }
  return {done, base::Error()};
}

void Socket::SetDeadline(Dir d, base::TimePoint t) {
  std::function<void()> cb;
  {
    std::lock_guard<base::ShortMutex> lk(mu_);
    deadline_[d] = t;
    cb = WakeLocked();
  }
  if (cb) cb();
}

void Socket::SetDeadlines(base::TimePoint t) {
  std::function<void()> cb;
  {
    std::lock_guard<base::ShortMutex> lk(mu_);
    deadline_[kRead] = deadline_[kWrite] = t;
    cb = WakeLocked();
  }
  if (cb) cb();
}

base::Error Socket::Close(bool reset) {
  std::function<void()> cb;
  {
    std::lock_guard<base::ShortMutex> lk(mu_);
    if (closed_) return base::ErrClosed;
    closed_ = true;
    if (fd_ < 0) return base::Error();
    if (reset) {
      // No shutdown of the sending side, which would send an end of stream
      // first: the close itself sends the reset.
      struct linger l = {1, 0};
      (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      // Shutting the reading side sends nothing: it only ends calls in
      // progress, which keep the descriptor open past this Close. With none,
      // the close below is all (and the shutdown would often fail on a
      // socket the peer has reset already).
      if (ops_ > 0) ::shutdown(fd_, SHUT_RD);
    } else {
      ::shutdown(fd_, SHUT_RDWR);
    }
    cb = WakeLocked();
    if (ops_ == 0) CloseFdLocked();
  }
  if (cb) cb();
  return base::Error();
}

base::Error Socket::Shutdown(int how) {
  if (!Enter()) return base::ErrClosed;
  int r = ::shutdown(fd_, how);
  int e = errno;
  Leave();
  if (r != 0) return base::Errno("shutdown", e);
  return base::Error();
}

base::Error Socket::WaitConnect(const base::Context& ctx) {
  // The context interrupts the wait the way a deadline change does.
  auto stop = ctx.AfterFunc([this] {
    std::function<void()> cb;
    {
      std::lock_guard<base::ShortMutex> lk(mu_);
      cb = WakeLocked();
    }
    if (cb) cb();
  });
  if (!Enter()) {
    stop.Stop();
    return base::ErrClosed;
  }
  base::Error err;
  for (;;) {
    if (auto ce = ctx.Err()) {
      err = ce;
      break;
    }
    {
      std::lock_guard<base::ShortMutex> lk(mu_);
      base::TimePoint dl = deadline_[kWrite];
      if (dl != base::TimePoint{} && std::chrono::steady_clock::now() >= dl) {
        err = base::ErrDeadlineExceeded;
        break;
      }
    }
    pollfd pfd{fd_, POLLOUT, 0};
    if (::poll(&pfd, 1, 0) > 0) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) err = base::Errno("connect", soerr);
      break;
    }
    base::Error werr;
    if (!Wait(kWrite, POLLOUT, &werr, &ctx) && werr) {
      err = werr;
      break;
    }
  }
  Leave();
  stop.Stop();
  return err;
}

}  // namespace transport::internal
