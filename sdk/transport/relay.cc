#include "sdk/transport/relay.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <mutex>

#include "sdk/base/clock.h"
#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/transport/internal/socket.h"

namespace transport {

namespace {

struct RelayState {
  base::ShortMutex mu;
  Error first;
  bool closed = false;
};

// What a direction threw, as its error (reported to the program's hook too).
// Called after the handler has ended.
Error thrownError(const std::string& what) {
  base::ReportUncaught("relay: " + what);
  return base::New("relay: " + what);
}

// The end of one direction, copying into `dst`: a clean end passes the end
// of stream on (a half-close); an error, or a half-close that fails, ends
// the whole tunnel, closing both sides once. A TCP connection underneath
// either side is reset then, so that its peer never takes a stream cut
// short for a complete one.
void endDirection(StreamConn& dst, Error err, StreamConn& a, StreamConn& b, RelayState& st) {
  if (!err) {
    err = dst.CloseWrite();
    if (err && base::Is(err, base::ErrClosed)) err = nullptr;  // the other side already gave up
  }
  if (!err) return;
  {
    std::lock_guard<base::ShortMutex> lk(st.mu);
    if (st.closed) return;
    st.closed = true;
    if (!st.first) st.first = err;
  }
  (void)a.Abort();
  (void)b.Abort();
}

// One direction on a task of its own: copy, then end it.
int64_t pump(StreamConn& dst, StreamConn& src, RelayState& st) {
  base::CopyResult r;
  std::string thrown;
  try {
    r = base::Copy(dst, src);
  } catch (...) {
    thrown = base::CurrentExceptionText();
  }
  if (!thrown.empty()) r.err = thrownError(thrown);
  endDirection(dst, r.err, dst, src, st);
  return r.n;
}

// A pipe for splice(2), one per direction while it moves bytes.
class KernelPipe {
 public:
  // What the relay asks for; the kernel may give less (a user past the
  // soft limit on pipe memory gets small pipes), which only shortens the
  // steps.
  static constexpr int kSize = 256 * 1024;

  KernelPipe() = default;
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;
  ~KernelPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }

  // Opens the pipe unless it is open already; false when it cannot.
  bool Open() {
    if (r >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    int got = ::fcntl(w, F_SETPIPE_SZ, kSize);
    if (got > 0) size = static_cast<size_t>(got);
    return true;
  }

  int r = -1;
  int w = -1;
  size_t size = 64 * 1024;  // the kernel's default
};

// The socket under `c`, confirmed to be the one `c` still reports (see
// internal::Socket::Find); nullptr when there is none.
internal::Socket* SocketOf(StreamConn& c) {
  int fd = c.SocketFd();
  if (fd < 0) return nullptr;
  internal::Socket* s = internal::Socket::Find(fd);
  if (s == nullptr || c.SocketFd() != fd) return nullptr;
  return s;
}

// A splice into a socket whose peer has gone raises SIGPIPE (it has no
// MSG_NOSIGNAL): only a program that ignores it gets splices. Programs set
// that up first thing, so a yes is kept.
bool SigpipeIgnored() {
  static std::atomic<bool> ignored{false};
  if (ignored.load(std::memory_order_relaxed)) return true;
  struct sigaction sa {};
  if (::sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN) return false;
  ignored.store(true, std::memory_order_relaxed);
  return true;
}

// A splice the kernel cannot make between these descriptors.
bool Unsupported(const Error& err) {
  auto* se = base::As<base::SyscallError>(err);
  return se != nullptr && (se->Errno() == EINVAL || se->Errno() == ENOSYS);
}

// Under the fiber runtime each direction gives up its fiber, stack and
// buffer whenever it finds nothing to read, and readiness starts it again:
// an idle tunnel then holds no task at all.
class IdleRelay : public std::enable_shared_from_this<IdleRelay> {
 public:
  IdleRelay(StreamConn& a, StreamConn& b) : conn_{&a, &b} {}
  IdleRelay(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
            std::function<void(const RelayResult&)> done)
      : conn_{a.get(), b.get()}, own_{std::move(a), std::move(b)}, onDone_(std::move(done)) {}

  // Runs both directions and waits for them.
  RelayResult Run() {
    Start();
    // The caller's fiber waits as long as the tunnel lives: only the frames
    // it still needs stay resident.
    base::TrimStack();
    done_.Wait();
    return Result();
  }

  void Start() {
    for (int i = 0; i < 2; ++i) {
      if (!Watch(i)) Spawn(i);
    }
  }

 private:
  RelayResult Result() {
    RelayResult res;
    res.AToB = n_[0];
    res.BToA = n_[1];
    std::lock_guard<base::ShortMutex> lk(st_.mu);
    res.Err = st_.first;
    return res;
  }

  static constexpr size_t kBuffer = 64 * 1024;
  static constexpr size_t kMaxBuffer = 256 * 1024;
  static constexpr size_t kMaxParts = 16;
  static constexpr base::Duration kRetryLater = std::chrono::milliseconds(10);

  // Direction i moves conn_[i]'s bytes to conn_[1 - i]: through the
  // kernel while both ends are sockets of their own, else through a buffer.
  // Either way one budget counts every step of the fiber's turn.
  void Copy(int i) {
    base::Budget budget;
    for (;;) {
      if (way_[i].bulk && Spliceable(i) && Splice(i, budget) == Step::kDone) return;
      if (CopyThrough(i, budget) == Step::kDone) return;
    }
  }

  // How a copy loop left: the direction finished or went idle, or the
  // other way of copying takes over.
  enum class Step { kDone, kSwitch };

  // Copies through a buffer. The buffer is kept while the source keeps
  // having data and goes with the fiber once it has none.
  Step CopyThrough(int i, base::Budget& budget) {
    StreamConn& src = *conn_[i];
    StreamConn& dst = *conn_[1 - i];
    // A source that holds its bytes in buffers of its own (decrypted in
    // place) lends them, and they leave in one vectored write. Without one,
    // a copy into one buffer and one write beats a write per piece.
    auto* vw = dynamic_cast<base::VectorWriter*>(&dst);
    auto* lender = vw ? dynamic_cast<ReadLender*>(&src) : nullptr;
    // A destination that cuts writes into records is fed whole records, as
    // many as the largest buffer holds: a bulk source (whose reads fill the
    // buffer, so that readiness must be asked for after each) then costs a
    // read and a readiness check per four records instead of per one.
    size_t size = kBuffer;
    if (auto* rw = dynamic_cast<RecordWriter*>(&dst)) {
      size_t record = std::clamp<size_t>(rw->WriteSize(), 1, kMaxBuffer);
      size = record * (kMaxBuffer / record);
    }
    std::unique_ptr<uint8_t[]> buf;
    for (;;) {
      size_t got = 0;
      Error readErr;
      if (lender) {
        ConstBytes parts[kMaxParts];
        LendResult l = lender->Lend(parts);
        if (l.parts > 0) {
          IoResult w = l.parts == 1 ? dst.Write(parts[0]) : vw->WriteV(std::span<const ConstBytes>(parts, l.parts));
          n_[i] += static_cast<int64_t>(w.n);
          if (w.err) return Finish(i, w.err);
          if (w.n != l.n) return Finish(i, base::ErrShortWrite);
        }
        got = l.n;
        readErr = l.err;
      } else {
        if (!buf) {
          buf.reset(new (std::nothrow) uint8_t[size]);
          if (!buf) return Finish(i, base::New("relay: out of memory"));
        }
        IoResult r = src.Read(Bytes(buf.get(), size));
        if (r.n > 0) {
          IoResult w = dst.Write(ConstBytes(buf.get(), r.n));
          n_[i] += static_cast<int64_t>(w.n);
          if (w.err) return Finish(i, w.err);
          if (w.n != r.n) return Finish(i, base::ErrShortWrite);
        }
        got = r.n;
        readErr = r.err;
      }
      if (readErr) return Finish(i, base::Is(readErr, base::ErrEOF) ? Error() : readErr);
      budget.Spend(got);
      // A read that filled the buffer marks a direction that moves bulk:
      // from now on it splices where it can. Small exchanges (a request,
      // its answer) stay here, where a drained socket needs no look and no
      // pipe is made for a few bytes.
      if (!lender && got == size && Spliceable(i)) {
        way_[i].bulk = true;
        return Step::kSwitch;
      }
      // Go on in this fiber while the source has more; otherwise hand the
      // fiber and the buffer back until it does.
      if (!GoOn(i)) return Step::kDone;
    }
  }

  // Whether direction i can move its bytes with splice: both ends are
  // sockets of this library that carry the stream's bytes unchanged.
  bool Spliceable(int i) {
    Way& w = way_[i];
    if (w.src != nullptr) return true;
    if (w.noSplice) return false;
    StreamConn& src = *conn_[i];
    StreamConn& dst = *conn_[1 - i];
    if (src.SocketFd() < 0 || dst.SocketFd() < 0) return false;
    if (!SigpipeIgnored()) {
      w.noSplice = true;
      return false;
    }
    internal::Socket* s = SocketOf(src);
    internal::Socket* d = s ? SocketOf(dst) : nullptr;
    if (d == nullptr) return false;
    w.src = s;
    w.dst = d;
    return true;
  }

  // Moves bytes socket -> pipe -> socket, never through user space. The
  // pipe is emptied into the destination before the source is read again,
  // so the source's end of stream is passed on only after every byte; a
  // pipe that still holds bytes when the destination fails loses them, as
  // a buffer would. The pipe goes with the fiber when the source is idle.
  Step Splice(int i, base::Budget& budget) {
    Way& w = way_[i];
    KernelPipe pipe;
    bool wait = false;
    for (;;) {
      if (!pipe.Open()) {
        // Out of descriptors, most likely: the buffer does without.
        w.src = w.dst = nullptr;
        w.noSplice = true;
        return Step::kSwitch;
      }
      IoResult in = w.src->SpliceIn(pipe.w, pipe.size, wait);
      wait = false;
      if (in.err) {
        if (base::Is(in.err, base::ErrEOF)) return Finish(i, Error());
        if (Unsupported(in.err)) {
          w.src = w.dst = nullptr;
          w.noSplice = true;
          return Step::kSwitch;  // nothing was moved
        }
        return Finish(i, in.err);
      }
      if (in.n == 0) {
        if (!GoOn(i, &wait)) return Step::kDone;
        continue;
      }
      IoResult out = w.dst->SpliceOut(pipe.r, in.n);
      n_[i] += static_cast<int64_t>(out.n);
      if (out.err) {
        if (!Unsupported(out.err)) return Finish(i, out.err);
        w.src = w.dst = nullptr;
        w.noSplice = true;
        if (Error err = CopyOut(pipe, in.n - out.n, *conn_[1 - i], i)) return Finish(i, err);
        return Step::kSwitch;
      }
      budget.Spend(in.n);
    }
  }

  // The bytes a destination that refused splice left in the pipe, written
  // the ordinary way.
  Error CopyOut(KernelPipe& pipe, size_t left, StreamConn& dst, int i) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBuffer]);
    if (!buf) return base::New("relay: out of memory");
    while (left > 0) {
      ssize_t r = ::read(pipe.r, buf.get(), std::min(left, kBuffer));
      if (r <= 0) return base::Errno("read", errno);
      IoResult wr = dst.Write(ConstBytes(buf.get(), static_cast<size_t>(r)));
      n_[i] += static_cast<int64_t>(wr.n);
      if (wr.err) return wr.err;
      left -= static_cast<size_t>(r);
    }
    return Error();
  }

  enum class Watched { kReadyNow, kArmed, kCannotTell };

  // Whether direction i goes on in this fiber after a step: its source has
  // data, or cannot tell, and then the next read waits in this fiber
  // (`*wait` is set for a caller that must ask for that). Otherwise a watch
  // is armed and the fiber goes.
  bool GoOn(int i, bool* wait = nullptr) {
    switch (WatchFrom(i)) {
      case Watched::kReadyNow:
        return true;
      case Watched::kArmed:
        return false;
      case Watched::kCannotTell:
        if (wait != nullptr) *wait = true;
        return true;
    }
    return false;
  }

  // Asks direction i's source for readiness from inside its copy loop: data
  // already there lets the loop go on in the same fiber.
  Watched WatchFrom(int i) {
    // One watch per direction is outstanding at most: the previous one has
    // fired, or was not kept, before its direction asks again.
    std::atomic<int>& state = watch_[i];
    state.store(0);
    auto self = shared_from_this();
    bool ok = conn_[i]->NotifyReadable([self, i] {
      int expect = 0;
      if (self->watch_[i].compare_exchange_strong(expect, 1)) return;  // the loop goes on
      self->Spawn(i);
    });
    if (!ok) return Watched::kCannotTell;
    int expect = 0;
    return state.compare_exchange_strong(expect, 2) ? Watched::kArmed : Watched::kReadyNow;
  }

  // Starts direction i's copy once its source is readable; false when the
  // source cannot tell.
  bool Watch(int i) {
    auto self = shared_from_this();
    return conn_[i]->NotifyReadable([self, i] { self->Spawn(i); });
  }

  void Spawn(int i) {
    auto self = shared_from_this();
    if (base::GoNear([self, i] { self->Run(i); })) return;
    // At the fiber ceiling. Tearing the tunnel down here would run its
    // closes (a TLS close can write and wait) on the loop thread that
    // reported the readiness; instead the direction runs a little later,
    // on the timer's own fiber, which the loop retries until it gets one.
    // Shedding idle connections makes the room.
    (void)base::SystemClock().AfterFunc(kRetryLater, [self, i] {
      if (base::InFiber()) {
        self->Run(i);
      } else {
        self->Spawn(i);  // the process clock's thread: never copy there
      }
    });
  }

  // A direction that throws still finishes the tunnel: its sockets and
  // everything the connections hold go.
  void Run(int i) {
    std::string thrown;
    try {
      Copy(i);
    } catch (...) {
      thrown = base::CurrentExceptionText();
    }
    if (!thrown.empty()) (void)Finish(i, thrownError(thrown));
  }

  // The end of direction i: pass the end of stream on, or close both.
  Step Finish(int i, Error err) {
    if (finished_[i].exchange(true)) return Step::kDone;  // it threw after finishing
    endDirection(*conn_[1 - i], std::move(err), *conn_[0], *conn_[1], st_);
    if (left_.fetch_sub(1) != 1) return Step::kDone;
    if (onDone_) {
      auto done = std::move(onDone_);
      done(Result());
      own_[0].reset();
      own_[1].reset();
      return Step::kDone;
    }
    done_.Notify();
    return Step::kDone;
  }

  // What a direction knows of its ends' sockets; touched only by the
  // direction's own fiber (one at a time).
  struct Way {
    internal::Socket* src = nullptr;  // both set once found; valid while the relay holds the ends
    internal::Socket* dst = nullptr;
    bool noSplice = false;  // the kernel or the program ruled it out
    bool bulk = false;      // a read has filled the buffer
  };

  StreamConn* conn_[2];
  Way way_[2];
  std::shared_ptr<StreamConn> own_[2];  // RelayAsync: held until done
  std::function<void(const RelayResult&)> onDone_;
  std::atomic<int64_t> n_[2] = {0, 0};
  std::atomic<int> left_{2};
  std::atomic<bool> finished_[2] = {false, false};
  // Per direction: 0 while asking for readiness, 1 when it came during the
  // call, 2 once armed.
  std::atomic<int> watch_[2] = {0, 0};
  RelayState st_;
  base::Event done_;
};

}  // namespace

RelayResult Relay(StreamConn& a, StreamConn& b) {
  if (base::RuntimeRunning()) return std::make_shared<IdleRelay>(a, b)->Run();
  RelayState st;
  RelayResult res;
  std::atomic<int64_t> aToB{0};
  base::Task up;
  bool started = up.Start([&] { aToB = pump(b, a, st); });
  if (!started) {
    // No second task: fall back to one direction after the other would
    // deadlock interactive streams, so fail the relay instead.
    (void)a.Close();
    (void)b.Close();
    res.Err = base::New("relay: cannot start a task");
    return res;
  }
  res.BToA = pump(a, b, st);
  up.Join();
  res.AToB = aToB;
  std::lock_guard<base::ShortMutex> lk(st.mu);
  res.Err = st.first;
  return res;
}

void RelayAsync(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
                std::function<void(const RelayResult&)> done) {
  if (base::RuntimeRunning()) {
    std::make_shared<IdleRelay>(std::move(a), std::move(b), std::move(done))->Start();
    return;
  }
  auto job = std::make_shared<std::function<void()>>([a, b, done] {
    RelayResult res = Relay(*a, *b);
    done(res);
  });
  if (!base::Go([job] { (*job)(); })) {
    (void)a->Close();
    (void)b->Close();
    RelayResult res;
    res.Err = base::New("relay: cannot start a task");
    done(res);
  }
}

}  // namespace transport
