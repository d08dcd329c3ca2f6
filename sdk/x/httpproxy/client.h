// The HTTP/1.1 client behind the forward handler: connections come from a
// dial function (TLS on top for https targets), idle connections are kept
// for reuse (closed when their peer closes, when their time is up, or when
// the process runs short of descriptors), and a body the client asked to be
// gzip'd is inflated on the fly. Redirects are not followed: a 3xx answer is
// returned as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/clock.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/io.h"
#include "sdk/transport/transport.h"
#include "sdk/x/httpproxy/http.h"

namespace httpproxy {

// Sent as User-Agent when the request carries none.
inline constexpr std::string_view kDefaultUserAgent = "Tessel-http-client/1.1";

// Do's error for a response head over the limit, or with a field too large
// to hold: "http: response header too large".
extern const base::Error ErrResponseHeaderTooLarge;
// Do's error when the response head did not come in time after the request
// was sent, or a new connection (with its TLS handshake) was not ready in
// time: "http: timeout awaiting response from destination".
extern const base::Error ErrDestinationTimeout;

// The largest response head accepted: as for requests, 1 MiB and a little.
inline constexpr size_t kDefaultMaxResponseHeaderBytes = (1 << 20) + 4096;
// A single field name or value longer than this fails the head, as it does
// for requests.
inline constexpr size_t kMaxResponseFieldBytes = 65533;

struct ClientOptions {
  size_t maxResponseHeaderBytes = kDefaultMaxResponseHeaderBytes;
  // From the last byte of the request to the response head.
  base::Duration responseHeaderTimeout = std::chrono::seconds(120);
  // For a new connection: the dial and, for https, the TLS handshake.
  base::Duration dialTimeout = std::chrono::seconds(60);
  // Idle connections kept for reuse: per origin, in all, and for how long.
  size_t maxIdlePerHost = 2;
  size_t maxIdle = 100;
  base::Duration idleTimeout = std::chrono::seconds(90);
};

struct OutgoingRequest {
  base::Context ctx = base::Context::Background();
  std::string Method;
  // The absolute target URL as text, and parsed.
  std::string RawURL;
  configurl::URL URL;
  Header header;
  // The body, or null for none. Read once; not replayed.
  std::shared_ptr<base::Reader> Body;
  // Length of Body: -1 unknown (sent chunked), 0 none.
  int64_t ContentLength = 0;
};

// Validates the method and parses the URL; errors name the problem.
base::Result<OutgoingRequest> NewRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                         std::shared_ptr<base::Reader> body);

// A response body. Reads end with base::ErrEOF; Close (or destruction)
// gives the connection back for reuse when the body was read to its end,
// and closes it otherwise.
class ResponseBody : public base::Reader {
 public:
  virtual void Close() = 0;
};

struct Response {
  int StatusCode = 0;
  Header header;
  // From Content-Length; -1 when unknown (also after inflating).
  int64_t ContentLength = -1;
  // The body was gzip'd on the wire and is inflated here.
  bool Uncompressed = false;
  std::unique_ptr<ResponseBody> Body;
};

class Client {
 public:
  using DialFunc = std::function<base::Result<transport::StreamConnPtr>(
      const base::Context& ctx, std::string_view network, std::string_view addr)>;
  // Runs a TLS client handshake over `conn` for `serverName` (takes
  // ownership; closes `conn` on failure).
  using TLSFunc = std::function<base::Result<transport::StreamConnPtr>(
      const base::Context& ctx, transport::StreamConnPtr conn, std::string_view serverName)>;

  Client(DialFunc dial, TLSFunc tls, ClientOptions opts = {});
  ~Client();

  // Sends the request and reads the response head. The request's context
  // bounds the whole exchange, body included. Safe for concurrent use.
  base::Result<std::unique_ptr<Response>> Do(OutgoingRequest& req);

  // Closes every idle connection; returns how many.
  size_t CloseIdleConnections();
  // Idle connections kept right now.
  size_t IdleConnections();

  struct Pool;

 private:
  DialFunc dial_;
  TLSFunc tls_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace httpproxy
