// Direct TCP: the dialer at the bottom of every stream pipeline, and a
// listener.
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

// The system's TCP dialer with default settings: resolves names with the
// system resolver, tries each address in turn, connects under the context.
class TCPDialer final : public StreamDialer {
 public:
  Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view addr) override;
};

// Resolves `host` with the system resolver under `ctx`; IP literals are
// returned as they are.
Result<std::vector<IP>> LookupIP(const Context& ctx, std::string_view host);

// Connects a TCP socket to `ip:port` under `ctx`. TCP connections, dialled
// or accepted, have write coalescing (Nagle) off: every write leaves at once
// in segments of its own, which the traffic-shaping transports rely on. They
// offer the ReadFrom, WriteTo and vectored-write fast paths, and SocketFd.
Result<StreamConnPtr> DialTCPAddr(const Context& ctx, const IP& ip, uint16_t port);

// A listening TCP socket.
class TCPListener {
 public:
  // Listens on `addr` ("host:port"; empty host: all interfaces, both
  // families). Errors as "listen tcp %s: %v".
  static Result<std::unique_ptr<TCPListener>> Listen(std::string_view addr);
  ~TCPListener();
  // Waits for the next connection; base::ErrClosed after Close.
  Result<StreamConnPtr> Accept();
  Error Close();
  AddrPtr Addr() const { return addr_; }

 private:
  TCPListener(int fd, bool wildcard);
  internal::Socket sock_;
  AddrPtr addr_;
  bool wildcard_;  // bound to every address, so connections differ in theirs
};

}  // namespace transport
