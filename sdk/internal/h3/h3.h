// HTTP/3 over QUIC (ngtcp2 + nghttp3 + GnuTLS inside).
//
// A ClientConn runs over a connected datagram connection (transport::Conn
// from a PacketDialer). Many requests share it. Each request is a `Stream`,
// usable as a StreamConn: Write sends request body bytes (DATA frames),
// CloseWrite ends the request body (FIN), Read returns response body bytes
// and base::ErrEOF at the server's FIN. That serves CONNECT tunnels as well
// as ordinary requests.
//
// One pump task per connection owns the QUIC and HTTP/3 state; a second
// task only reads datagrams and hands them over. Library callbacks only
// buffer and signal; Stream calls change stream state and wake the pump.
//
// Memory is bounded per stream: a stream's receive window is only extended
// as its reader consumes bytes, so a stream whose reader stops holds at most
// `Options::StreamWindow` unread bytes. Writes block while a stream has
// `Options::SendBuffer` bytes not yet acknowledged by the peer (QUIC sends
// again from those bytes, so they are kept until then).
//
// The server's certificate is checked by our own tls::CertVerifier, called
// from the TLS handshake.
//
// Thread safety: a ClientConn is safe for concurrent use. A Stream follows
// the StreamConn rule: one reader and one writer at a time, Close and the
// deadline setters from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/internal/httpstream/httpstream.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/transport/transport.h"

namespace h3 {

using httpstream::GetHeader;
using httpstream::HeaderField;
using httpstream::Headers;
using httpstream::Request;
using httpstream::Response;
using httpstream::ResponseHead;
// The peer reset a stream, or the connection went away under it; Code() is
// the HTTP/3 error code (kRequestCancelled, kConnectError, ...).
using httpstream::StreamError;
// A request stream: Write sends DATA, CloseWrite ends the request body
// (FIN), Close resets it (H3_REQUEST_CANCELLED) unless both sides have
// ended. Destroying it closes it.
using httpstream::Stream;

// HTTP/3 application error codes used on streams and connections.
inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kRequestCancelled = 0x10c;
inline constexpr uint64_t kConnectError = 0x10f;

struct Options {
  // Receive window of each stream: the most unread bytes a stream holds.
  uint32_t StreamWindow = 256 * 1024;
  // Receive window of the connection.
  uint32_t ConnWindow = 4 * 1024 * 1024;
  // Bytes a stream keeps unacknowledged before Write blocks.
  size_t SendBuffer = 256 * 1024;
  // Largest header block accepted (names plus values).
  size_t MaxHeaderBytes = 64 * 1024;
  // Concurrent requests the peer may open (servers) and the idle time-out.
  uint64_t MaxStreams = 256;
  base::Duration IdleTimeout = std::chrono::seconds(30);
  // Client: PING after this much quiet so that an idle connection (and its
  // idle tunnels) outlives IdleTimeout; zero: none.
  base::Duration KeepAlive = std::chrono::seconds(10);
};

struct ClientConfig {
  // The server's name: sent as SNI (unless an IP literal) and checked
  // against the certificate by the default verifier.
  std::string ServerName;
  // Decides on the server's certificates; null means
  // tls::StandardCertVerifier(ServerName, Roots).
  std::shared_ptr<const tls::CertVerifier> Verifier;
  // Roots for the default verifier; null means the system's.
  std::shared_ptr<const tls::CertPool> Roots;
  Options Opts;
};

class Session;

// A client connection. Create with Dial; share by shared_ptr. Its streams
// keep it alive; it ends on Close (CONNECTION_CLOSE with H3_NO_ERROR), when
// the last reference goes, or when the server or the network ends it.
class ClientConn {
 public:
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Starts a request. `request` holds the pseudo-headers (CONNECT has only
  // ":method" and ":authority") and then the regular fields; names are
  // sent in lower case. With `endStream` the request has no body. Does not
  // block: the request is queued (also while the server's stream limit is
  // reached).
  base::Result<std::unique_ptr<Stream>> OpenStream(const Headers& request, bool endStream);
  // Whether new requests can still be started.
  bool CanTakeNewRequest() const;
  // Why the connection ended; null while it is usable.
  base::Error Err() const;
  // Ends the connection gracefully; every stream fails.
  base::Error Close();

  transport::AddrPtr LocalAddr() const;
  transport::AddrPtr RemoteAddr() const;

 private:
  friend base::Result<std::shared_ptr<ClientConn>> Dial(const base::Context& ctx, transport::ConnPtr conn,
                                                        const ClientConfig& cfg);
  explicit ClientConn(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  std::shared_ptr<Session> s_;
};

// Runs the QUIC handshake (ALPN "h3") over `conn` and sets up HTTP/3.
// Takes ownership of conn. Bound to ctx: when it ends first, the
// connection is closed and ctx's error returned.
base::Result<std::shared_ptr<ClientConn>> Dial(const base::Context& ctx, transport::ConnPtr conn,
                                               const ClientConfig& cfg);

// Dials `addr` with `dialer`, then Dial.
base::Result<std::shared_ptr<ClientConn>> DialAddr(const base::Context& ctx, transport::PacketDialer& dialer,
                                                   std::string_view addr, const ClientConfig& cfg);

// Opens a CONNECT tunnel to `authority` (host:port) and waits for the
// response head. A non-2xx answer is returned with the stream (to read a
// body); the caller decides.
struct ConnectResult {
  std::unique_ptr<Stream> Tunnel;
  ResponseHead Head;
};
base::Result<ConnectResult> Connect(const base::Context& ctx, ClientConn& conn, std::string_view authority,
                                    const Headers& extra = {});

// Sends `req` and reads the response; the body of a 2xx answer is read up to
// `maxBodyBytes` (more: "http3: response body too large" in BodyErr). Bound
// to ctx: when it ends, the stream is reset and ctx's error returned.
base::Result<Response> RoundTrip(const base::Context& ctx, ClientConn& conn, const Request& req,
                                 size_t maxBodyBytes = 1 << 20);

}  // namespace h3
