// The opening handshake (RFC 6455 section 4.1) and the endpoints.
#include "sdk/x/websocket/websocket.h"

#include <algorithm>
#include <utility>

#include "sdk/base/format.h"
#include "sdk/internal/http1/http1.h"
#include "sdk/internal/url/url.h"
#include "sdk/transport/handshake.h"
#include "sdk/transport/wrapper.h"
#include "sdk/x/websocket/internal/conn.h"
#include "sdk/x/websocket/internal/frame.h"

namespace websocket {

// Sentinel that badHandshake wraps with %w, so callers can match any handshake refusal with
// base::Is while the message still carries the detail.
const base::Error ErrBadHandshake = base::New("websocket: bad handshake");

namespace {

// A handshake response head larger than this is not a WebSocket server's.
constexpr size_t kMaxResponseHead = 16 * 1024;

// Lowercases only ASCII A-Z and leaves every other byte as it is, so the result does not depend on
// the locale; used to compare header names without regard to case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips only spaces and tabs at both ends; used on the Sec-WebSocket-Accept value, which may come
// with spaces around it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Headers that belong to the handshake itself.
bool ProtocolHeader(std::string_view name) {
  // Comparing the lowercased name catches every spelling ("connection", "CONNECTION"); connect
  // uses this to refuse such names in user options before anything is dialed.
  const std::string n = Lower(name);
  return n == "upgrade" || n == "connection" || n == "sec-websocket-key" || n == "sec-websocket-version" ||
         n == "sec-websocket-extensions";
}

// Built once by newEndpoint and then shared read-only by every call of the returned connect
// function.
struct Endpoint {
  url::URL u;
  bool secure = false;
  std::string target;  // request target: escaped path and query
  transport::StreamEndpointPtr se;
  options opts;
};

// Gives messages such as "websocket: bad handshake: server answered 404 Not Found".
base::Error badHandshake(std::string_view detail) { return base::Errorf("%w: %s", ErrBadHandshake, detail); }

// Sends the upgrade request and checks the server's answer. On success the
// reader holds the bytes that came behind the response head.
base::Error runUpgrade(transport::StreamConn& conn, http1::ResponseReader& rr, const Endpoint& ep,
                       const std::string& key) {
  // The handshake headers are set first; the user's headers are applied after them, and connect
  // has already refused any name that would collide with them.
  http1::RequestHead req;
  req.Method = "GET";
  req.Target = ep.target;
  req.Host = ep.u.Host;
  req.Headers.Set("Upgrade", "websocket");
  req.Headers.Set("Connection", "Upgrade");
  req.Headers.Set("Sec-WebSocket-Key", key);
  req.Headers.Set("Sec-WebSocket-Version", "13");
  // A "host" option replaces the request's Host with its first value and never becomes a header
  // line; with an empty list the URL's host stays. Any other name is deleted and then re-added
  // once per value, so an empty list drops the header.
  for (const auto& [name, values] : ep.opts.headers) {
    if (Lower(name) == "host") {
      if (!values.empty()) req.Host = values.front();
      continue;
    }
    req.Headers.Del(name);
    for (const std::string& v : values) req.Headers.Add(name, v);
  }
  if (auto e = http1::WriteRequest(conn, req)) return e;
  // The head is bounded by kMaxResponseHead; the reader may also buffer bytes that came behind it,
  // which connect recovers.
  auto head = rr.ReadHead(kMaxResponseHead);
  if (!head) return head.error();
  // Anything but 101 fails, with the status and reason in the message.
  if (head->StatusCode != 101) {
    return badHandshake(base::Format("server answered %d %s", head->StatusCode, head->Reason));
  }
  // Matched as a token in a list, so "connection: keep-alive, upgrade" is accepted as well.
  if (!http1::HeaderHasToken(head->Headers, "Upgrade", "websocket")) {
    return badHandshake("no \"Upgrade: websocket\" in the response");
  }
  if (!http1::HeaderHasToken(head->Headers, "Connection", "upgrade")) {
    return badHandshake("no \"Connection: Upgrade\" in the response");
  }
  // An absent header reads as empty and never equals the computed accept value, so a missing
  // header fails here too.
  if (Trim(head->Headers.Get("Sec-WebSocket-Accept")) != AcceptKey(key)) {
    return badHandshake("Sec-WebSocket-Accept does not match the key");
  }
  // Nothing was offered, so nothing may be agreed: an extension would change
  // the framing under us.
  if (!head->Headers.Get("Sec-WebSocket-Extensions").empty()) {
    return badHandshake(base::Format("server chose extension %q, none was offered",
                                     head->Headers.Get("Sec-WebSocket-Extensions")));
  }
  // The request carries Sec-WebSocket-Protocol only when the user set it, so the server's choice
  // must be one of those tokens; with none offered, any choice fails.
  const std::string proto = head->Headers.Get("Sec-WebSocket-Protocol");
  if (!proto.empty() && !http1::HeaderHasToken(req.Headers, "Sec-WebSocket-Protocol", proto)) {
    return badHandshake(base::Format("server chose subprotocol %q, which was not offered", proto));
  }
  return nullptr;
}

// Order matters: the scheme and header checks and the key come before any stream is opened, so
// these failures cost no connection.
base::Result<transport::StreamConnPtr> connect(const base::Context& ctx, const Endpoint& ep, bool datagrams) {
  if (ep.u.Scheme != "ws" && ep.u.Scheme != "wss") {
    return base::Fail(base::Errorf("websocket: unsupported URL scheme %q (want ws or wss)", ep.u.Scheme));
  }
  for (const auto& [name, values] : ep.opts.headers) {
    if (ProtocolHeader(name)) return base::Fail(base::Errorf("websocket: header %q is set by the handshake", name));
  }
  auto key = NewHandshakeKey();
  if (!key) return base::Fail(key.error());
  // The stream goes to whatever `se` reaches; the URL's host and port only go into the request.
  auto inner = ep.se->ConnectStream(ctx);
  if (!inner) return base::Fail(inner.error());
  transport::StreamConnPtr conn = std::move(*inner);
  // For wss the TLS layer uses the URL's hostname, not the dialed address, as the server name.
  if (ep.secure) {
    auto t = tls::WrapConn(ctx, std::move(conn), ep.u.Hostname(), ep.opts.tlsConfig);
    if (!t) return base::Fail(t.error());
    conn = std::move(*t);
  }
  auto rr = std::make_unique<http1::ResponseReader>(*conn);
  // RunHandshake binds the upgrade to `ctx`, so a server that never answers ends the dial with the
  // context's error.
  base::Error err = transport::RunHandshake(ctx, *conn, [&] { return runUpgrade(*conn, *rr, ep, *key); });
  if (err) {
    // The reader refers to *conn, so it is destroyed before the stream is closed.
    rr.reset();
    (void)conn->Close();
    return base::Fail(err);
  }
  // The frames that came behind the response head are read first.
  std::string early(rr->Buffered(), '\0');
  if (!early.empty()) (void)rr->Read(base::Bytes(reinterpret_cast<uint8_t*>(early.data()), early.size()));
  // The reader must be gone before conn is moved into the PrefixConn, which then hands out `early`
  // before reading from the stream.
  rr.reset();
  conn = std::make_unique<transport::PrefixConn>(std::move(conn), std::move(early));
  // The client role sets the masking direction; `datagrams` picks between stream and
  // one-datagram-per-message behavior.
  return transport::StreamConnPtr(
      std::make_unique<messageConn>(std::move(conn), Role::kClient, ep.opts.readLimit, datagrams));
}

base::Result<std::shared_ptr<const Endpoint>> newEndpoint(std::string_view urlStr, transport::StreamEndpointPtr se,
                                                          const std::vector<Option>& opts) {
  auto u = url::ParseURL(urlStr);
  if (!u) return base::Fail(base::Errorf("url is invalid: %w", u.error()));
  if (!se) return base::Fail(base::New("argument se must not be nil"));
  auto ep = std::make_shared<Endpoint>();
  ep->u = std::move(*u);
  ep->secure = ep->u.Scheme == "wss";
  // An empty RawPath means Path has no special escaping, so it is escaped here; otherwise RawPath
  // is used as already escaped, e.g. "/p%20ath" passes through unchanged.
  if (ep->u.RawPath.empty()) {
    ep->target = EscapePath(ep->u.Path);
  } else {
    ep->target = ep->u.RawPath.front() == '/' ? ep->u.RawPath : "/" + ep->u.RawPath;
  }
  if (ep->u.ForceQuery || !ep->u.RawQuery.empty()) ep->target += "?" + ep->u.RawQuery;
  ep->se = std::move(se);
  // Defaults are set before the options run, so an option can replace User-Agent or the read
  // limit.
  ep->opts.headers["User-Agent"] = {UserAgent()};
  ep->opts.readLimit = kDefaultReadLimit;
  for (const Option& o : opts) {
    // Empty Option functions are skipped.
    if (o) o(ep->opts);
  }
  return std::shared_ptr<const Endpoint>(std::move(ep));
}

}  // namespace

Option WithHeaders(std::map<std::string, std::vector<std::string>> headers) {
  return [headers = std::move(headers)](options& o) {
    for (const auto& [name, values] : headers) {
      // One spelling per name: "user-agent" replaces "User-Agent".
      for (auto it = o.headers.begin(); it != o.headers.end();) {
        // Every key equal to `name` in any case is erased first, so the map never holds two
        // spellings of one header.
        it = Lower(it->first) == Lower(name) ? o.headers.erase(it) : std::next(it);
      }
      o.headers[name] = values;
    }
  };
}

Option WithTLSOptions(std::vector<tls::ClientOption> tlsOptions) {
  // Replaces the list, so with two WithTLSOptions the later one wins.
  return [tlsOptions = std::move(tlsOptions)](options& o) { o.tlsConfig = tlsOptions; };
}

Option WithReadLimit(uint64_t bytes) {
  return [bytes](options& o) { o.readLimit = bytes; };
}

// Built from compile-time macros: the OS, the CPU architecture and the compiler with its major,
// minor and patch numbers, each falling back to a fixed word.
std::string UserAgent() {
#if defined(__APPLE__)
  const char* os = "darwin";
#elif defined(__linux__)
  const char* os = "linux";
#elif defined(_WIN32)
  const char* os = "windows";
#else
  const char* os = "unknown";
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
#if defined(__clang__)
  const std::string runtime = base::Format("clang%d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  const std::string runtime = base::Format("gcc%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  const std::string runtime = "c++";
#endif
  return base::Format("Tessel (%s; %s; %s)", os, arch, runtime);
}

// Each byte that is neither alphanumeric nor in the kept set is written as %XX, so multibyte UTF-8
// is escaped per byte ("ü" gives "%C3%BC"), and '?' and '#' are escaped so they cannot start a
// query or fragment.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The slash is added for a relative or empty path; "" gives "/".
  if (path.empty() || path.front() != '/') out.push_back('/');
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~$&+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble, then the low one: a space, 0x20, becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<StreamConnectFunc> NewStreamEndpoint(std::string_view urlStr, transport::StreamEndpointPtr se,
                                                  std::vector<Option> opts) {
  // The URL is parsed once; each call of the returned function opens a fresh connection from the
  // shared endpoint.
  auto ep = newEndpoint(urlStr, std::move(se), opts);
  if (!ep) return base::Fail(ep.error());
  return StreamConnectFunc([ep = *ep](const base::Context& ctx) { return connect(ctx, *ep, false); });
}

base::Result<PacketConnectFunc> NewPacketEndpoint(std::string_view urlStr, transport::StreamEndpointPtr se,
                                                  std::vector<Option> opts) {
  auto ep = newEndpoint(urlStr, std::move(se), opts);
  if (!ep) return base::Fail(ep.error());
  // The same connect, with the stream result converted to the packet connection type.
  return PacketConnectFunc([ep = *ep](const base::Context& ctx) -> base::Result<transport::ConnPtr> {
    auto c = connect(ctx, *ep, true);
    if (!c) return base::Fail(c.error());
    return transport::ConnPtr(std::move(*c));
  });
}

}  // namespace websocket
