/*
 * Implements direct UDP over non-blocking sockets: UDPDialer resolves "host:port", connects a
 * datagram socket and wraps it in UDPConn, while UDPListener binds an unconnected socket and wraps
 * it in UDPPacketConn. Both connection types hand reads, writes and deadlines to an
 * internal::Socket, whose Do call runs a non-blocking system call under that direction's deadline.
 * boundPacketConn turns a PacketConn into a Conn fixed to one peer; it either owns the socket or
 * shares it, and a shared one ends its reads through a past read deadline instead of closing.
 * PacketListenerDialer combines these: each dial listens afresh and binds the new socket to the
 * parsed destination.
 */
#include "sdk/transport/udp.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "sdk/base/format.h"
#include "sdk/transport/tcp.h"

namespace transport {

namespace {

// Returns the socket's local address (peer false) or remote address (peer true), or null when the
// kernel call fails, as getpeername does on an unconnected socket.
AddrPtr SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return nullptr;
  return AddrFromSockaddr("udp", reinterpret_cast<sockaddr*>(&ss), len);
}

// `which` picks the direction: a negative value sets both deadlines, otherwise it is cast to
// internal::Socket::Dir, and the callers here pass 0 for reads and 1 for writes. A closed socket
// reports base::ErrClosed and keeps its deadlines.
Error SetDeadlineOn(internal::Socket& s, int which, TimePoint t) {
  if (s.Closed()) return base::ErrClosed;
  if (which < 0) {
    s.SetDeadlines(t);
  } else {
    s.SetDeadline(static_cast<internal::Socket::Dir>(which), t);
  }
  return Error();
}

// Resolves "host:port" to one UDP address, preferring IPv4 like the system dialer.
Result<IPPortAddr> ResolveUDP(const Context& ctx, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  auto port = LookupPort("udp", hp->port);
  if (!port) return base::Fail(port.error());
  auto ips = LookupIP(ctx, hp->host);
  if (!ips) return base::Fail(ips.error());
  // The first address is the fallback; the loop replaces it with the first one To4 accepts, so an
  // IPv6 address is used only when the list holds no IPv4 address.
  IP ip = ips->front();
  for (const IP& c : *ips) {
    if (c.To4()) {
      ip = c;
      break;
    }
  }
  return IPPortAddr("udp", ip, *port);
}

}  // namespace

// Both addresses are looked up once, here; either may be null if its lookup failed.
UDPConn::UDPConn(int fd) : sock_(fd), local_(SockName(fd, false)), remote_(SockName(fd, true)) {}

IoResult UDPConn::Read(Bytes buf) { return sock_.Recv(buf, false); }
IoResult UDPConn::Write(ConstBytes data) { return sock_.SendAll(data); }
Error UDPConn::Close() { return sock_.Close(); }
Error UDPConn::SetDeadline(TimePoint t) { return SetDeadlineOn(sock_, -1, t); }
Error UDPConn::SetReadDeadline(TimePoint t) { return SetDeadlineOn(sock_, 0, t); }
Error UDPConn::SetWriteDeadline(TimePoint t) { return SetDeadlineOn(sock_, 1, t); }

UDPPacketConn::UDPPacketConn(int fd) : sock_(fd), local_(SockName(fd, false)) {}

PacketConn::ReadFromResult UDPPacketConn::ReadFrom(Bytes buf) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  Error err;
  // len is reset on each run of the lambda because recvfrom shrinks it to the sender's address
  // size, and a repeated call would otherwise pass a buffer length that is too small.
  long n = sock_.Do(internal::Socket::kRead, POLLIN, "recvfrom", &err, [&] {
    len = sizeof ss;
    return ::recvfrom(sock_.fd(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  });
  // On failure the result carries no sender and a count of 0.
  if (n < 0) return {0, nullptr, err};
  return {static_cast<size_t>(n), AddrFromSockaddr("udp", reinterpret_cast<sockaddr*>(&ss), len), Error()};
}

IoResult UDPPacketConn::WriteTo(ConstBytes data, const Addr& addr) {
  std::optional<IPPortAddr> parsed;
  // Any other Addr type is reparsed from its text form; only a literal IP is accepted, never a
  // host name, and `parsed` keeps the rebuilt address alive while ipa points at it.
  const IPPortAddr* ipa = dynamic_cast<const IPPortAddr*>(&addr);
  if (!ipa) {
    auto hp = SplitHostPort(addr.String());
    std::optional<IP> ip;
    if (hp) ip = ParseIP(hp->host);
    // LookupPort lets a service name stand in for the number; when the split failed, its error is
    // carried into `port`, so the single check below rejects the address.
    auto port = hp ? LookupPort("udp", hp->port) : Result<uint16_t>(base::Fail(hp.error()));
    if (!ip || !port) return {0, base::New("write udp: address " + addr.String() + ": not an IP address")};
    parsed.emplace("udp", *ip, *port);
    ipa = &*parsed;
  }
  sockaddr_storage ss;
  IPPortAddr target = *ipa;
  // An IPv4 target on an IPv6 socket travels as a mapped address.
  if (local_ && target.ip().v4) {
    if (auto* la = dynamic_cast<const IPPortAddr*>(local_.get()); la && !la->ip().v4) {
      IP mapped;
      mapped.bytes[10] = mapped.bytes[11] = 0xff;
      std::copy(target.ip().bytes.begin(), target.ip().bytes.begin() + 4, mapped.bytes.begin() + 12);
      target = IPPortAddr("udp", mapped, target.port());
    }
  }
  socklen_t len = target.ToSockaddr(&ss);
  Error err;
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; the error comes back through err
  // instead.
  long n = sock_.Do(internal::Socket::kWrite, POLLOUT, "sendto", &err, [&] {
    return ::sendto(sock_.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss),
                    len);
  });
  if (n < 0) return {0, err};
  return {static_cast<size_t>(n), Error()};
}

Error UDPPacketConn::Close() { return sock_.Close(); }
Error UDPPacketConn::SetDeadline(TimePoint t) { return SetDeadlineOn(sock_, -1, t); }
Error UDPPacketConn::SetReadDeadline(TimePoint t) { return SetDeadlineOn(sock_, 0, t); }
Error UDPPacketConn::SetWriteDeadline(TimePoint t) { return SetDeadlineOn(sock_, 1, t); }

Result<ConnPtr> UDPDialer::DialPacket(const Context& ctx, std::string_view addr) {
  auto target = ResolveUDP(ctx, addr);
  if (!target) return base::Fail(base::Errorf("dial udp %s: %w", addr, target.error()));
  sockaddr_storage ss;
  socklen_t len = target->ToSockaddr(&ss);
  // The socket family follows the resolved address. Connecting fixes the peer, so UDPConn reads
  // and writes need no address and the kernel drops datagrams from other senders.
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("dial udp %s: %w", addr, base::Errno("socket")));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // errno is saved first because close could overwrite it.
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("dial udp %s: %w", addr, base::Errno("connect", e)));
  }
  return ConnPtr(std::make_unique<UDPConn>(fd));
}

Result<PacketConnPtr> UDPListener::ListenPacket(const Context& ctx) {
  auto fail = [&](Error cause) { return base::Fail(base::Errorf("listen udp %s: %w", Address, cause)); };
  IP ip;
  uint16_t port = 0;
  // dual stays true when no host is given: the socket binds the default-constructed IP with the
  // chosen port (0 for an empty Address, so the kernel picks one), and clearing IPV6_V6ONLY lets
  // an IPv6 socket take IPv4 traffic too.
  bool dual = true;
  if (!Address.empty()) {
    auto hp = SplitHostPort(Address);
    if (!hp) return fail(hp.error());
    auto p = LookupPort("udp", hp->port);
    if (!p) return fail(p.error());
    port = *p;
    if (!hp->host.empty()) {
      auto ips = LookupIP(ctx, hp->host);
      if (!ips) return fail(ips.error());
      // With a host, its first resolved address is bound, without the IPv4 preference that
      // ResolveUDP applies.
      ip = ips->front();
      dual = false;
    }
  }
  IPPortAddr bind_addr("udp", ip, port);
  sockaddr_storage ss;
  socklen_t len = bind_addr.ToSockaddr(&ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::Errno("socket"));
  if (dual) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(base::Errno("bind", e));
  }
  return PacketConnPtr(std::make_unique<UDPPacketConn>(fd));
}

namespace {

// A datagram socket bound to one peer: writes go to it, datagrams from
// anyone else are dropped. Owns the socket, or shares it (see
// NewSharedBoundPacketConn).
class boundPacketConn final : public Conn {
 public:
  // remote must be non-null: it is dereferenced here to build key_, the text every accepted sender
  // must match.
  boundPacketConn(std::shared_ptr<PacketConn> pc, AddrPtr remote, bool shared)
      : PacketConn_(std::move(pc)), remoteAddr_(std::move(remote)), key_(remoteAddr_->String()), shared_(shared) {
    // A previous user may have left its interrupting deadline behind.
    if (shared_) (void)PacketConn_->SetReadDeadline(kNoDeadline);
  }
  // Destroying a shared connection runs Close, so a Read still blocked on the shared socket wakes
  // up; an owned socket is left to the release of the shared pointer.
  ~boundPacketConn() override {
    if (shared_) (void)Close();
  }

  IoResult Read(Bytes buf) override {
    // Loops until a datagram from key_ arrives. closed_ is checked again after ReadFrom because
    // Close on a shared socket makes ReadFrom fail through the past deadline, and that failure
    // must show as ErrClosed rather than as a timeout.
    for (;;) {
      if (closed_) return {0, base::ErrClosed};
      auto r = PacketConn_->ReadFrom(buf);
      if (closed_) return {0, base::ErrClosed};
      if (r.err) return {r.n, r.err};
      if (r.addr && r.addr->String() == key_) return {r.n, Error()};
      // From someone else: dropped.
    }
  }
  IoResult Write(ConstBytes data) override {
    if (closed_) return {0, base::ErrClosed};
    return PacketConn_->WriteTo(data, *remoteAddr_);
  }
  Error Close() override {
    // exchange lets only the first Close act; every later call returns ErrClosed.
    if (closed_.exchange(true)) return base::ErrClosed;
    if (!shared_) return PacketConn_->Close();
    (void)PacketConn_->SetReadDeadline(transport::kDeadlinePast);
    return Error();
  }
  AddrPtr LocalAddr() const override { return PacketConn_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return remoteAddr_; }
  Error SetDeadline(TimePoint t) override { return PacketConn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return PacketConn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return PacketConn_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<PacketConn> PacketConn_;
  const AddrPtr remoteAddr_;
  const std::string key_;  // remoteAddr_'s text form, which senders must match
  const bool shared_;
  std::atomic<bool> closed_{false};
};

}  // namespace

ConnPtr NewBoundPacketConn(PacketConnPtr pc, AddrPtr remote) {
  return std::make_unique<boundPacketConn>(std::move(pc), std::move(remote), false);
}

ConnPtr NewSharedBoundPacketConn(std::shared_ptr<PacketConn> pc, AddrPtr remote) {
  return std::make_unique<boundPacketConn>(std::move(pc), std::move(remote), true);
}

// The destination is parsed before listening, so a bad address opens no socket.
Result<ConnPtr> PacketListenerDialer::DialPacket(const Context& ctx, std::string_view addr) {
  auto na = MakeNetAddr("udp", addr);
  if (!na) return base::Fail(na.error());
  auto pc = Listener->ListenPacket(ctx);
  if (!pc) return base::Fail(base::Errorf("could not create PacketConn: %w", pc.error()));
  return NewBoundPacketConn(std::move(*pc), std::move(*na));
}

}  // namespace transport
