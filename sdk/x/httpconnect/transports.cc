// The HTTP/1.1 and HTTP/2 proxy transports.
#include <string>

#include "sdk/base/format.h"
#include "sdk/base/task.h"
#include "sdk/transport/handshake.h"
#include "sdk/internal/h2/h2.h"
#include "sdk/internal/http1/http1.h"
#include "sdk/transport/wrapper.h"
#include "sdk/x/httpconnect/httpconnect.h"
#include "sdk/x/httpconnect/internal.h"

namespace httpconnect {

using base::Error;
using transport::StreamConnPtr;

namespace {

// Largest response head accepted from a proxy, interim answers included.
constexpr size_t kMaxResponseHead = 64 * 1024;

// Returns the first field that CheckHeaderField rejects, or nullptr when every field passes (an
// empty header passes).
Error CheckHeaders(const Header& h) {
  for (const auto& [name, value] : h.Fields()) {
    if (Error e = internal::CheckHeaderField(name, value)) return e;
  }
  return nullptr;
}

// A tunnel over an HTTP/1.1 proxy connection: the bytes that arrived with
// the response head come first, then the connection itself.
// It holds the context the connection was opened under (which a base
// dialer may have bound it to) and ends that once the connection is gone.
class TunnelConn final : public transport::PrefixConn {
 public:
  // Takes ownership of a HandshakeContext that has already finished, so its context stays live for
  // as long as the tunnel does.
  TunnelConn(StreamConnPtr conn, std::string prefix, std::unique_ptr<internal::HandshakeContext> opened)
      : PrefixConn(std::move(conn), std::move(prefix)), opened_(std::move(opened)) {}
  // The inner connection is released before its context ends, because a base dialer may have bound
  // the connection to that context.
  ~TunnelConn() override {
    inner_.reset();
    opened_->End();
  }

  // The close error is returned, but the context is ended whether or not closing succeeded.
  Error Close() override {
    Error err = inner_->Close();
    opened_->End();
    return err;
  }

 private:
  const std::unique_ptr<internal::HandshakeContext> opened_;
};

class HTTPProxyRT final : public ProxyRoundTripper {
 public:
  HTTPProxyRT(transport::StreamDialerPtr dialer, internal::ProxyTarget target)
      : dialer_(std::move(dialer)), target_(std::move(target)) {}

  std::string Scheme() const override { return target_.plainHTTP ? "http" : "https"; }

  // Headers are checked and the request head is formatted before anything is dialed, so a bad
  // request never opens a connection.
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override {
    if (Error e = CheckHeaders(req.Header)) return base::Fail(e);
    http1::RequestHead head{req.Method, req.Authority, req.Authority, {}};
    if (!req.Header.Has("User-Agent")) head.Headers.Add("User-Agent", internal::kUserAgent);
    for (const auto& [name, value] : req.Header.Fields()) head.Headers.Add(name, value);
    auto wire = http1::FormatRequestHead(head);
    if (!wire) return base::Fail(wire.error());

    // The handshake limit covers only the dial and TLS. Once Finish succeeds, writing the request
    // and reading the answer are bounded by ctx alone.
    auto hc = std::make_unique<internal::HandshakeContext>(ctx, target_.handshakeTimeout);
    auto dialed = dialer_->DialStream(hc->ctx(), target_.addr);
    if (!dialed) return base::Fail(hc->Explain(dialed.error()));
    StreamConnPtr conn = std::move(*dialed);
    if (!target_.plainHTTP) {
      auto t = tls::WrapConnWithConfig(hc->ctx(), std::move(conn), target_.tls);
      if (!t) return base::Fail(hc->Explain(t.error()));
      conn = std::move(*t);
    }
    // False means the limit or an Abort ended the context first. The connection is closed, and
    // Explain(nullptr) reports the time-out.
    if (!hc->Finish()) {
      (void)conn->Close();
      return base::Fail(hc->Explain(nullptr));
    }
    // Until the tunnel takes them over, the connection and its context end
    // together here.
    auto drop = [&] {
      (void)conn->Close();
      hc->End();
    };

    transport::ContextInterrupt interrupt(ctx, conn.get());
    http1::ResponseReader rr(*conn);
    // Starts as a failure, so that a failed write leaves no answer to use. The read runs only when
    // the write succeeded.
    base::Result<http1::ResponseHead> resp = base::Fail(base::ErrClosed);
    base::IoResult w = conn->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(wire->data()), wire->size()));
    if (!w.err) resp = rr.ReadHead(kMaxResponseHead);
    // The first tunnel bytes, when they came with the head.
    std::string rest(rr.Buffered(), '\0');
    // Bytes the reader pulled in past the head belong to the tunnel. They are copied out here and
    // later served first by TunnelConn.
    if (!rest.empty()) (void)rr.Read(base::Bytes(reinterpret_cast<uint8_t*>(rest.data()), rest.size()));
    interrupt.Stop();
    (void)conn->SetDeadline(transport::kNoDeadline);
    // The write error wins over the read error. On the next line, a ctx error replaces both, so a
    // cancelled caller sees its own cause.
    Error err = w.err ? w.err : (resp ? Error() : resp.error());
    if (Error c = ctx.Err()) err = c;
    if (err) {
      drop();
      return base::Fail(err);
    }
    Response out;
    out.StatusCode = resp->StatusCode;
    out.Header = std::move(resp->Headers);
    // A refusal is an answer, not an error: the connection and its context end, and the status and
    // header are returned with no body.
    if (out.StatusCode != 200) {
      drop();
      return out;
    }
    // The connection, the leftover bytes and the handshake context move into the tunnel; drop is
    // not called, so the context stays live.
    out.Body = std::make_unique<TunnelConn>(std::move(conn), std::move(rest), std::move(hc));
    return out;
  }

 private:
  const transport::StreamDialerPtr dialer_;
  const internal::ProxyTarget target_;
};

// Opens a connection to an HTTP/2 proxy: the base dial, then TLS with ALPN
// h2 unless the proxy speaks cleartext HTTP/2.
base::Result<std::shared_ptr<h2::ClientConn>> OpenH2(const base::Context& ctx, transport::StreamDialer& dialer,
                                                     const internal::ProxyTarget& target) {
  auto dialed = dialer.DialStream(ctx, target.addr);
  if (!dialed) return base::Fail(dialed.error());
  StreamConnPtr c = std::move(*dialed);
  if (!target.plainHTTP) {
    auto t = tls::WrapConnWithConfig(ctx, std::move(c), target.tls);
    if (!t) return base::Fail(t.error());
    const tls::ConnectionState* st = tls::GetConnectionState(t->get());
    // A missing connection state or any protocol other than h2 fails the dial, and the TLS
    // connection is closed first.
    if (!st || st->NegotiatedProtocol != "h2") {
      (void)(*t)->Close();
      return base::Fail(base::Errorf("http2: unexpected ALPN protocol %q; want %q",
                                     st ? st->NegotiatedProtocol : std::string(), "h2"));
    }
    c = std::move(*t);
  }
  return h2::NewClientConn(std::move(c));
}

class H2ProxyRT final : public ProxyRoundTripper {
 public:
  // The open function keeps its own copy of the target. There is no retire callback, and the
  // handshake limit bounds every shared attempt.
  H2ProxyRT(transport::StreamDialerPtr dialer, internal::ProxyTarget target)
      : plain_(target.plainHTTP),
        shared_(
            [dialer = std::move(dialer), target](const base::Context& ctx) { return OpenH2(ctx, *dialer, target); },
            nullptr, target.handshakeTimeout) {}

  std::string Scheme() const override { return plain_ ? "http" : "https"; }

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override {
    // The pseudo-header fields come first; AppendStreamFields then adds the user agent and the
    // request's fields after them.
    h2::Headers fields = {{":method", req.Method}, {":authority", req.Authority}};
    if (Error e = internal::AppendStreamFields(fields, req.Header)) return base::Fail(e);
    // A connection the server has just stopped taking requests on is
    // replaced once.
    for (int attempt = 0;; ++attempt) {
      auto conn = shared_.Get(ctx);
      if (!conn) return base::Fail(conn.error());
      // When the stream cannot be opened, the connection is dropped and the loop tries once more.
      // For example, attempt 0 fails, Drop clears the shared connection, and attempt 1's Get
      // starts a fresh open; a second failure is returned.
      auto s = (*conn)->OpenStream(fields, false);
      if (!s) {
        shared_.Drop(*conn);
        if (attempt == 0) continue;
        return base::Fail(s.error());
      }
      auto head = (*s)->AwaitResponse(ctx);
      if (!head) {
        const auto* se = base::As<h2::StreamError>(head.error());
        // A refused stream is retried only on the first attempt, after the connection is dropped.
        // Any other error, or a second refusal, goes to the caller.
        if (attempt == 0 && se && se->Code() == 7 /* REFUSED_STREAM */) {
          shared_.Drop(*conn);
          continue;
        }
        return base::Fail(head.error());
      }
      Response out;
      out.StatusCode = head->Status;
      for (const auto& f : head->Header) out.Header.Add(f.Name, f.Value);
      // Only a 200 keeps the stream. For any other status the stream is closed, while the shared
      // connection stays for other dials.
      if (out.StatusCode != 200) {
        (void)(*s)->Close();
        return out;
      }
      out.Body = std::move(*s);
      return out;
    }
  }

 private:
  const bool plain_;
  internal::SharedConn<h2::ClientConn> shared_;
};

}  // namespace

base::Result<ProxyRoundTripperPtr> NewHTTPProxyTransport(transport::StreamDialerPtr dialer, std::string_view proxyAddr,
                                                         const std::vector<TransportOption>& options) {
  // A null dialer fails at once, before the proxy address is parsed.
  if (!dialer) return base::Fail(base::New("dialer must not be nil"));
  auto target = internal::PrepareTransport(proxyAddr, options);
  if (!target) return base::Fail(target.error());
  // No ALPN is offered: the exchange is HTTP/1.1.
  target->tls.NextProtos.clear();
  return ProxyRoundTripperPtr(std::make_shared<HTTPProxyRT>(std::move(dialer), std::move(*target)));
}

base::Result<ProxyRoundTripperPtr> NewH2ProxyTransport(transport::StreamDialerPtr dialer, std::string_view proxyAddr,
                                                       const std::vector<TransportOption>& options) {
  if (!dialer) return base::Fail(base::New("dialer must not be nil"));
  auto target = internal::PrepareTransport(proxyAddr, options);
  if (!target) return base::Fail(target.error());
  // h2 goes first so that it is the preferred protocol. OpenH2 rejects a TLS connection that
  // settles on anything else.
  target->tls.NextProtos.insert(target->tls.NextProtos.begin(), "h2");
  return ProxyRoundTripperPtr(std::make_shared<H2ProxyRT>(std::move(dialer), std::move(*target)));
}

}  // namespace httpconnect
