// DNS resolvers over UDP, TCP and HTTPS, and the stream dialer that resolves
// host names through one of them instead of the system resolver.
//
// Each resolver reaches its server through a dialer of the transport layer,
// so DNS traffic can itself travel through any pipeline. Resolvers are
// immutable after construction and safe for concurrent queries: every query
// has its own socket, stream or HTTP request, its own ID and its own
// buffers. A query ends when its context is cancelled or its deadline
// passes, also while it waits for a reply.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/dns/message.h"
#include "sdk/transport/transport.h"

namespace dns {

// Categories of query failures, compared by identity with base::Is. A
// failed query returns an error whose message is the category's, ": ", and
// the detailed cause, which stays reachable in the chain.
extern const base::Error ErrBadRequest;   // "request input is invalid"
extern const base::Error ErrDial;         // "dial DNS resolver failed"
extern const base::Error ErrSend;         // "send DNS message failed"
extern const base::Error ErrReceive;      // "receive DNS message failed"
extern const base::Error ErrBadResponse;  // "response message is invalid"

// Sends one question and returns the server's reply.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<Message> Query(const base::Context& ctx, const Question& q) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// A Resolver made of a function.
class FuncResolver final : public Resolver {
 public:
  using Fn = std::function<base::Result<Message>(const base::Context&, const Question&)>;
  explicit FuncResolver(Fn fn) : fn_(std::move(fn)) {}
  base::Result<Message> Query(const base::Context& ctx, const Question& q) override { return fn_(ctx, q); }

 private:
  Fn fn_;
};

// A question for `domain` (a final dot is added when missing; "" is the
// root) with type `qtype` and class IN. Fails with "cannot parse domain
// name: %w" for a name longer than 255 bytes; a name that is otherwise
// unfit for the wire fails each query as ErrBadRequest ("append request
// failed: %w").
base::Result<Question> NewQuestion(std::string_view domain, uint16_t qtype);

// DNS over UDP to `resolverAddr` (port 53 when none). Every query uses a new
// datagram socket; stray, late or forged datagrams are skipped until a
// matching reply arrives or the query's context ends.
ResolverPtr NewUDPResolver(transport::PacketDialerPtr pd, std::string_view resolverAddr);

// DNS over TCP to `resolverAddr` (port 53 when none); one connection per
// query.
ResolverPtr NewTCPResolver(transport::StreamDialerPtr sd, std::string_view resolverAddr);

// DNS over HTTPS (RFC 8484, POST) to `url`, with every connection dialed to
// `resolverAddr` (port 443 when none) through `sd`. HTTP/2 when the server
// agrees in the TLS handshake, HTTP/1.1 otherwise; connections are kept for
// later queries. The certificate is checked against the URL's host with the
// system's roots.
ResolverPtr NewHTTPSResolver(transport::StreamDialerPtr sd, std::string_view resolverAddr, std::string_view url);

// A stream dialer that resolves host names with `resolver` (an AAAA and an A
// query at once) and connects through `dialer` to the answers, racing IPv6
// and IPv4 in the Happy Eyeballs manner. IP literals are dialed directly.
// Fails with "resolver must not be nil" or "dialer must not be nil".
base::Result<transport::StreamDialerPtr> NewStreamDialer(ResolverPtr resolver, transport::StreamDialerPtr dialer);

}  // namespace dns
