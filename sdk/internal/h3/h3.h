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
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/transport/transport.h"

namespace h3 {

struct HeaderField {
  std::string Name;  // lower case on the wire; pseudo-headers start with ':'
  std::string Value;
};
using Headers = std::vector<HeaderField>;

// The first value of `name` (compared without regard to case), or empty.
std::string_view GetHeader(const Headers& headers, std::string_view name);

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

// The peer reset a stream, or the connection went away under it.
class StreamError final : public base::ErrorValue {
 public:
  explicit StreamError(uint64_t code) : code_(code) {}
  std::string Message() const override;
  // The HTTP/3 error code (kRequestCancelled, kConnectError, ...).
  uint64_t Code() const { return code_; }

 private:
  uint64_t code_;
};

// A response: the final (non-1xx) status and header fields.
struct ResponseHead {
  int Status = 0;
  Headers Header;  // without pseudo-headers
};

class Session;

// One request/response exchange. Destroying it closes it.
class Stream final : public transport::StreamConn {
 public:
  ~Stream() override;

  // Client side: waits for the response head. Fails with the stream's
  // error, or with ctx's error when ctx ends first (the stream is then
  // reset).
  base::Result<ResponseHead> AwaitResponse(const base::Context& ctx);
  // Server side: the request's fields, pseudo-headers included.
  const Headers& Request() const;
  // Server side: sends the response head; the body is what is written.
  base::Error Respond(int status, const Headers& header = {});

  // Body bytes from the peer; base::ErrEOF after its FIN.
  base::IoResult Read(base::Bytes buf) override;
  // Body bytes to the peer. Returns once all are queued for sending.
  base::IoResult Write(base::ConstBytes data) override;
  // FIN after what was written.
  base::Error CloseWrite() override;
  // Drops unread and future bytes from the peer.
  base::Error CloseRead() override;
  // Resets the stream (H3_REQUEST_CANCELLED) unless both sides have ended.
  base::Error Close() override;
  // Resets the stream with `code`.
  base::Error Abort(uint64_t code);

  transport::AddrPtr LocalAddr() const override;
  transport::AddrPtr RemoteAddr() const override;
  base::Error SetDeadline(base::TimePoint t) override;
  base::Error SetReadDeadline(base::TimePoint t) override;
  base::Error SetWriteDeadline(base::TimePoint t) override;

  // The QUIC stream identifier; -1 until the stream is opened.
  int64_t ID() const;
  // Received bytes not yet read (for tests and diagnostics).
  size_t Buffered() const;

  struct State;

 private:
  friend class Session;
  friend class ClientConn;
  friend class ServerConn;
  Stream(std::shared_ptr<Session> s, std::shared_ptr<State> st);
  std::shared_ptr<Session> s_;
  std::shared_ptr<State> st_;
};

// A client connection. Create with Dial; share by shared_ptr. Its streams
// keep it alive; it ends on Close (CONNECTION_CLOSE with H3_NO_ERROR), when
// the last reference goes, or when the server or the network ends it.
class ClientConn {
 public:
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Starts a request. `request` holds the pseudo-headers (CONNECT has only
  // ":method" and ":authority") and then the regular fields. With
  // `endStream` the request has no body. Does not block: the request is
  // queued (also while the server's stream limit is reached).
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

// A datagram connection to `remote` over an unconnected socket shared with
// other users (one reader at a time): Read keeps only datagrams from
// `remote`, Write sends to it. Close ends this connection's reads and
// writes (a blocked Read is interrupted through the socket's read
// deadline) but leaves the socket open.
transport::ConnPtr NewBoundPacketConn(std::shared_ptr<transport::PacketConn> pc, transport::AddrPtr remote);

// Opens a CONNECT tunnel to `authority` (host:port) and waits for the
// response head. A non-2xx answer is returned with the stream (to read a
// body); the caller decides.
struct ConnectResult {
  std::unique_ptr<Stream> Tunnel;
  ResponseHead Head;
};
base::Result<ConnectResult> Connect(const base::Context& ctx, ClientConn& conn, std::string_view authority,
                                    const Headers& extra = {});

// A whole request with a body in memory.
struct Request {
  std::string Method = "GET";
  std::string Scheme = "https";
  std::string Authority;
  std::string Path = "/";
  Headers Header;
  std::string Body;
};
struct Response {
  int Status = 0;
  Headers Header;
  std::string Body;
};
base::Result<Response> RoundTrip(const base::Context& ctx, ClientConn& conn, const Request& req,
                                 size_t maxBodyBytes = 1 << 20);

// Server side, for test servers: one QUIC connection of a server whose
// socket is read elsewhere. Datagrams from the client go to Deliver; the
// connection sends with `send`. Requests are taken with Accept.
struct ServerConfig {
  std::string CertFile;  // PEM chain
  std::string KeyFile;   // PEM key
  Options Opts;
};
class ServerConn {
 public:
  ~ServerConn();
  // `first` is the client's first datagram (an Initial packet).
  static base::Result<std::unique_ptr<ServerConn>> New(const ServerConfig& cfg, base::ConstBytes first,
                                                       transport::AddrPtr local, transport::AddrPtr remote,
                                                       std::function<base::Error(base::ConstBytes)> send);
  void Deliver(base::ConstBytes datagram);
  // The destination connection ID of a client's Initial packet; empty for
  // any other datagram. A new one from a known address is a new connection.
  static std::string InitialDCID(base::ConstBytes datagram);
  // The next request stream (its head complete); fails when the connection
  // ended.
  base::Result<std::unique_ptr<Stream>> Accept();
  // Whether the connection has ended (closed, drained or failed).
  bool Done() const;
  base::Error Close();

 private:
  explicit ServerConn(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  std::shared_ptr<Session> s_;
};

}  // namespace h3
