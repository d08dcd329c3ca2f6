/*
 * Turns a target address into a CONNECT tunnel through an HTTP proxy. Option closures fill
 * transportConfig and clientConfig in the order given. PrepareTransport parses the proxy address
 * and builds TLS settings once for every proxy connection, and AppendStreamFields checks
 * configured fields before they enter an HTTP/2 field list. HandshakeContext bounds opening a
 * proxy connection with a timer and a shared atomic phase, so only one of finishing, expiring or
 * aborting takes effect. DialStream sends the request through the ProxyRoundTripper and wraps a
 * 200 body in pipeConn, which ends the tunnel when the dial context ends.
 */
#include "sdk/x/httpconnect/httpconnect.h"

#include <atomic>

#include "sdk/base/format.h"
#include "sdk/base/task.h"
#include "sdk/internal/h2/h2.h"
#include "sdk/transport/netaddr.h"
#include "sdk/x/httpconnect/internal.h"

namespace httpconnect {

using base::Error;
using transport::StreamConnPtr;

// Appends rather than replaces, so TLS options from several calls add up; because it clears
// plainHTTP, the later of this and WithPlainHTTP decides the scheme.
TransportOption WithTLSOptions(std::vector<tls::ClientOption> options) {
  return [options = std::move(options)](transportConfig& c) {
    c.tlsOptions.insert(c.tlsOptions.end(), options.begin(), options.end());
    c.plainHTTP = false;
  };
}

TransportOption WithPlainHTTP() {
  return [](transportConfig& c) { c.plainHTTP = true; };
}

TransportOption WithHandshakeTimeout(base::Duration limit) {
  return [limit](transportConfig& c) {
    // A zero or negative limit falls back to the default, so WithHandshakeTimeout(-1s) gives 10s.
    c.handshakeTimeout = limit > base::Duration::zero() ? limit : kDefaultHandshakeTimeout;
  };
}

ClientOption WithHeaders(Header headers) {
  // Assigns, so a later WithHeaders replaces the fields of an earlier one instead of merging.
  return [headers = std::move(headers)](clientConfig& c) { c.headers = headers; };
}

namespace internal {

base::Result<ProxyTarget> PrepareTransport(std::string_view proxyAddr, const std::vector<TransportOption>& options) {
  auto hp = transport::SplitHostPort(proxyAddr);
  if (!hp) return base::Fail(base::Errorf("failed to parse proxy address %s: %w", proxyAddr, hp.error()));
  ProxyTarget t;
  t.addr = std::string(proxyAddr);
  t.host = hp->host;
  transportConfig cfg;
  for (const auto& o : options) o(cfg);
  t.plainHTTP = cfg.plainHTTP;
  t.handshakeTimeout = cfg.handshakeTimeout;
  // The converted TLS settings are built once and shared by every connection
  // to the proxy.
  t.tls.ServerName = t.host;
  // ServerName keeps the host's case, but each TLS option receives an ASCII-lowercased copy:
  // "Proxy.Example" becomes "proxy.example".
  std::string lower = t.host;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& o : cfg.tlsOptions) o(lower, t.tls);
  // Applies only when no option set a verifier; the default checks against ServerName.
  if (!t.tls.CertVerifier) t.tls.CertVerifier = std::make_shared<tls::StandardCertVerifier>(t.tls.ServerName);
  return t;
}

Error CheckHeaderField(std::string_view name, std::string_view value) {
  // Besides letters and digits, a name may contain only these token characters; an empty name is
  // rejected.
  static const std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  bool ok = !name.empty();
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kTokenPunct.find(c) == std::string_view::npos) ok = false;
  }
  if (!ok) return base::Errorf("invalid header field name %q", name);
  for (char c : value) {
    // Line breaks in a value would let configuration text add fields or
    // requests of its own.
    if (c == '\r' || c == '\n' || c == '\0') return base::Errorf("invalid header field value for %q", name);
  }
  return nullptr;
}

Error AppendStreamFields(h2::Headers& out, const Header& h) {
  // A default user-agent goes first unless the configured header already has one.
  if (!h.Has("User-Agent")) out.push_back({"user-agent", std::string(kUserAgent)});
  for (const auto& [name, value] : h.Fields()) {
    if (Error e = CheckHeaderField(name, value)) return e;
    out.push_back({std::string(name), std::string(value)});
  }
  return nullptr;
}

namespace {

// "10s", "1500ms".
std::string DurationText(base::Duration d) {
  // Truncates to whole milliseconds: 10s gives "10s", 1500ms gives "1500ms", and 0.4ms gives "0s".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return base::Format("%ds", ms / 1000);
  return base::Format("%dms", ms);
}

}  // namespace

HandshakeContext::HandshakeContext(const base::Context& parent, base::Duration limit)
    : ctx_(base::Context::Background()), st_(std::make_shared<State>()), limit_(limit) {
  auto [ctx, cancel] = base::WithCancelCause(parent);
  ctx_ = ctx;
  st_->cancel = std::move(cancel);
  // The callback holds its own reference to State, so it stays valid even if the HandshakeContext
  // is destroyed while the timer fires. It cancels only when it wins the race against Finish or
  // Abort.
  timer_ = base::SystemClock().AfterFunc(limit, [st = st_] {
    int running = kRunning;
    if (st->phase.compare_exchange_strong(running, kExpired)) st->cancel(nullptr);
  });
}

HandshakeContext::~HandshakeContext() {
  // Abort cancels only a handshake still running, so after a successful Finish, destruction leaves
  // the context, and whatever the base dial bound to it, alive.
  timer_->Stop();
  Abort();
}

bool HandshakeContext::Finish() {
  int running = kRunning;
  // Returns false when the timer expired or Abort ran first; the caller must then treat the
  // handshake as failed.
  bool ok = st_->phase.compare_exchange_strong(running, kFinished);
  timer_->Stop();
  return ok;
}

void HandshakeContext::Abort() {
  int running = kRunning;
  if (st_->phase.compare_exchange_strong(running, kAborted)) st_->cancel(nullptr);
}

void HandshakeContext::End() {
  Abort();
  // Unlike Abort, cancels even after Finish, ending whatever was bound to the context.
  st_->cancel(nullptr);
}

base::Error HandshakeContext::Explain(base::Error err) const {
  // Expiry takes priority over err, because the cancellation the timer causes surfaces as a plain
  // cancel error.
  if (st_->phase.load() == kExpired) {
    return base::Errorf("proxy handshake timed out after %s: %w", DurationText(limit_), base::ErrDeadlineExceeded);
  }
  if (err) return err;
  return ctx_.Err() ? ctx_.Err() : base::ErrCanceled;
}

}  // namespace internal

namespace {

// The tunnel handed to the caller: the exchange's stream, bound to the dial
// context, with the target as its remote address and no local address.
class pipeConn final : public transport::StreamConn {
 public:
  pipeConn(StreamConnPtr body, transport::AddrPtr remoteAddr, const base::Context& ctx)
      : body_(std::move(body)), remoteAddr_(std::move(remoteAddr)), ctx_(ctx), state_(std::make_shared<State>()) {
    state_->body = body_.get();
    // When ctx ends, a past deadline wakes any blocked Read or Write; Fix then reports ctx's error
    // in place of the time-out.
    handle_ = ctx.AfterFunc([s = state_] {
      base::Lock lk(s->mu);
      s->ended = true;
      if (s->body) (void)s->body->SetDeadline(transport::kDeadlinePast);
    });
  }
  ~pipeConn() override { (void)Close(); }

  base::IoResult Read(base::Bytes buf) override { return Fix(body_->Read(buf)); }
  base::IoResult Write(base::ConstBytes data) override { return Fix(body_->Write(data)); }
  Error CloseWrite() override { return body_->CloseWrite(); }
  Error CloseRead() override { return body_->CloseRead(); }
  // Ends the reading side, then the stream with its writing side; the
  // tunnel closed cleanly only when both did.
  Error Close() override {
    {
      base::Lock lk(state_->mu);
      // The body pointer doubles as the closed flag, so a second Close returns ErrClosed without
      // touching the stream.
      if (!state_->body) return base::ErrClosed;
      state_->body = nullptr;
    }
    // The pointer is cleared under the lock before the callback is stopped, so a callback running
    // concurrently either acts on a live body or skips it.
    handle_.Stop();
    Error readErr = body_->CloseRead();
    Error writeErr = body_->Close();
    return base::Join({std::move(readErr), std::move(writeErr)});
  }
  // An idle tunnel lets its reader go until the proxy sends more.
  bool NotifyReadable(std::function<void()> fn) override { return body_->NotifyReadable(std::move(fn)); }
  transport::AddrPtr LocalAddr() const override { return nullptr; }
  transport::AddrPtr RemoteAddr() const override { return remoteAddr_; }
  Error SetDeadline(base::TimePoint t) override {
    // Once the context has ended, deadline changes are ignored, so a caller cannot lift the past
    // deadline that ended the tunnel.
    if (Ended()) return nullptr;
    return body_->SetDeadline(t);
  }
  Error SetReadDeadline(base::TimePoint t) override {
    if (Ended()) return nullptr;
    return body_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(base::TimePoint t) override {
    if (Ended()) return nullptr;
    return body_->SetWriteDeadline(t);
  }

 private:
  struct State {
    base::Mutex mu;
    transport::StreamConn* body = nullptr;
    bool ended = false;
  };
  bool Ended() {
    base::Lock lk(state_->mu);
    return state_->ended;
  }
  // After Close, I/O fails as closed (also I/O that Close woke with an end
  // of stream); after the dial context ended, with its error rather than a
  // time-out.
  base::IoResult Fix(base::IoResult r) {
    if (!r.err) return r;
    base::Lock lk(state_->mu);
    if (!state_->body) {
      r.err = base::ErrClosed;
    } else if (state_->ended && base::Is(r.err, base::ErrDeadlineExceeded)) {
      r.err = ctx_.Err();
    }
    return r;
  }

  StreamConnPtr body_;
  transport::AddrPtr remoteAddr_;
  base::Context ctx_;
  std::shared_ptr<State> state_;
  base::AfterFuncHandle handle_;
};

// Go-style operation name for an error about a request: "Connect".
std::string OpName(std::string_view method) {
  // Capitalises the first character and lowercases the rest: "CONNECT" gives "Connect".
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<ConnectClient>> NewConnectClient(ProxyRoundTripperPtr proxyRT,
                                                              const std::vector<ClientOption>& options) {
  // Options are applied in order, so the last WithHeaders wins.
  if (!proxyRT) return base::Fail(base::New("transport must not be nil"));
  clientConfig cfg;
  for (const auto& o : options) o(cfg);
  return std::make_shared<ConnectClient>(std::move(proxyRT), std::move(cfg.headers));
}

base::Result<StreamConnPtr> ConnectClient::DialStream(const base::Context& ctx, std::string_view remoteAddr) {
  auto addr = transport::MakeNetAddr("tcp", remoteAddr);
  if (!addr) return base::Fail(base::Errorf("failed to parse remote address %s: %w", remoteAddr, addr.error()));
  Request req;
  req.URL = base::Format("%s://%s", proxyRT_->Scheme(), remoteAddr);
  req.Authority = std::string(remoteAddr);
  // Runs after address parsing, so a malformed address reports a parse error first; spaces,
  // control bytes and DEL are rejected before anything is sent.
  for (char c : remoteAddr) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return base::Fail(base::Errorf("failed to create request: %w",
                                     base::Errorf("parse %q: invalid character in host name", req.URL)));
    }
  }
  req.Header = headers_;
  auto resp = proxyRT_->RoundTrip(ctx, req);
  if (!resp) {
    Error err = resp.error();
    // An exchange interrupted because ctx ended reports ctx's error.
    if (Error c = ctx.Err()) err = c;
    return base::Fail(base::Errorf("do: %w", base::Errorf("%s %q: %w", OpName(req.Method), req.URL, err)));
  }
  // Only 200 opens a tunnel. Any body that came with another status is closed here, and the status
  // code becomes the error.
  if (resp->StatusCode != 200) {
    if (resp->Body) (void)resp->Body->Close();
    return base::Fail(base::Errorf("unexpected status code: %d", resp->StatusCode));
  }
  return StreamConnPtr(std::make_unique<pipeConn>(std::move(resp->Body), std::move(*addr), ctx));
}

}  // namespace httpconnect
