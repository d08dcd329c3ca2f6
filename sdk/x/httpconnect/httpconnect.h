// HTTP CONNECT client: streams to a target through an HTTP proxy.
//
// A ConnectClient sends a CONNECT request for the target's `host:port`
// through a ProxyRoundTripper; once the proxy answers 200, the request body
// carries the caller's bytes to the target and the response body carries
// the bytes back. Three proxy transports exist:
//   NewHTTPProxyTransport  HTTP/1.1 over TLS, or plain TCP; one proxy
//                          connection per tunnel;
//   NewH2ProxyTransport    HTTP/2 over TLS (ALPN h2) or cleartext with prior
//                          knowledge; tunnels are streams of one shared
//                          connection (END_STREAM is the half-close);
//   NewH3ProxyTransport    HTTP/3 over QUIC on a datagram socket of the
//                          caller's.
// The HTTP/1.1 and HTTP/2 transports reach the proxy through a base
// StreamDialer, so they stack on other transports.
//
// Opening a connection to the proxy (the base dial and the TLS or QUIC
// handshake) is bounded by a handshake limit, kDefaultHandshakeTimeout
// unless WithHandshakeTimeout says otherwise, besides the dial's own context.
// HTTP/2 and HTTP/3 open their shared connection in one attempt at a time:
// every dial that needs it waits for that attempt under its own context and
// leaves when that context ends; a failed attempt fails all of its waiters
// at once, and the next dial starts a new one.
//
// Transports and clients are immutable after construction and safe for
// concurrent DialStream calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/clock.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/internal/http1/http1.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/transport/transport.h"

namespace httpconnect {

// Header fields, keys in canonical form ("Proxy-Authorization").
using Header = http1::Header;

// One CONNECT request.
struct Request {
  std::string Method = "CONNECT";
  std::string URL;        // scheme "://" authority
  std::string Authority;  // the target's host:port
  httpconnect::Header Header;
};

// The proxy's answer. For a 200, `Body` is the tunnel: reads are the
// response body, writes the request body, CloseWrite ends the request body.
// For any other status `Body` is null (the exchange has been closed).
struct Response {
  int StatusCode = 0;
  httpconnect::Header Header;
  transport::StreamConnPtr Body;
};

// An HTTP client transport that carries CONNECT requests to one proxy.
class ProxyRoundTripper {
 public:
  virtual ~ProxyRoundTripper() = default;
  // Sends `req` and waits for the response head, under `ctx`.
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
  // "http" or "https": whether the proxy is reached over TLS.
  virtual std::string Scheme() const = 0;
};
using ProxyRoundTripperPtr = std::shared_ptr<ProxyRoundTripper>;

// How long opening a connection to the proxy may take by default.
inline constexpr base::Duration kDefaultHandshakeTimeout = std::chrono::seconds(10);

// Settings of a proxy transport, changed by TransportOptions in order.
struct transportConfig {
  std::vector<tls::ClientOption> tlsOptions;
  bool plainHTTP = false;
  base::Duration handshakeTimeout = kDefaultHandshakeTimeout;
};
using TransportOption = std::function<void(transportConfig&)>;

// Appends TLS options for the connection to the proxy; clears plainHTTP.
TransportOption WithTLSOptions(std::vector<tls::ClientOption> options);
// No TLS to the proxy: HTTP/1.1 over TCP, or cleartext HTTP/2.
TransportOption WithPlainHTTP();
// Bounds opening a connection to the proxy: the base dial plus the TLS or
// QUIC handshake. A connection not ready by then fails its dials with
// "proxy handshake timed out after %s" (wrapping base::ErrDeadlineExceeded).
// Zero or less restores the default.
TransportOption WithHandshakeTimeout(base::Duration limit);

// HTTP/1.1. Fails with "dialer must not be nil", or "failed to parse proxy
// address %s: %w".
base::Result<ProxyRoundTripperPtr> NewHTTPProxyTransport(transport::StreamDialerPtr dialer, std::string_view proxyAddr,
                                                         const std::vector<TransportOption>& options = {});
// HTTP/2; errors as above.
base::Result<ProxyRoundTripperPtr> NewH2ProxyTransport(transport::StreamDialerPtr dialer, std::string_view proxyAddr,
                                                       const std::vector<TransportOption>& options = {});
// HTTP/3 over `conn`, which the transport shares between its QUIC
// connections (the caller keeps it open while the transport lives). A proxy
// given by name is resolved when a connection is opened. Fails with "conn
// must not be nil" or "failed to parse proxy address %s: %w".
base::Result<ProxyRoundTripperPtr> NewH3ProxyTransport(std::shared_ptr<transport::PacketConn> conn,
                                                       std::string_view proxyAddr,
                                                       const std::vector<TransportOption>& options = {});

// Settings of a ConnectClient, changed by ClientOptions in order.
struct clientConfig {
  Header headers;
};
using ClientOption = std::function<void(clientConfig&)>;

// Sends these header fields with every CONNECT (replaces earlier ones).
ClientOption WithHeaders(Header headers);

// A StreamDialer whose streams are CONNECT tunnels through a proxy.
class ConnectClient final : public transport::StreamDialer {
 public:
  ConnectClient(ProxyRoundTripperPtr proxyRT, Header headers)
      : proxyRT_(std::move(proxyRT)), headers_(std::move(headers)) {}

  // A tunnel to `remoteAddr`. The tunnel stays bound to ctx: when ctx ends,
  // so does the tunnel (reads and writes fail with ctx's error). Its
  // LocalAddr is null; its RemoteAddr is `remoteAddr`.
  // Errors: "failed to parse remote address %s: %w", "failed to create
  // request: %w", "do: %w" (proxy unreachable, TLS or QUIC failure,
  // cancellation), "unexpected status code: %d".
  base::Result<transport::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view remoteAddr) override;

 private:
  const ProxyRoundTripperPtr proxyRT_;
  const Header headers_;
};

// Fails with "transport must not be nil".
base::Result<std::shared_ptr<ConnectClient>> NewConnectClient(ProxyRoundTripperPtr proxyRT,
                                                              const std::vector<ClientOption>& options = {});

}  // namespace httpconnect
