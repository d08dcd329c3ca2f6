// Direct TCP: the dialer at the bottom of every stream pipeline, the
// connection type it returns, and a listener.
//
// Signals: a thread (not a fiber of the runtime) blocked in a call on a TCP
// or UDP socket of this library waits in ppoll and is woken by SIGURG when another thread closes the
// socket or changes its deadline. The library installs an empty handler for
// SIGURG (process-wide, without SA_RESTART) and keeps SIGURG blocked in every
// thread that has waited in such a call, unblocking it only inside ppoll. A
// program that uses SIGURG itself (out-of-band TCP data) must not rely on
// receiving it in those threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sdk/transport/internal/socket.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/transport.h"

namespace transport {

// A TCP connection. Write coalescing (Nagle) is off: every write leaves at
// once in segments of its own, which the traffic-shaping transports rely on.
class TCPConn final : public StreamConn, public base::ReaderFrom, public base::WriterTo, public base::VectorWriter {
 public:
  // Takes ownership of a connected, non-blocking socket.
  explicit TCPConn(int fd);
  ~TCPConn() override;

  IoResult Read(Bytes buf) override;
  IoResult Write(ConstBytes data) override;
  Error Close() override;
  Error Abort() override;
  Error CloseRead() override;
  Error CloseWrite() override;
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  base::CopyResult ReadFrom(base::Reader& src) override;
  base::CopyResult WriteTo(base::Writer& dst) override;
  bool NotifyReadable(std::function<void()> fn) override { return sock_.NotifyReadable(std::move(fn)); }

  // Writes several buffers in one system call where possible.
  IoResult WriteV(std::span<const ConstBytes> parts) override;
  int SocketFd() override { return sock_.fd(); }
  // The socket, for options such as the hop limit. Valid while not closed.
  int fd() const { return sock_.fd(); }

 private:
  internal::Socket sock_;
  AddrPtr local_;
  AddrPtr remote_;
};

// The system's TCP dialer with default settings: resolves names with the
// system resolver, tries each address in turn, connects under the context.
class TCPDialer final : public StreamDialer {
 public:
  Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view addr) override;
};

// Resolves `host` with the system resolver under `ctx`; IP literals are
// returned as they are.
Result<std::vector<IP>> LookupIP(const Context& ctx, std::string_view host);

// Connects a TCP socket to `ip:port` under `ctx`.
Result<std::unique_ptr<TCPConn>> DialTCPAddr(const Context& ctx, const IP& ip, uint16_t port);

// A listening TCP socket.
class TCPListener {
 public:
  // Listens on `addr` ("host:port"; empty host: all interfaces, both
  // families). Errors as "listen tcp %s: %v".
  static Result<std::unique_ptr<TCPListener>> Listen(std::string_view addr);
  ~TCPListener();
  // Waits for the next connection; base::ErrClosed after Close.
  Result<std::unique_ptr<TCPConn>> Accept();
  Error Close();
  AddrPtr Addr() const { return addr_; }

 private:
  explicit TCPListener(int fd);
  internal::Socket sock_;
  AddrPtr addr_;
};

}  // namespace transport
