#include "sdk/x/httpproxy/httpproxy.h"

#include "sdk/base/runtime.h"

#include <memory>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/transport/bytes_only.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/relay.h"
#include "sdk/base/task.h"
#include "sdk/x/httpproxy/internal/dial.h"

namespace httpproxy {

namespace {

base::ConstBytes AsBytes(std::string_view s) {
  return base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class forwardHandler final : public Handler, public IdleReleaser {
 public:
  explicit forwardHandler(std::unique_ptr<Client> c) : client(std::move(c)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override;
  size_t ReleaseIdle() override;

  std::unique_ptr<Client> client;
};

// A StreamDialer whose errors carry no detail of the transport: a
// cancellation stays "context canceled", anything else becomes "base dial
// failed".
class sanitizeErrorDialer final : public transport::StreamDialer {
 public:
  explicit sanitizeErrorDialer(transport::StreamDialerPtr d) : dialer_(std::move(d)) {}
  base::Result<transport::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view addr) override;

 private:
  transport::StreamDialerPtr dialer_;
};

// Writes to a response and flushes after every write, so that tunnel bytes
// leave at once.
class flushingWriter final : public base::Writer, public base::ReaderFrom {
 public:
  flushingWriter(base::Writer& w, base::Flusher& f) : w_(w), f_(f) {}
  base::IoResult Write(base::ConstBytes data) override;
  base::CopyResult ReadFrom(base::Reader& src) override;

 private:
  base::Writer& w_;
  base::Flusher& f_;
};

// The client's side of a tunnel on a server that cannot hand its connection
// over: reads are the request body, writes go out in the response, flushed
// each time. Neither has an end of its own to pass on: the response ends
// when the handler returns.
class ResponseConn final : public transport::BytesOnlyConn, public base::ReaderFrom {
 public:
  ResponseConn(base::Reader& body, base::Writer& w, base::Flusher& f) : body_(body), out_(w, f) {}

  base::IoResult Read(base::Bytes buf) override { return body_.Read(buf); }
  base::IoResult Write(base::ConstBytes data) override { return out_.Write(data); }
  base::CopyResult ReadFrom(base::Reader& src) override { return out_.ReadFrom(src); }

 private:
  base::Reader& body_;
  flushingWriter out_;
};

}  // namespace

// Answers CONNECT by dialing the authority and relaying bytes both ways.
class connectHandler final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override;

  // Always a sanitizeErrorDialer around the dialer given at creation.
  transport::StreamDialerPtr dialer;
  // When set, a Transport header selects a dialer per request.
  StreamDialerParser dialerFactory;
  // A dial that has not produced a connection by then is given up (502):
  // a client that sent its first bytes and closed cannot be told from one
  // that only half-closed, and must not keep a dial for ever.
  base::Duration dialTimeout = kDefaultDialTimeout;
};

bool isCancelledError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrCanceled)) return true;
  return err.Message().ends_with("operation was canceled");
}

base::Result<transport::StreamConnPtr> sanitizeErrorDialer::DialStream(const base::Context& ctx,
                                                                        std::string_view addr) {
  auto c = dialer_->DialStream(ctx, addr);
  if (c) return c;
  if (isCancelledError(c.error())) return base::Fail(base::ErrCanceled);
  return base::Fail(base::New("base dial failed"));
}

base::IoResult flushingWriter::Write(base::ConstBytes data) {
  base::IoResult r = w_.Write(data);
  (void)f_.Flush();
  return r;
}

base::CopyResult flushingWriter::ReadFrom(base::Reader& src) {
  if (auto* wt = dynamic_cast<base::WriterTo*>(&src)) return wt->WriteTo(*this);
  std::vector<uint8_t> buf(32768);
  base::CopyResult res;
  for (;;) {
    base::IoResult r = src.Read(buf);
    if (r.n > 0) {
      base::IoResult w = Write(base::ConstBytes(buf.data(), r.n));
      res.n += static_cast<int64_t>(w.n);
      if (w.err) {
        res.err = w.err;
        return res;
      }
    }
    if (r.err == base::ErrEOF) return res;
    if (r.err) {
      res.err = r.err;
      return res;
    }
  }
}

void ProxyHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.Method == "CONNECT") {
    connectHandler_->ServeHTTP(w, r);
  } else if (!r.URL.Host.empty()) {
    forwardHandler_->ServeHTTP(w, r);
  } else if (FallbackHandler) {
    FallbackHandler->ServeHTTP(w, r);
  } else {
    Error(w, "404 page not found", 404);
  }
}

void connectHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.Method != "CONNECT") {
    w.header().Add("Allow", "CONNECT");
    Error(w, base::Format("Method %v is not supported", r.Method), 405);
    return;
  }
  const std::string& authority = r.Host;
  auto hp = transport::SplitHostPort(authority);
  if (!hp) {
    Error(w, base::Format("Authority \"%v\" is not a valid host:port", authority), 400);
    return;
  }
  if (hp->port.empty()) {
    Error(w, "Port number must be specified", 400);
    return;
  }
  transport::StreamDialerPtr d = dialer;
  std::string th = r.header.Get("Transport");
  if (!th.empty()) {
    if (!dialerFactory) {
      Error(w, "Transport header is not supported", 501);
      return;
    }
    auto nd = dialerFactory(r.Context(), th);
    if (!nd) {
      Error(w, base::Format("Invalid config in Transport header: %v", nd.error()), 400);
      return;
    }
    d = *nd;
  }
  internal::TimedDial td = internal::DialWithin(
      r.Context(), dialTimeout, [&](const base::Context& dctx) { return d->DialStream(dctx, authority); });
  auto& tc = td.conn;
  if (!tc) {
    // A dial that ran out of time failed like any other.
    std::string why = td.timedOut ? "base dial failed" : tc.error().Message();
    Error(w, base::Format("Failed to connect to %v: %v", authority, why), 502);
    return;
  }
  std::shared_ptr<transport::StreamConn> target = std::move(*tc);
  struct CloseTarget {
    transport::StreamConn* c;
    ~CloseTarget() {
      if (c) (void)c->Close();
    }
  } closeTarget{target.get()};

  if (auto* hj = dynamic_cast<Hijacker*>(&w)) {
    auto hc = hj->Hijack();
    if (!hc) {
      Error(w, "Failed to hijack connection", 500);
      return;
    }
    std::shared_ptr<transport::StreamConn> client = hc->conn;
    struct CloseClient {
      transport::StreamConn* c;
      ~CloseClient() {
        if (c) (void)c->Close();
      }
    } closeClient{client.get()};
    // The request's context ends early when the server stops: both sides
    // are interrupted then (a deadline in the past only signals; the relay
    // below does the closing).
    // Stop below waits for a running callback, so plain pointers do.
    auto watch = r.Context().AfterFunc([client = client.get(), target = target.get()] {
      (void)client->SetDeadline(transport::kDeadlinePast);
      (void)target->SetDeadline(transport::kDeadlinePast);
    });
    (void)hc->writer->Write(AsBytes("HTTP/1.1 200 Connection established\r\n\r\n"));
    (void)hc->writer->Flush();
    hc->writer.reset();
    // Both ways at once; the end of the target's stream half-closes the
    // client's side, so a client that reads to the end sees it, and the
    // tunnel ends when both directions have.
    if (base::RuntimeRunning()) {
      // Under the fiber runtime the handler returns and the tunnel holds no
      // task while it is idle; the relay owns both ends and the watcher.
      auto stopWatch = std::make_shared<base::AfterFuncHandle>(std::move(watch));
      closeClient.c = closeTarget.c = nullptr;
      transport::RelayAsync(client, target, [client, target, stopWatch](const transport::RelayResult&) {
        stopWatch->Stop();
        (void)client->Close();
        (void)target->Close();
      });
      return;
    }
    (void)transport::Relay(*client, *target);
    watch.Stop();
    return;
  }

  // A server that cannot hand the connection over: the request body up,
  // the response (flushed after every write) down.
  auto* f = dynamic_cast<base::Flusher*>(&w);
  if (!f) {
    Error(w, "Webserver doesn't support flushing", 500);
    return;
  }
  w.WriteHeader(200);
  (void)f->Flush();
  ResponseConn client(*r.Body, w, *f);
  (void)transport::Relay(client, *target);
}

void forwardHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.URL.Host.empty()) {
    Error(w, "Must specify an absolute request target", 404);
    return;
  }
  std::shared_ptr<base::Reader> body = r.ContentLength == 0 ? nullptr : r.Body;
  auto out = NewRequest(r.Context(), r.Method, r.RequestURI, body);
  if (!out) {
    Error(w, "Error creating target request", 500);
    return;
  }
  out->ContentLength = body ? r.ContentLength : 0;
  for (const auto& [k, v] : r.header.Fields()) out->header.Add(k, v);
  auto resp = client->Do(*out);
  if (!resp) {
    if (base::Is(resp.error(), ErrResponseHeaderTooLarge)) {
      // The destination answered, with a head this proxy will not relay.
      Error(w, "Response header from destination too large", 502);
      return;
    }
    if (base::Is(resp.error(), ErrDestinationTimeout)) {
      Error(w, "Timed out waiting for destination", 504);
      return;
    }
    Error(w, "Failed to fetch destination", 503);
    return;
  }
  std::unique_ptr<Response> res = std::move(*resp);
  // The head's fields move over whole; a large head is not copied again.
  if (w.header().Empty()) {
    w.header() = std::move(res->header);
  } else {
    for (const auto& [k, v] : res->header.Fields()) w.header().Add(k, v);
  }
  w.WriteHeader(res->StatusCode);
  std::vector<uint8_t> buf(base::kCopyBufferSize);
  base::CopyResult cr = base::CopyBuffer(w, *res->Body, buf);
  res->Body->Close();
  if (cr.err) {
    // A body that fails before any of it arrived (a chunk line or trailer
    // over the limit, broken framing) is answered as a bad answer of the
    // destination, while the head can still be taken back.
    if (auto* rt = dynamic_cast<Retracter*>(&w); cr.n == 0 && rt && rt->Retract()) {
      Error(w, "Bad response from destination", 502);
      return;
    }
    // Otherwise what was received goes out and the connection ends, which
    // the client reads as a truncated body.
    if (auto* a = dynamic_cast<Aborter*>(&w)) a->AbortResponse();
  }
}

size_t forwardHandler::ReleaseIdle() { return client->CloseIdleConnections(); }

size_t ProxyHandler::ReleaseIdle() {
  auto* r = dynamic_cast<IdleReleaser*>(forwardHandler_.get());
  return r ? r->ReleaseIdle() : 0;
}

HandlerOption WithDialTimeout(base::Duration d) {
  return [d](connectHandler& h) { h.dialTimeout = d; };
}

HandlerPtr NewConnectHandler(transport::StreamDialerPtr dialer, const std::vector<HandlerOption>& options) {
  auto h = std::make_shared<connectHandler>();
  h->dialer = std::make_shared<sanitizeErrorDialer>(std::move(dialer));
  for (const auto& opt : options) opt(*h);
  return h;
}

HandlerPtr NewForwardHandlerWithTLS(transport::StreamDialerPtr dialer, Client::TLSFunc tls) {
  return NewForwardHandlerWithOptions(std::move(dialer), std::move(tls), ClientOptions{});
}

HandlerPtr NewForwardHandlerWithOptions(transport::StreamDialerPtr dialer, Client::TLSFunc tls, ClientOptions opts) {
  Client::DialFunc dial = [dialer](const base::Context& ctx, std::string_view network,
                                   std::string_view addr) -> base::Result<transport::StreamConnPtr> {
    if (!network.starts_with("tcp")) return base::Fail(base::Errorf("protocol not supported: %v", network));
    return dialer->DialStream(ctx, addr);
  };
  return std::make_shared<forwardHandler>(std::make_unique<Client>(std::move(dial), std::move(tls), opts));
}

HandlerPtr NewForwardHandler(transport::StreamDialerPtr dialer) {
  return NewForwardHandlerWithTLS(std::move(dialer), DefaultForwardTLS());
}

std::shared_ptr<ProxyHandler> NewProxyHandler(transport::StreamDialerPtr dialer) {
  return std::make_shared<ProxyHandler>(NewConnectHandler(dialer), NewForwardHandler(dialer));
}

Client::TLSFunc DefaultForwardTLS() { return ForwardTLSWithRoots(nullptr); }

Client::TLSFunc ForwardTLSWithRoots(std::shared_ptr<const tls::CertPool> roots) {
  return [roots](const base::Context& ctx, transport::StreamConnPtr conn,
                 std::string_view serverName) -> base::Result<transport::StreamConnPtr> {
    std::vector<tls::ClientOption> opts;
    if (roots) {
      std::string name(serverName);
      opts.push_back(tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>(name, roots)));
    }
    return tls::WrapConn(ctx, std::move(conn), serverName, opts);
  };
}

}  // namespace httpproxy
