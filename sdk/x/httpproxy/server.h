// An HTTP/1.1 server over a TCP listener: one thread per connection,
// keep-alive and pipelining, time limits on request heads and idle
// connections, cancellation of a request whose client leaves, connection take-over (Hijacker), flushing,
// on-shutdown hooks, and a graceful shutdown that closes idle connections
// and waits for active ones.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sdk/base/clock.h"

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/httpproxy/http.h"

namespace httpproxy {

// Returned by Serve after Shutdown or Close: "http: Server closed".
extern const base::Error ErrServerClosed;

// The largest request head accepted, as with common servers: 1 MiB plus
// slack. Larger heads are answered with 431.
inline constexpr size_t kDefaultMaxHeaderBytes = (1 << 20) + 4096;
// A request head must arrive whole within this time (from the start of the
// connection, or from the first byte of a later request on it).
inline constexpr base::Duration kDefaultReadHeaderTimeout = std::chrono::seconds(60);
// A kept-alive connection is closed after this long without a new request.
inline constexpr base::Duration kDefaultIdleTimeout = std::chrono::seconds(120);

class Server;
namespace internal {
// Serves one connection on the calling thread, as the accept loop would.
void ServeConn(Server& s, transport::StreamConnPtr conn);
}  // namespace internal

class Server {
 public:
  explicit Server(HandlerPtr handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings; change them only before Serve.
  // Every connection's context derives from this one (default: background).
  void SetBaseContext(base::Context ctx);
  // Receives the server's diagnostics, one message per call.
  void SetErrorLog(std::function<void(const std::string&)> log);
  void SetMaxHeaderBytes(size_t n);
  void SetReadHeaderTimeout(base::Duration d);
  void SetIdleTimeout(base::Duration d);
  // Connections served at once, tunnels taken over included (default: from
  // the open-file limit). At the limit, the connection that has waited
  // longest without a request is closed to make room for a new one; with
  // none such, the new client is answered 503 at once and closed.
  void SetMaxConns(size_t n);
  // `fn` runs on a thread of its own when Shutdown starts.
  void RegisterOnShutdown(std::function<void()> fn);

  // Accepts connections until Shutdown or Close, then returns
  // ErrServerClosed; any other accept failure is returned as is. The server
  // owns the listener from here on.
  base::Error Serve(std::unique_ptr<transport::TCPListener> listener);

  // Closes the listener, closes idle connections, starts the on-shutdown
  // hooks, and waits until every tracked connection has ended or `ctx`
  // ends (then returns ctx's error; connections stay open). Taken-over
  // connections are not tracked.
  base::Error Shutdown(const base::Context& ctx);
  // Closes the listener and every tracked connection at once.
  base::Error Close();

 public:
  struct State;

 private:
  friend void internal::ServeConn(Server& s, transport::StreamConnPtr conn);
  // Shared with the connection threads, which may outlive this object
  // (a taken-over connection ends on its own time).
  std::shared_ptr<State> s_;
};

}  // namespace httpproxy
