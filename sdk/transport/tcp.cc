#include "sdk/transport/tcp.h"

#include "sdk/base/runtime.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "sdk/base/format.h"
#include "sdk/base/task.h"
#include "sdk/transport/internal/lookup.h"

namespace transport {

namespace {

AddrPtr SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return nullptr;
  return AddrFromSockaddr("tcp", reinterpret_cast<sockaddr*>(&ss), len);
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class TCPConn final : public StreamConn, public base::ReaderFrom, public base::WriterTo, public base::VectorWriter {
 public:
  // Takes ownership of a connected, non-blocking socket whose peer is
  // `remote`; `local` may be null, to be asked of the socket when wanted.
  TCPConn(int fd, AddrPtr local, AddrPtr remote) : sock_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

  IoResult Read(Bytes buf) override { return sock_.Recv(buf, true); }
  IoResult Write(ConstBytes data) override { return sock_.SendAll(data); }
  Error Close() override {
    Closing();
    return sock_.Close();
  }
  Error Abort() override {
    Closing();
    return sock_.Close(true);
  }
  Error CloseRead() override { return sock_.Shutdown(SHUT_RD); }
  Error CloseWrite() override { return sock_.Shutdown(SHUT_WR); }
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  base::CopyResult ReadFrom(base::Reader& src) override { return base::CopyFromWriterTo(*this, src); }
  base::CopyResult WriteTo(base::Writer& dst) override { return base::CopyToReaderFrom(dst, *this); }
  bool NotifyReadable(std::function<void()> fn) override { return sock_.NotifyReadable(std::move(fn)); }
  // Writes several buffers in one system call where possible.
  IoResult WriteV(std::span<const ConstBytes> parts) override;
  int SocketFd() override { return sock_.fd(); }

 private:
  // Ends the asking of the socket for its local address: from here on the
  // descriptor may go away (and its number be reused).
  void Closing() {
    std::lock_guard<base::ShortMutex> lk(addrMu_);
    closing_ = true;
  }

  internal::Socket sock_;
  mutable base::ShortMutex addrMu_;  // guards local_ and closing_; held over one getsockname
  mutable AddrPtr local_;
  bool closing_ = false;
  const AddrPtr remote_;
};

// Most connections never have their local address asked for, so it costs
// a system call only when it is.
AddrPtr TCPConn::LocalAddr() const {
  std::lock_guard<base::ShortMutex> lk(addrMu_);
  if (!local_ && !closing_) local_ = SockName(sock_.fd());
  return local_;
}

IoResult TCPConn::WriteV(std::span<const ConstBytes> parts) {
  size_t total = 0;
  for (auto& p : parts) total += p.size();
  size_t done = 0;
  while (done < total) {
    iovec iov[16];
    int cnt = 0;
    size_t skip = done;
    for (auto& p : parts) {
      if (cnt == 16) break;
      if (skip >= p.size()) {
        skip -= p.size();
        continue;
      }
      iov[cnt].iov_base = const_cast<uint8_t*>(p.data() + skip);
      iov[cnt].iov_len = p.size() - skip;
      skip = 0;
      ++cnt;
    }
    Error err;
    long n = sock_.Do(internal::Socket::kWrite, POLLOUT, "writev", &err, [&] {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(cnt);
      return ::sendmsg(sock_.fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (n < 0) return {done, err};
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

Error TCPConn::SetDeadline(TimePoint t) {
  if (sock_.Closed()) return base::ErrClosed;
  sock_.SetDeadlines(t);
  return Error();
}
Error TCPConn::SetReadDeadline(TimePoint t) {
  if (sock_.Closed()) return base::ErrClosed;
  sock_.SetDeadline(internal::Socket::kRead, t);
  return Error();
}
Error TCPConn::SetWriteDeadline(TimePoint t) {
  if (sock_.Closed()) return base::ErrClosed;
  sock_.SetDeadline(internal::Socket::kWrite, t);
  return Error();
}

}  // namespace

namespace internal {

namespace {

// getaddrinfo cannot be interrupted, so each lookup runs on a helper task
// that the caller may abandon when its context ends. Helpers are bounded:
// while the resolver stalls, abandoned lookups hold their slot until their
// call returns, and new lookups wait (under their context) for a free slot
// instead of piling up more blocked tasks.
class LookupSlots {
 public:
  static LookupSlots& Get() {
    static auto* slots = new LookupSlots();  // never destroyed: helpers may outlive main
    return *slots;
  }

  Error Acquire(const Context& ctx) {
    base::AfterFuncHandle stop = ctx.AfterFunc([this] {
      std::lock_guard<base::Mutex> lk(mu_);
      cv_.NotifyAll();
    });
    Error err;
    {
      base::Lock lk(mu_);
      cv_.Wait(lk, [&] { return inUse_ < kMaxLookups || ctx.Done(); });
      if (inUse_ < kMaxLookups) {
        ++inUse_;
      } else {
        err = ctx.Err();
      }
    }
    stop.Stop();
    return err;
  }

  void Release() {
    std::lock_guard<base::Mutex> lk(mu_);
    --inUse_;
    cv_.NotifyAll();
  }

  int InUse() {
    std::lock_guard<base::Mutex> lk(mu_);
    return inUse_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int inUse_ = 0;
};

struct Lookup {
  base::Event done;
  LookupResult result;
};

}  // namespace

Result<std::vector<IP>> LookupWith(const Context& ctx, std::string_view host,
                                   std::function<LookupResult(const std::string&)> resolve) {
  std::string name(host);
  if (Error e = ctx.Err()) return base::Fail(base::Wrap("lookup " + name, e));
  if (Error e = LookupSlots::Get().Acquire(ctx)) return base::Fail(base::Wrap("lookup " + name, e));
  std::shared_ptr<Lookup> lk;
  bool started = false;
  try {
    lk = std::make_shared<Lookup>();
    // A helper thread even under the fiber runtime: the call blocks its thread.
    started = base::GoBlocking([lk, name, resolve = std::move(resolve)] {
      try {
        lk->result = resolve(name);
      } catch (...) {
        lk->result = LookupResult{EAI_FAIL, 0, {}};
      }
      LookupSlots::Get().Release();
      lk->done.Notify();
    });
  } catch (...) {
    // Out of memory for the task: reported as a refused task below.
  }
  if (!started) {
    LookupSlots::Get().Release();
    return base::Fail(base::New("lookup " + name + ": cannot start a resolver task"));
  }
  if (Error e = lk->done.Wait(ctx)) return base::Fail(base::Wrap("lookup " + name, e));
  const LookupResult& r = lk->result;
  if (r.rc != 0) {
    std::string text;
    switch (r.rc) {
      case EAI_NONAME:
      case EAI_NODATA:
        text = "no such host";
        break;
      case EAI_AGAIN:
        text = "temporary failure in name resolution";
        break;
      case EAI_SYSTEM:
        text = base::ErrnoText(r.sysErrno);
        break;
      default:
        text = gai_strerror(r.rc);
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return base::Fail(base::New("lookup " + name + ": " + text));
  }
  if (r.ips.empty()) return base::Fail(base::New("lookup " + name + ": no such host"));
  return r.ips;
}

int LookupsInFlight() { return LookupSlots::Get().InUse(); }

}  // namespace internal

namespace {

// The system resolver; runs on a lookup helper task, so errno is read on the
// thread that made the call.
internal::LookupResult SystemResolve(const std::string& name) {
  internal::LookupResult out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  errno = 0;
  out.rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  out.sysErrno = errno;
  if (out.rc != 0) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    AddrPtr a = AddrFromSockaddr("ip", ai->ai_addr, ai->ai_addrlen);
    if (auto* ipa = dynamic_cast<const IPPortAddr*>(a.get())) out.ips.push_back(ipa->ip());
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

Result<std::vector<IP>> LookupIP(const Context& ctx, std::string_view host) {
  if (auto ip = ParseIP(host)) return std::vector<IP>{*ip};
  return internal::LookupWith(ctx, host, SystemResolve);
}

Result<StreamConnPtr> DialTCPAddr(const Context& ctx, const IP& ip, uint16_t port) {
  IPPortAddr target("tcp", ip, port);
  // An ended context fails the dial even where the connect would finish at once.
  if (Error err = ctx.Err()) return base::Fail(base::Errorf("dial tcp %s: %w", target.String(), err));
  sockaddr_storage ss;
  socklen_t len = target.ToSockaddr(&ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("dial tcp %s: %w", target.String(), base::Errno("socket")));
  SetNoDelay(fd);
  internal::Socket pending(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    if (e == EINPROGRESS || e == EINTR) {
      // A near peer (loopback, the same host) has answered already: asking
      // again tells so, or gives the failure, in one call, where a wait
      // would look for readiness and then fetch the outcome.
      e = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? EISCONN : errno;
    }
    if (e == EALREADY || e == EINPROGRESS || e == EINTR) {
      if (Error err = pending.WaitConnect(ctx)) {
        return base::Fail(base::Errorf("dial tcp %s: %w", target.String(), err));
      }
    } else if (e != EISCONN) {
      return base::Fail(base::Errorf("dial tcp %s: %w", target.String(), base::Errno("connect", e)));
    }
  }
  // The peer is the target: no need to ask the socket.
  return std::make_unique<TCPConn>(pending.Release(), nullptr, AddrFromSockaddr("tcp", reinterpret_cast<sockaddr*>(&ss), len));
}

Result<StreamConnPtr> TCPDialer::DialStream(const Context& ctx, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Fail(base::Errorf("dial tcp %s: %w", addr, hp.error()));
  auto port = LookupPort("tcp", hp->port);
  if (!port) return base::Fail(base::Errorf("dial tcp %s: %w", addr, port.error()));
  auto ips = LookupIP(ctx, hp->host);
  if (!ips) return base::Fail(base::Errorf("dial tcp %s: %w", addr, ips.error()));
  std::vector<Error> errs;
  for (const IP& ip : *ips) {
    auto c = DialTCPAddr(ctx, ip, *port);
    if (c) return std::move(*c);
    errs.push_back(c.error());
    if (ctx.Err()) break;
  }
  // The first failure is the most telling one, as with the system dialer.
  return base::Fail(errs.front());
}

TCPListener::TCPListener(int fd, bool wildcard) : sock_(fd), addr_(SockName(fd)), wildcard_(wildcard) {}

TCPListener::~TCPListener() = default;

Result<std::unique_ptr<TCPListener>> TCPListener::Listen(std::string_view addr) {
  auto fail = [&](Error cause) { return base::Fail(base::Errorf("listen tcp %s: %w", addr, cause)); };
  auto hp = SplitHostPort(addr);
  if (!hp) return fail(hp.error());
  auto port = LookupPort("tcp", hp->port);
  if (!port) return fail(port.error());
  IP ip;
  bool dual = false;
  if (hp->host.empty()) {
    dual = true;  // [::] with IPv4 mapped in
  } else {
    auto ips = LookupIP(Context::Background(), hp->host);
    if (!ips) return fail(ips.error());
    ip = ips->front();
    for (const IP& cand : *ips) {
      if (cand.To4()) {
        ip = cand;
        break;
      }
    }
  }
  IPPortAddr bind_addr("tcp", ip, *port);
  sockaddr_storage ss;
  socklen_t len = bind_addr.ToSockaddr(&ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::Errno("socket"));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit it, without a call of their own.
  SetNoDelay(fd);
  if (dual) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(base::Errno("bind", e));
  }
  if (::listen(fd, 4096) != 0) {
    int e = errno;
    ::close(fd);
    return fail(base::Errno("listen", e));
  }
  // An unspecified address ("0.0.0.0", "::") listens on every one as well.
  static constexpr std::array<uint8_t, 4> kAny4{};
  bool wildcard = dual || ip.bytes == IP{}.bytes || ip.To4() == kAny4;
  return std::unique_ptr<TCPListener>(new TCPListener(fd, wildcard));
}

Result<StreamConnPtr> TCPListener::Accept() {
  for (;;) {
    Error err;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    long fd = sock_.Do(internal::Socket::kRead, POLLIN, "accept", &err, [&] {
      peerLen = sizeof peer;
      return static_cast<long>(
          ::accept4(sock_.fd(), reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC));
    });
    if (fd < 0) {
      // A connection that died in the queue is not the listener's failure.
      if (auto* se = base::As<base::SyscallError>(err); se && se->Errno() == ECONNABORTED) continue;
      return base::Fail(err);
    }
    // A listener bound to one address takes connections on that address
    // only; a wildcard one leaves the local address to be asked for.
    return std::make_unique<TCPConn>(static_cast<int>(fd), wildcard_ ? nullptr : addr_,
                                     AddrFromSockaddr("tcp", reinterpret_cast<sockaddr*>(&peer), peerLen));
  }
}

Error TCPListener::Close() { return sock_.Close(); }

}  // namespace transport
