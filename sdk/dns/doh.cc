// DNS over HTTPS (RFC 8484, POST): a small HTTP client that dials every
// connection to the resolver's address through the configured dialer, runs
// TLS over it, and speaks HTTP/2 when the server agrees in ALPN, HTTP/1.1
// otherwise. Connections are kept for later queries.
#include <deque>

#include "sdk/base/format.h"
#include "sdk/base/task.h"
#include "sdk/dns/doh_http1.h"
#include "sdk/dns/internal.h"
#include "sdk/internal/h2/h2.h"

namespace dns {
namespace {

using namespace std::chrono_literals;

// Only a starting capacity for the encoded query: appendRequest may still grow the buffer.
constexpr size_t kHTTPSRequestCapacity = 512;
// Bounds the TLS handshake of each new connection, and only the handshake (see dial).
constexpr base::Duration kTLSHandshakeTimeout = 10s;
constexpr base::Duration kResponseHeaderTimeout = 20s;
// A DNS message never exceeds 65535 bytes; anything longer is not one.
constexpr size_t kMaxResponseBody = 65535;
// At most this many HTTP/1.1 connections are kept idle; putIdle drops any beyond it.
constexpr size_t kMaxIdleHTTP1 = 4;
constexpr const char* kDNSMessage = "application/dns-message";

struct ParsedURL {
  std::string authority;  // host[:port] as written
  std::string host;       // without brackets and port
  std::string path;       // with the query, if any
};

base::Result<ParsedURL> parseHTTPSURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return base::Fail(base::Errorf("unsupported URL %q: want an https URL", url));
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?#");
  ParsedURL u;
  u.authority = std::string(rest.substr(0, slash));
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (size_t hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  if (u.path.empty() || u.path[0] != '/') u.path.insert(u.path.begin(), '/');
  if (u.authority.empty() || u.authority.find('@') != std::string::npos) {
    return base::Fail(base::Errorf("invalid host in URL %q", url));
  }
  auto hp = transport::SplitHostPort(u.authority);
  if (hp) {
    u.host = hp->host;
  } else if (u.authority.front() == '[' && u.authority.back() == ']') {
    u.host = u.authority.substr(1, u.authority.size() - 2);
  } else {
    u.host = u.authority;
  }
  if (u.host.empty()) return base::Fail(base::Errorf("invalid host in URL %q", url));
  // Bytes up to 0x20 and 0x7f are refused, so the path can go verbatim into an HTTP/1.1 request
  // line or an HTTP/2 :path.
  for (char c : u.path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return base::Fail(base::Errorf("invalid path in URL %q", url));
  }
  return u;
}

class HTTPSResolver final : public Resolver, public std::enable_shared_from_this<HTTPSResolver> {
 public:
  // Parses the URL now but keeps the result, so a bad URL fails each Query as ErrBadRequest
  // instead of failing construction.
  HTTPSResolver(transport::StreamDialerPtr sd, std::string addr, std::string_view url,
                std::vector<tls::ClientOption> extraTLS)
      : sd_(std::move(sd)), addr_(std::move(addr)), url_(parseHTTPSURL(url)) {
    // Offers h2 before http/1.1; dial picks the protocol from what the handshake negotiated. The
    // session cache is shared by every connection of this resolver, and the caller's options are
    // appended after these two.
    tlsOptions_.push_back(tls::WithALPN({"h2", "http/1.1"}));
    tlsOptions_.push_back(tls::WithSessionCache(std::make_shared<tls::ClientSessionCache>()));
    for (auto& o : extraTLS) tlsOptions_.push_back(std::move(o));
  }

  base::Result<Message> Query(const base::Context& ctx, const Question& q) override {
    std::vector<uint8_t> buf;
    buf.reserve(kHTTPSRequestCapacity);
    // The message ID is 0 here and in checkResponse below, so the reply must carry 0 too. A
    // question unfit for the wire is reported before a bad URL.
    if (base::Error err = appendRequest(0, q, buf)) {
      return base::Fail(nested(ErrBadRequest, base::Errorf("append request failed: %w", err)));
    }
    if (!url_) {
      return base::Fail(nested(ErrBadRequest, base::Errorf("create HTTP request failed: %w", url_.error())));
    }
    std::string_view body(reinterpret_cast<const char*>(buf.data()), buf.size());
    auto resp = roundTrip(ctx, body);
    if (!resp) {
      return base::Fail(nested(ErrReceive, base::Errorf("failed to get HTTP response: %w", resp.error())));
    }
    // The status is checked before bodyErr: for a status other than 200 the body was never read,
    // so its state says nothing.
    if (resp->status != 200) return base::Fail(nested(ErrReceive, base::Errorf("got HTTP status %v", resp->status)));
    if (resp->bodyErr) {
      return base::Fail(nested(ErrReceive, base::Errorf("failed to read response: %w", resp->bodyErr)));
    }
    auto msg = ParseMessage(base::ConstBytes(reinterpret_cast<const uint8_t*>(resp->body.data()), resp->body.size()));
    if (!msg) {
      return base::Fail(nested(ErrBadResponse, base::Errorf("failed to unpack DNS response: %w", msg.error())));
    }
    if (base::Error err = checkResponse(0, q, msg->Header, msg->Questions)) {
      return base::Fail(nested(ErrBadResponse, err));
    }
    return msg;
  }

 private:
  // A connection with TLS done, and which protocol it speaks.
  struct FreshConn {
    std::shared_ptr<h2::ClientConn> h2;
    transport::StreamConnPtr h1;
  };

  base::Result<FreshConn> dial(const base::Context& ctx) {
    // Dial failures are tagged ErrDial; TLS and HTTP/2 setup failures are returned untagged, and
    // Query wraps both under ErrReceive.
    auto conn = sd_->DialStream(ctx, addr_);
    if (!conn) return base::Fail(nested(ErrDial, conn.error()));
    // The handshake gets its own limit within ctx, cancelled as soon as WrapConn returns so it
    // never bounds later exchanges on the connection.
    auto [hsCtx, cancel] = base::WithTimeout(ctx, kTLSHandshakeTimeout);
    // url_ has a value here, since Query returns before roundTrip when parsing failed. The
    // certificate is checked against the URL's host, not against addr_.
    auto tlsConn = tls::WrapConn(hsCtx, std::move(*conn), url_->host, tlsOptions_);
    cancel();
    if (!tlsConn) return base::Fail(tlsConn.error());
    const tls::ConnectionState* state = tls::GetConnectionState(tlsConn->get());
    FreshConn out;
    // A missing connection state, or any negotiated protocol other than h2 (none included), means
    // HTTP/1.1.
    if (state != nullptr && state->NegotiatedProtocol == "h2") {
      auto h2conn = h2::NewClientConn(std::move(*tlsConn));
      if (!h2conn) return base::Fail(h2conn.error());
      out.h2 = std::move(*h2conn);
    } else {
      out.h1 = std::move(*tlsConn);
    }
    return out;
  }

  base::Result<HTTPResponse> overH2(const base::Context& ctx, h2::ClientConn& conn, std::string_view body) {
    h2::Request req;
    req.Method = "POST";
    req.Scheme = "https";
    req.Authority = url_->authority;
    req.Path = url_->path;
    req.Header = {{"accept", kDNSMessage}, {"content-type", kDNSMessage}, {"content-length", std::to_string(body.size())}};
    req.Body = body;
    // The whole exchange gets the response-header limit: a DNS reply body
    // is a few hundred bytes that arrive with the head.
    auto [rtCtx, cancel] = base::WithTimeout(ctx, kResponseHeaderTimeout);
    // Bodies over 65535 bytes are refused, since no DNS message is that long.
    auto resp = h2::RoundTrip(rtCtx, conn, req, kMaxResponseBody);
    cancel();
    if (!resp) return base::Fail(resp.error());
    return HTTPResponse{resp->Status, std::move(resp->Body), std::move(resp->BodyErr)};
  }

  // The connection is taken by value: it returns to the idle list only when postHTTP1 says it may
  // carry another request, and is released here otherwise, including on every failure, because
  // postHTTP1 leaves reusable false then.
  base::Result<HTTPResponse> overH1(const base::Context& ctx, transport::StreamConnPtr conn, std::string_view body,
                                    bool& reusable) {
    HTTP1Exchange ex;
    ex.authority = url_->authority;
    ex.path = url_->path;
    ex.contentType = kDNSMessage;
    ex.body = body;
    ex.headerTimeout = kResponseHeaderTimeout;
    ex.maxBody = kMaxResponseBody;
    auto resp = postHTTP1(ctx, *conn, ex, reusable);
    if (reusable) putIdle(std::move(conn));
    return resp;
  }

  base::Result<HTTPResponse> roundTrip(const base::Context& ctx, std::string_view body) {
    // A kept connection may have been closed by the server meanwhile: a
    // failure on one that is not the context's own is retried once on a
    // new connection.
    if (auto h2conn = sharedH2()) {
      auto r = overH2(ctx, *h2conn, body);
      // A success, or any failure once ctx has ended, is final; only other failures fall through
      // to one attempt on a fresh connection.
      if (r || ctx.Err()) return r;
      // Only the connection that failed is dropped, and only if it is still the shared one.
      dropH2(h2conn);
    } else if (auto idle = takeIdle()) {
      bool reusable = false;
      auto r = overH1(ctx, std::move(idle), body, reusable);
      if (r || ctx.Err()) return r;
    }
    // Reached with no kept connection, or after a kept one failed; there is no further retry after
    // this one.
    auto fresh = dial(ctx);
    if (!fresh) return base::Fail(fresh.error());
    if (fresh->h2) {
      // The fresh connection becomes the shared one only if none is shared or the shared one takes
      // no new requests; this query uses it either way.
      offerH2(fresh->h2);
      return overH2(ctx, *fresh->h2, body);
    }
    bool reusable = false;
    return overH1(ctx, std::move(fresh->h1), body, reusable);
  }

  std::shared_ptr<h2::ClientConn> sharedH2() {
    std::lock_guard<base::Mutex> lk(mu_);
    // A shared connection that takes no more requests is forgotten here, so the caller dials a new
    // one.
    if (h2_ && !h2_->CanTakeNewRequest()) h2_.reset();
    return h2_;
  }
  void offerH2(const std::shared_ptr<h2::ClientConn>& c) {
    std::lock_guard<base::Mutex> lk(mu_);
    if (!h2_ || !h2_->CanTakeNewRequest()) h2_ = c;
  }
  void dropH2(const std::shared_ptr<h2::ClientConn>& c) {
    std::shared_ptr<h2::ClientConn> dropped;
    {
      std::lock_guard<base::Mutex> lk(mu_);
      if (h2_ == c) dropped = std::move(h2_);
    }
    // Closed after mu_ is released; a connection that another query already replaced is not closed
    // here.
    if (dropped) (void)dropped->Close();
  }
  // Takes the most recently returned connection.
  transport::StreamConnPtr takeIdle() {
    std::lock_guard<base::Mutex> lk(mu_);
    if (idle_.empty()) return nullptr;
    transport::StreamConnPtr c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  void putIdle(transport::StreamConnPtr c) {
    std::lock_guard<base::Mutex> lk(mu_);
    if (idle_.size() < kMaxIdleHTTP1) idle_.push_back(std::move(c));
  }

  const transport::StreamDialerPtr sd_;
  const std::string addr_;
  const base::Result<ParsedURL> url_;
  std::vector<tls::ClientOption> tlsOptions_;

  // Guards h2_ and idle_, which concurrent queries share; the fields above are set in the
  // constructor and only read afterwards.
  base::Mutex mu_;
  std::shared_ptr<h2::ClientConn> h2_;
  std::deque<transport::StreamConnPtr> idle_;
};

}  // namespace

// A resolver address without a port gets 443. The tests use the extra TLS options to trust their
// own CA and to narrow ALPN.
ResolverPtr newHTTPSResolverWithTLS(transport::StreamDialerPtr sd, std::string_view resolverAddr,
                                    std::string_view url, std::vector<tls::ClientOption> tlsOptions) {
  return std::make_shared<HTTPSResolver>(std::move(sd), ensurePort(resolverAddr, "443"), url,
                                         std::move(tlsOptions));
}

// The public form: the system's roots and no extra TLS options.
ResolverPtr NewHTTPSResolver(transport::StreamDialerPtr sd, std::string_view resolverAddr, std::string_view url) {
  return newHTTPSResolverWithTLS(std::move(sd), resolverAddr, url, {});
}

}  // namespace dns
