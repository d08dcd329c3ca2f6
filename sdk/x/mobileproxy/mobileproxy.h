// The local proxy service: turns a transport configuration text into a
// stream dialer and runs an HTTP proxy on a local TCP address whose
// outgoing connections all go through that dialer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/error.h"
#include "sdk/transport/transport.h"
#include "sdk/x/httpproxy/httpproxy.h"
#include "sdk/x/httpproxy/server.h"

namespace mobileproxy {

// The process-wide logger: receives one message per call (server
// diagnostics, shutdown failures). Discards messages until set; set it
// once at start-up, before RunProxy.
void SetLogger(std::function<void(const std::string&)> logger);

// Holds one transport dialer, so that a host application holds an object
// of this service rather than a transport interface.
class StreamDialer final : public transport::StreamDialer {
 public:
  explicit StreamDialer(transport::StreamDialerPtr d) : dialer_(std::move(d)) {}
  base::Result<transport::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view addr) override {
    return dialer_->DialStream(ctx, addr);
  }

 private:
  transport::StreamDialerPtr dialer_;
};

// A dialer for a configuration text (blank: direct TCP). The registry's
// error is returned unchanged.
base::Result<std::shared_ptr<StreamDialer>> NewStreamDialerFromConfig(std::string_view transportConfig);

// A running proxy. Owned by its creator; Stop it once.
class Proxy {
 public:
  Proxy(std::string host, int64_t port, std::shared_ptr<httpproxy::ProxyHandler> handler,
        std::shared_ptr<httpproxy::Server> server)
      : host_(std::move(host)), port_(port), proxyHandler_(std::move(handler)), server_(std::move(server)) {}
  ~Proxy();

  const std::string& Host() const { return host_; }
  int64_t Port() const { return port_; }

  // Stops accepting, cancels every request and tunnel in flight, and waits
  // up to `timeoutSeconds` for connections to finish before closing them.
  void Stop(int timeoutSeconds);

 private:
  std::string host_;
  int64_t port_;
  std::shared_ptr<httpproxy::ProxyHandler> proxyHandler_;
  std::shared_ptr<httpproxy::Server> server_;
};

// Listens on `localAddress` (host:port; port 0 picks a free one) and serves
// the proxy there on a background thread.
base::Result<std::unique_ptr<Proxy>> RunProxy(std::string_view localAddress, std::shared_ptr<StreamDialer> dialer);

}  // namespace mobileproxy
