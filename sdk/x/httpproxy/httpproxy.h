// The HTTP proxy handler: CONNECT tunnels and absolute-URL forwarding, both
// through a StreamDialer, and a fallback for everything else.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/io.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/transport/transport.h"
#include "sdk/x/httpproxy/client.h"
#include "sdk/x/httpproxy/http.h"

namespace httpproxy {

// How long a tunnel's dial may take, as long as a request head may.
inline constexpr base::Duration kDefaultDialTimeout = std::chrono::seconds(60);

// Builds a dialer from a configuration text (for the Transport header).
using StreamDialerParser =
    std::function<base::Result<transport::StreamDialerPtr>(const base::Context&, std::string_view)>;

// Routes CONNECT to the connect handler, requests with an absolute target
// to the forward handler, and the rest to FallbackHandler (404 when unset).
class ProxyHandler final : public Handler, public IdleReleaser {
 public:
  ProxyHandler(HandlerPtr connect, HandlerPtr forward)
      : connectHandler_(std::move(connect)), forwardHandler_(std::move(forward)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override;
  // The forward client's idle origin connections.
  size_t ReleaseIdle() override;

  // Set before serving; read by every request.
  HandlerPtr FallbackHandler;

 private:
  HandlerPtr connectHandler_;
  HandlerPtr forwardHandler_;
};

// The connect handler (NewConnectHandler), which options adjust.
class connectHandler;
using HandlerOption = std::function<void(connectHandler&)>;

// Sets the connect handler's dial limit.
HandlerOption WithDialTimeout(base::Duration d);

// Whether `err` is a cancellation: "context canceled" in its chain, or a
// message ending in "operation was canceled".
bool isCancelledError(const base::Error& err);

std::shared_ptr<ProxyHandler> NewProxyHandler(transport::StreamDialerPtr dialer);
HandlerPtr NewConnectHandler(transport::StreamDialerPtr dialer, const std::vector<HandlerOption>& options = {});
HandlerPtr NewForwardHandler(transport::StreamDialerPtr dialer);
// As NewForwardHandler, with the TLS client used for https targets given
// by the caller (tests use it to trust their own CA).
HandlerPtr NewForwardHandlerWithTLS(transport::StreamDialerPtr dialer, Client::TLSFunc tls);
// As NewForwardHandlerWithTLS, with the client's limits given (tests use
// short ones).
HandlerPtr NewForwardHandlerWithOptions(transport::StreamDialerPtr dialer, Client::TLSFunc tls, ClientOptions opts);

// The TLS client for https targets: server name and certificate checked
// against the URL's host, the system's trust store.
Client::TLSFunc DefaultForwardTLS();
// The same, trusting `roots` instead of the system's store (for tests).
Client::TLSFunc ForwardTLSWithRoots(std::shared_ptr<const tls::CertPool> roots);

}  // namespace httpproxy
