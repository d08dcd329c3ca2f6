// HTTP/2 client connection over any StreamConn (nghttp2 inside).
//
// The connection runs over a stream the caller has already set up: a TLS
// connection that agreed on ALPN "h2", or a plain stream to a server that
// speaks cleartext HTTP/2 with prior knowledge. Many requests share it.
//
// Each request is a `Stream`, usable as a StreamConn: Write sends request
// body bytes (DATA frames), CloseWrite ends the request body (END_STREAM),
// Read returns response body bytes and base::ErrEOF at the server's
// END_STREAM. That serves both ordinary requests (DNS over HTTPS) and
// CONNECT tunnels.
//
// Memory is bounded per stream: a stream's receive window is only
// re-opened as its reader consumes bytes, so a stream whose reader stops
// holds at most `Options::StreamWindow` unread bytes and the server stalls
// on that stream alone (the connection window is re-opened on arrival).
// Writes block while a stream has `Options::SendBuffer` bytes queued.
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
#include "sdk/transport/transport.h"

namespace h2 {

using httpstream::GetHeader;
using httpstream::HeaderField;
using httpstream::Headers;
using httpstream::Request;
using httpstream::Response;
using httpstream::ResponseHead;
// The server reset a stream, or the connection went away under it; Code()
// is the HTTP/2 error code (NGHTTP2_CANCEL = 8, NGHTTP2_REFUSED_STREAM = 7).
using httpstream::StreamError;
// A request stream (ID 1, 3, 5, ...): Write sends DATA, CloseWrite ends
// the request body (END_STREAM), Close resets it (RST_STREAM CANCEL) unless
// both sides have ended. Destroying it closes it.
using httpstream::Stream;

struct Options {
  // Receive window of each stream: the most unread bytes a stream holds.
  uint32_t StreamWindow = 256 * 1024;
  // Receive window of the connection.
  uint32_t ConnWindow = 4 * 1024 * 1024;
  // Bytes a stream queues for sending before Write blocks.
  size_t SendBuffer = 64 * 1024;
  // Largest response header block accepted (names plus values).
  size_t MaxHeaderBytes = 64 * 1024;
};

// A client connection. Create with NewClientConn; share by shared_ptr. Its
// streams keep it alive; it ends when the last reference goes, on Close, or
// when the server or the underlying stream ends it.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Starts a request. `request` holds the pseudo-headers (":method",
  // ":scheme", ":authority", ":path"; CONNECT has only ":method" and
  // ":authority") and then the regular fields; names are sent in lower case.
  // With `endStream` the request has no body (END_STREAM on HEADERS);
  // otherwise the body is written to the stream. Does not block: the
  // request is queued (also when the server's stream limit is reached).
  base::Result<std::unique_ptr<Stream>> OpenStream(const Headers& request, bool endStream);

  // Whether new streams can still be opened: the connection is alive, the
  // server has not sent GOAWAY and stream identifiers are left.
  bool CanTakeNewRequest() const;
  // Why the connection ended; null while it is usable or draining.
  base::Error Err() const;
  // Ends the connection: every stream fails, the underlying stream closes.
  base::Error Close();

  transport::AddrPtr LocalAddr() const;
  transport::AddrPtr RemoteAddr() const;

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<ClientConn>> NewClientConn(transport::StreamConnPtr conn, const Options& opts);
  ClientConn();
  std::unique_ptr<Impl> impl_;
};

// Starts an HTTP/2 client over `conn` (connection preface and SETTINGS are
// sent at once; the server's are not waited for). Takes ownership of conn.
base::Result<std::shared_ptr<ClientConn>> NewClientConn(transport::StreamConnPtr conn, const Options& opts = {});

// Sends `req` and reads the response; the body of a 2xx answer is read up to
// `maxBodyBytes` (more: "http2: response body too large" in BodyErr). Bound
// to ctx: when it ends, the stream is reset and ctx's error returned.
base::Result<Response> RoundTrip(const base::Context& ctx, ClientConn& conn, const Request& req,
                                 size_t maxBodyBytes = 1 << 20);

}  // namespace h2
