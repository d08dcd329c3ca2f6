// WebSocket transport: a stream, or a sequence of datagrams, carried as
// binary messages of one WebSocket connection (RFC 6455) over a stream from
// another transport.
//
// Every Write becomes one binary message; Read returns the payload of the
// binary messages received, never more than one message per call (a
// message longer than the buffer takes several reads, which is how a
// datagram connection delivers a datagram larger than its buffer). A text
// message fails one read with "read message is not binary" and is skipped.
//
// Close frames map to half-close: a close frame from the server makes reads
// return base::ErrEOF, whatever its status code, and is not answered until
// this side half-closes; CloseWrite sends a close frame with status 1000
// (allowing it at most a second to leave) and later writes fail with
// base::ErrClosed while reads go on. Close does both, then closes the
// stream underneath. A stream that ends without a close frame is
// base::ErrUnexpectedEOF: a possibly truncated stream is never passed off as
// complete.
//
// Frames from the server are bounded: a frame or message over the read
// limit, a control frame over 125 bytes, reserved bits or opcodes, a masked
// frame and broken fragmentation each fail the connection with a
// ProtocolError (see internal/frame.h) after a close frame with status 1009
// or 1002 is sent. No allocation ever follows a length the server claims.
//
// One reader and one writer may run at once; Close, CloseRead, CloseWrite
// and the deadline setters may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/transport/transport.h"

namespace websocket {

// The settings of an endpoint, changed by Options.
struct options {
  // TLS settings for wss URLs (applied in order over the defaults: the URL's
  // host as server name and certificate name, the system's roots).
  std::vector<tls::ClientOption> tlsConfig;
  // Headers of the opening handshake request. Starts with User-Agent only.
  std::map<std::string, std::vector<std::string>> headers;
  // Bound on one incoming message, the sum of its frames, in bytes.
  uint64_t readLimit = 0;
};

using Option = std::function<void(options&)>;

// Adds these headers to the handshake request; a name given here replaces
// the values it had (User-Agent included). "Host" replaces the URL's host in
// the request. The headers of the protocol itself (Upgrade, Connection,
// Sec-WebSocket-Key, -Version, -Extensions) cannot be set: connecting fails.
Option WithHeaders(std::map<std::string, std::vector<std::string>> headers);
// TLS options for wss URLs.
Option WithTLSOptions(std::vector<tls::ClientOption> tlsOptions);
// Bound on one incoming message (default 32 MiB).
Option WithReadLimit(uint64_t bytes);

// The handshake's User-Agent: "Tessel (OS; ARCH; RUNTIME)".
std::string UserAgent();

// Error of a handshake the server did not accept, wrapped with the detail.
extern const base::Error ErrBadHandshake;  // "websocket: bad handshake"

// Connect functions returned by the endpoints. Each call opens a stream
// through the endpoint's StreamEndpoint, runs the opening handshake bound to
// `ctx`, and returns the connection (owned by the caller) or the error; on
// failure the stream is closed.
using StreamConnectFunc = std::function<base::Result<transport::StreamConnPtr>(const base::Context& ctx)>;
using PacketConnectFunc = std::function<base::Result<transport::ConnPtr>(const base::Context& ctx)>;

// A WebSocket endpoint for `urlStr` (ws:// or wss://) whose server is
// reached through `se`, whatever host and port the URL names (they only go
// into the request). Fails with "url is invalid: %w" when `urlStr` does not
// parse.
base::Result<StreamConnectFunc> NewStreamEndpoint(std::string_view urlStr, transport::StreamEndpointPtr se,
                                                  std::vector<Option> opts = {});
// The same, as datagram connections: one datagram per binary message.
base::Result<PacketConnectFunc> NewPacketEndpoint(std::string_view urlStr, transport::StreamEndpointPtr se,
                                                  std::vector<Option> opts = {});

// Escapes a URL path as a request target needs it ("/a b" -> "/a%20b"),
// adding the leading slash when it lacks one.
std::string EscapePath(std::string_view path);

}  // namespace websocket
