#include "sdk/x/httpproxy/client.h"

#include <zlib.h>

#include <cerrno>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/base/task.h"
#include "sdk/transport/netaddr.h"
#include "sdk/x/httpproxy/internal/beast_stream.h"
#include "sdk/x/httpproxy/internal/dial.h"
#include "sdk/x/httpproxy/internal/head.h"

namespace httpproxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using internal::BeastStream;

const base::Error ErrResponseHeaderTooLarge = base::New("http: response header too large");
const base::Error ErrDestinationTimeout = base::New("http: timeout awaiting response from destination");

namespace {

base::ConstBytes AsBytes(std::string_view s) {
  return base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool HasCtl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The origin-form target of an absolute URL text: the path and query,
// without the fragment; "/" when the path is empty.
std::string RequestURIOf(std::string_view raw) {
  size_t start = raw.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t rest = raw.find_first_of("/?#", start);
  if (rest == std::string_view::npos) return "/";
  std::string_view tail = raw.substr(rest);
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty()) return "/";
  if (tail.front() == '?') return "/" + std::string(tail);
  return std::string(tail);
}

}  // namespace

// One connection to a target, with the bytes read past the last response.
struct PConn {
  enum State { kInUse, kIdle };
  transport::StreamConnPtr conn;
  beast::flat_buffer buf;
  std::string key;
  std::chrono::steady_clock::time_point idleSince;
  // Guarded by the pool's lock.
  State state = kInUse;
  std::list<std::shared_ptr<PConn>>::iterator lru;
  // Set by the readiness callback while idle: the peer closed or sent
  // something no request asked for.
  std::atomic<bool> readable{false};
};

// Idle connections, oldest first, and by target. Closing one may write (a
// TLS close_notify): it happens outside the lock, on a task, never in a
// callback. The lock guards only list and map updates.
struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
  explicit Pool(const ClientOptions& o) : opts(o) {}

  const ClientOptions opts;
  base::ShortMutex mu;
  std::list<std::shared_ptr<PConn>> lru;
  std::map<std::string, std::vector<std::shared_ptr<PConn>>> byKey;
  bool closed = false;
  std::shared_ptr<base::Timer> sweep;
  bool sweepPending = false;

  // Takes `pc` out of the lists; false when it was not in them.
  bool UnlinkLocked(const std::shared_ptr<PConn>& pc) {
    if (pc->state != PConn::kIdle) return false;
    pc->state = PConn::kInUse;
    lru.erase(pc->lru);
    auto it = byKey.find(pc->key);
    if (it != byKey.end()) {
      std::erase(it->second, pc);
      if (it->second.empty()) byKey.erase(it);
    }
    return true;
  }

  std::shared_ptr<PConn> Get(const std::string& key) {
    std::vector<std::shared_ptr<PConn>> dead;
    std::shared_ptr<PConn> found;
    {
      std::lock_guard<base::ShortMutex> lk(mu);
      auto now = std::chrono::steady_clock::now();
      for (;;) {
        auto it = byKey.find(key);
        if (it == byKey.end()) break;
        std::shared_ptr<PConn> pc = it->second.back();
        UnlinkLocked(pc);
        if (now - pc->idleSince < opts.idleTimeout && !pc->readable.load()) {
          found = std::move(pc);
          break;
        }
        dead.push_back(std::move(pc));
      }
    }
    for (auto& pc : dead) (void)pc->conn->Close();
    if (found) {
      // A deadline change hands back the pending readiness callback, which
      // finds the connection in use and does nothing.
      (void)found->conn->SetReadDeadline(transport::kNoDeadline);
      if (found->readable.load()) {
        (void)found->conn->Close();
        return nullptr;
      }
    }
    return found;
  }

  void Put(std::shared_ptr<PConn> pc) {
    pc->idleSince = std::chrono::steady_clock::now();
    pc->readable = false;
    // Bytes left over from a large head or chunk line are not kept idle.
    pc->buf.shrink_to_fit();
    std::shared_ptr<PConn> evicted;
    bool keep = false;
    bool arm = false;
    {
      std::lock_guard<base::ShortMutex> lk(mu);
      auto it = byKey.find(pc->key);
      size_t same = it == byKey.end() ? 0 : it->second.size();
      if (!closed && same < opts.maxIdlePerHost && opts.maxIdle > 0) {
        if (lru.size() >= opts.maxIdle) {
          evicted = lru.front();
          UnlinkLocked(evicted);
        }
        pc->state = PConn::kIdle;
        lru.push_back(pc);
        pc->lru = std::prev(lru.end());
        byKey[pc->key].push_back(pc);
        keep = true;
        arm = !sweepPending;
        sweepPending = true;
      }
    }
    if (evicted) (void)evicted->conn->Close();
    if (!keep) {
      (void)pc->conn->Close();
      return;
    }
    if (arm) ArmSweep(opts.idleTimeout);
    // While idle, the only thing the peer may do is close: watch for it.
    // (Connections that cannot tell are left to the sweep.)
    std::weak_ptr<Pool> wpool = weak_from_this();
    std::weak_ptr<PConn> wpc = pc;
    (void)pc->conn->NotifyReadable([wpool, wpc] {
      auto c = wpc.lock();
      auto pool = wpool.lock();
      if (!c || !pool) return;
      {
        std::lock_guard<base::ShortMutex> lk(pool->mu);
        // Taken for a request meanwhile (or handed back by a deadline
        // change when taken): nothing to do.
        if (c->state != PConn::kIdle) return;
        c->readable = true;
      }
      // Closing may write: on a task. Without one, the next Get or sweep
      // finds the mark.
      (void)base::Go([pool, c] { pool->Drop(c); });
    });
  }

  // Takes `pc` out and closes it, if it is still idle.
  void Drop(const std::shared_ptr<PConn>& pc) {
    bool was;
    {
      std::lock_guard<base::ShortMutex> lk(mu);
      was = UnlinkLocked(pc);
    }
    if (was) (void)pc->conn->Close();
  }

  void ArmSweep(base::Duration d) {
    std::weak_ptr<Pool> wpool = weak_from_this();
    auto t = base::SystemClock().AfterFunc(d, [wpool] {
      auto pool = wpool.lock();
      if (!pool) return;
      if (!base::Go([pool] { pool->Sweep(); })) {
        std::lock_guard<base::ShortMutex> lk(pool->mu);
        pool->sweepPending = false;
      }
    });
    std::lock_guard<base::ShortMutex> lk(mu);
    sweep = std::move(t);
  }

  // Closes what has been idle too long, and waits for the next one.
  void Sweep() {
    std::vector<std::shared_ptr<PConn>> expired;
    base::Duration next{};
    {
      std::lock_guard<base::ShortMutex> lk(mu);
      auto now = std::chrono::steady_clock::now();
      while (!lru.empty() && (now - lru.front()->idleSince >= opts.idleTimeout || lru.front()->readable.load())) {
        auto pc = lru.front();
        UnlinkLocked(pc);
        expired.push_back(std::move(pc));
      }
      sweepPending = !lru.empty() && !closed;
      if (sweepPending) {
        next = lru.front()->idleSince + opts.idleTimeout - now;
        if (next < std::chrono::milliseconds(1)) next = std::chrono::milliseconds(1);
      }
    }
    for (auto& pc : expired) (void)pc->conn->Close();
    if (next != base::Duration{}) ArmSweep(next);
  }

  size_t CloseAll(bool final) {
    std::list<std::shared_ptr<PConn>> all;
    std::shared_ptr<base::Timer> t;
    {
      std::lock_guard<base::ShortMutex> lk(mu);
      if (final) {
        closed = true;
        t = std::move(sweep);
      }
      for (auto& pc : lru) pc->state = PConn::kInUse;
      all.swap(lru);
      byKey.clear();
    }
    if (t) t->Stop();
    for (auto& pc : all) (void)pc->conn->Close();
    return all.size();
  }

  size_t Idle() {
    std::lock_guard<base::ShortMutex> lk(mu);
    return lru.size();
  }
};

namespace {

void Interrupt(transport::StreamConn& c) { (void)c.SetDeadline(transport::kDeadlinePast); }

}  // namespace

namespace {

// The response parser: the head's fields go straight into a Header (one
// copy of their bytes, a small index), trailer fields are dropped, and body
// bytes go into the buffer the reader gives.
class ResponseParser final : public http::basic_parser<false> {
 public:
  int status = 0;
  int version = 11;
  Header header;
  size_t got = 0;  // body bytes placed by the last read

  void SetOut(uint8_t* p, size_t n) {
    out_ = p;
    left_ = n;
    got = 0;
  }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int v, beast::error_code&) override {
    status = code;
    version = v;
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    // Trailer fields are not passed on: they cost nothing to skip.
    if (is_header_done()) return;
    if (name.size() > kMaxResponseFieldBytes || value.size() > kMaxResponseFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Take(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), left_);
    if (n > 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    left_ -= n;
    got += n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  uint8_t* out_ = nullptr;
  size_t left_ = 0;
};

// The body as framed on the wire, read through the response parser.
class WireBody final : public ResponseBody {
 public:
  WireBody(std::shared_ptr<Client::Pool> pool, std::shared_ptr<PConn> pc, std::unique_ptr<ResponseParser> p,
           base::Context ctx, base::AfterFuncHandle stop, bool reusable)
      : pool_(std::move(pool)), pc_(std::move(pc)), p_(std::move(p)), ctx_(std::move(ctx)), stop_(std::move(stop)),
        reusable_(reusable), stream_(pc_->conn.get()) {
    // Body bytes pass through the buffer; only a chunk's size line or the
    // trailer waits in it whole, and that much is all it may hold.
    pc_->buf.max_size(std::max(pc_->buf.size(), http1::kMaxChunkHeaderBytes));
    if (p_->is_done()) Release(true);
  }
  ~WireBody() override { Close(); }

  base::IoResult Read(base::Bytes out) override {
    if (err_) return {0, err_};
    if (!pc_) return {0, base::ErrEOF};
    if (out.empty()) return {0, base::Error()};
    for (;;) {
      p_->SetOut(out.data(), out.size());
      beast::error_code ec;
      http::read_some(stream_, pc_->buf, *p_, ec);
      size_t n = p_->got;
      p_->SetOut(nullptr, 0);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (base::Error ce = ctx_.Err()) {
          err_ = ce;
        } else if (ec == http::error::partial_message || ec == boost::asio::error::eof) {
          err_ = base::ErrUnexpectedEOF;
        } else if (stream_.ReadError()) {
          err_ = stream_.ReadError();
        } else if (ec == http::error::buffer_overflow) {
          err_ = base::Errorf("malformed HTTP response body: chunk header or trailer longer than %d bytes",
                              static_cast<int64_t>(http1::kMaxChunkHeaderBytes));
        } else {
          err_ = base::New("malformed HTTP response body: " + ec.message());
        }
        Release(false);
        if (n > 0) return {n, base::Error()};
        return {0, err_};
      }
      if (p_->is_done()) Release(true);
      if (n > 0) return {n, base::Error()};
      if (!pc_) return {0, base::ErrEOF};
    }
  }

  void Close() override { Release(false); }

 private:
  void Release(bool complete) {
    if (!pc_) return;
    // The context's watcher must be gone before the connection is pooled;
    // when it already fired, the connection is closed and not reusable.
    bool watcherStopped = stop_.Stop() || ctx_.Err() == nullptr;
    if (complete && reusable_ && watcherStopped && !ctx_.Err()) {
      pool_->Put(std::move(pc_));
    } else {
      (void)pc_->conn->Close();
    }
    pc_.reset();
  }

  std::shared_ptr<Client::Pool> pool_;
  std::shared_ptr<PConn> pc_;
  std::unique_ptr<ResponseParser> p_;
  base::Context ctx_;
  base::AfterFuncHandle stop_;
  bool reusable_;
  BeastStream stream_;
  base::Error err_;
};

// Inflates a gzip body (several members in a row are read as one stream).
class GzipBody final : public ResponseBody {
 public:
  explicit GzipBody(std::unique_ptr<ResponseBody> src) : src_(std::move(src)), in_(32 * 1024) {}
  ~GzipBody() override {
    if (init_) inflateEnd(&zs_);
  }

  base::IoResult Read(base::Bytes out) override {
    if (err_) return {0, err_};
    if (out.empty()) return {0, base::Error()};
    if (!init_) {
      zs_ = z_stream{};
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Fail(base::New("gzip: cannot start inflating"));
      init_ = true;
    }
    for (;;) {
      if (zs_.avail_in == 0 && !srcEof_) {
        base::IoResult r = src_->Read(in_);
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(r.n);
        if (r.err == base::ErrEOF) {
          srcEof_ = true;
        } else if (r.err) {
          if (r.n == 0) return Fail(r.err);
          pending_ = r.err;
          srcEof_ = true;
        }
      }
      if (zs_.avail_in == 0 && srcEof_) {
        if (pending_) return Fail(pending_);
        if (inMember_) return Fail(base::ErrUnexpectedEOF);
        err_ = base::ErrEOF;
        return {0, err_};
      }
      inMember_ = true;
      zs_.next_out = out.data();
      zs_.avail_out = static_cast<uInt>(out.size());
      int ret = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = out.size() - zs_.avail_out;
      if (ret == Z_STREAM_END) {
        inflateReset(&zs_);
        inMember_ = false;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return Fail(base::New(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data")));
      }
      if (produced > 0) return {produced, base::Error()};
    }
  }

  void Close() override { src_->Close(); }

 private:
  base::IoResult Fail(base::Error e) {
    err_ = e;
    return {0, e};
  }

  std::unique_ptr<ResponseBody> src_;
  std::vector<uint8_t> in_;
  z_stream zs_{};
  bool init_ = false;
  bool srcEof_ = false;
  bool inMember_ = false;
  base::Error pending_;
  base::Error err_;
};

// Writes the request body with the framing the head announced.
base::Error WriteBody(BufferedWriter& w, OutgoingRequest& req) {
  if (!req.Body || req.ContentLength == 0) return base::Error();
  std::vector<uint8_t> buf(32 * 1024);
  int64_t sent = 0;
  bool chunked = req.ContentLength < 0;
  for (;;) {
    size_t want = buf.size();
    if (!chunked) want = static_cast<size_t>(std::min<int64_t>(want, req.ContentLength - sent));
    if (want == 0) break;
    base::IoResult r = req.Body->Read(base::Bytes(buf.data(), want));
    if (r.n > 0) {
      base::IoResult wr;
      if (chunked) {
        std::string hdr = base::Format("%x\r\n", static_cast<uint64_t>(r.n));
        wr = w.Write(AsBytes(hdr));
        if (!wr.err) wr = w.Write(base::ConstBytes(buf.data(), r.n));
        if (!wr.err) wr = w.Write(AsBytes("\r\n"));
      } else {
        wr = w.Write(base::ConstBytes(buf.data(), r.n));
      }
      if (wr.err) return wr.err;
      sent += static_cast<int64_t>(r.n);
    }
    if (r.err == base::ErrEOF) break;
    if (r.err) return r.err;
  }
  if (chunked) {
    if (base::IoResult wr = w.Write(AsBytes("0\r\n\r\n")); wr.err) return wr.err;
  } else if (sent < req.ContentLength) {
    return base::Errorf("http: ContentLength=%d with Body length %d", req.ContentLength, sent);
  }
  return base::Error();
}

}  // namespace

base::Result<OutgoingRequest> NewRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                         std::shared_ptr<base::Reader> body) {
  if (!IsToken(method)) return base::Fail(base::Errorf("net/http: invalid method %q", method));
  auto u = configurl::ParseURL(url);
  if (!u) return base::Fail(u.error());
  OutgoingRequest req;
  req.ctx = ctx;
  req.Method = std::string(method);
  req.RawURL = std::string(url);
  req.URL = std::move(*u);
  req.Body = std::move(body);
  req.ContentLength = req.Body ? -1 : 0;
  return req;
}

Client::Client(DialFunc dial, TLSFunc tls, ClientOptions opts)
    : dial_(std::move(dial)), tls_(std::move(tls)), pool_(std::make_shared<Pool>(opts)) {}

Client::~Client() { (void)pool_->CloseAll(true); }

size_t Client::CloseIdleConnections() { return pool_->CloseAll(false); }

size_t Client::IdleConnections() { return pool_->Idle(); }

base::Result<std::unique_ptr<Response>> Client::Do(OutgoingRequest& req) {
  const ClientOptions& opts = pool_->opts;
  const std::string& scheme = req.URL.Scheme;
  if (scheme != "http" && scheme != "https") {
    return base::Fail(base::Errorf("unsupported protocol scheme %q", scheme));
  }
  if (req.URL.Host.empty()) return base::Fail(base::New("http: no Host in request URL"));
  std::string hostname = req.URL.Hostname();
  std::string port = req.URL.Port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  std::string addr = transport::JoinHostPort(hostname, port);
  std::string key = scheme + "|" + addr;

  bool requestedGzip = !req.header.Has("Accept-Encoding") && !req.header.Has("Range") && req.Method != "HEAD";
  bool reqClose = HeaderHasToken(req.header, "Connection", "close");

  // The request head, written the same way on every attempt: one flat
  // buffer built in one pass over the fields.
  std::string target = RequestURIOf(req.RawURL);
  if (HasCtl(target) || target.find(' ') != std::string::npos) {
    return base::Fail(base::Errorf("net/http: invalid request target %q", target));
  }
  if (HasCtl(req.URL.Host)) return base::Fail(base::Errorf("net/http: invalid Host %q", req.URL.Host));
  Header fields;
  fields.Add("Host", req.URL.Host);
  if (req.header.Has("User-Agent")) {
    std::string ua = req.header.Get("User-Agent");
    if (!ua.empty()) fields.Add("User-Agent", ua);
  } else {
    fields.Add("User-Agent", kDefaultUserAgent);
  }
  if (req.Body && req.ContentLength > 0) {
    fields.Add("Content-Length", std::to_string(req.ContentLength));
  } else if (req.Body && req.ContentLength < 0) {
    fields.Add("Transfer-Encoding", "chunked");
  } else if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    fields.Add("Content-Length", "0");
  }
  for (const auto& [k, v] : req.header.Fields()) {
    // Framing is ours; Proxy-Authorization is a credential for this proxy
    // and must not reach the target.
    if (k == "Host" || k == "User-Agent" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Trailer" ||
        k == "Proxy-Authorization") {
      continue;
    }
    if (HasCtl(v) || !IsToken(k)) return base::Fail(base::Errorf("net/http: invalid header field %q", k));
    fields.Add(k, v);
  }
  if (requestedGzip) fields.Add("Accept-Encoding", "gzip");
  std::string head = req.Method + " " + target + " HTTP/1.1\r\n";
  internal::AppendFields(head, fields);
  head.append("\r\n");

  bool bodyTouched = false;
  bool released = false;
  for (int attempt = 0;; ++attempt) {
    if (base::Error e = req.ctx.Err()) return base::Fail(e);
    std::shared_ptr<PConn> pc = pool_->Get(key);
    bool reused = pc != nullptr;
    if (!pc) {
      // A new connection has its own time limit, the TLS handshake
      // included: an origin that accepts and never finishes it is given up.
      if (scheme == "https" && !tls_) return base::Fail(base::New("https targets are not supported"));
      internal::TimedDial d = internal::DialWithin(
          req.ctx, opts.dialTimeout, [&](const base::Context& dctx) -> base::Result<transport::StreamConnPtr> {
            auto c = dial_(dctx, "tcp", addr);
            if (!c || scheme != "https") return c;
            return tls_(dctx, std::move(*c), hostname);
          });
      if (d.timedOut) return base::Fail(ErrDestinationTimeout);
      if (!d.conn) {
        // Out of descriptors: the idle connections give way, once.
        auto* se = base::As<base::SyscallError>(d.conn.error());
        bool nofile = se && (se->Errno() == EMFILE || se->Errno() == ENFILE);
        if (nofile && !released && pool_->CloseAll(false) > 0) {
          released = true;
          continue;
        }
        return base::Fail(d.conn.error());
      }
      transport::StreamConnPtr conn = std::move(*d.conn);
      pc = std::make_shared<PConn>();
      pc->conn = std::move(conn);
      pc->key = key;
    }
    // The context interrupts every blocking step of the exchange; the
    // thread that sees the failure closes the connection.
    auto stop = req.ctx.AfterFunc([pc] { Interrupt(*pc->conn); });
    auto failConn = [&] {
      stop.Stop();
      (void)pc->conn->Close();
    };
    auto ctxOr = [&](base::Error e) { return req.ctx.Err() ? req.ctx.Err() : e; };

    BeastStream stream(pc->conn.get());
    {
      BufferedWriter w(*pc->conn, 16 * 1024);
      base::Error err = w.Write(AsBytes(head)).err;
      if (!err && req.Body && req.ContentLength != 0) {
        bodyTouched = true;
        err = WriteBody(w, req);
      }
      if (!err) err = w.Flush();
      if (err) {
        failConn();
        if (reused && !bodyTouched && attempt == 0) continue;
        return base::Fail(ctxOr(err));
      }
    }

    // The head must come in time; the timer only interrupts the
    // connection (a deadline in the past), and this thread sees the failure.
    std::shared_ptr<base::Timer> headTimer =
        base::SystemClock().AfterFunc(opts.responseHeaderTimeout, [pc] { Interrupt(*pc->conn); });
    // Everything the parser has not taken yet waits in this buffer: its
    // bound is what keeps an origin from growing it without end.
    pc->buf.max_size(std::max(pc->buf.size(), opts.maxResponseHeaderBytes + 4096));
    std::unique_ptr<ResponseParser> p;
    beast::error_code ec;
    for (;;) {
      // A new parser (and head) per answer: an interim one is dropped.
      p = std::make_unique<ResponseParser>();
      p->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.maxResponseHeaderBytes, UINT32_MAX)));
      // boost::none would mean "no limit" but compares as exceeded in this
      // Beast version: use the largest value instead.
      p->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (req.Method == "HEAD") p->skip(true);
      http::read_header(stream, pc->buf, *p, ec);
      // The head is complete; body bytes wait for a body buffer.
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::buffer_overflow) ec = http::error::header_limit;
      if (ec) break;
      unsigned code = static_cast<unsigned>(p->status);
      if (code < 100 || code >= 200 || code == 101) break;
    }
    // Not stopped in time: the callback has run or is running, and the
    // connection is (or is about to be) interrupted.
    bool headLate = !headTimer->Stop();
    if (headLate && !ec) {
      // The head came just as time ran out: the connection is interrupted
      // and cannot carry the body.
      ec = http::error::partial_message;
    }
    if (ec) {
      failConn();
      if (headLate) return base::Fail(ctxOr(ErrDestinationTimeout));
      bool nothingRead = ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
                          ec == boost::asio::error::connection_reset;
      if (reused && nothingRead && !bodyTouched && attempt == 0 && !req.ctx.Err()) continue;
      if (ec == http::error::end_of_stream || ec == boost::asio::error::eof) return base::Fail(ctxOr(base::ErrEOF));
      if (ec == http::error::header_limit) return base::Fail(ctxOr(ErrResponseHeaderTooLarge));
      if (stream.ReadError()) return base::Fail(ctxOr(stream.ReadError()));
      return base::Fail(ctxOr(base::New("malformed HTTP response: " + ec.message())));
    }

    auto resp = std::make_unique<Response>();
    resp->StatusCode = p->status;
    resp->header = std::move(p->header);
    resp->header.Del("Transfer-Encoding");
    if (p->chunked()) resp->header.Del("Content-Length");
    if (p->version >= 11 && HeaderHasToken(resp->header, "Connection", "close")) resp->header.Del("Connection");
    if (auto cl = p->content_length(); cl && !p->chunked()) resp->ContentLength = static_cast<int64_t>(*cl);
    bool reusable = p->keep_alive() && !reqClose;
    resp->Body = std::make_unique<WireBody>(pool_, pc, std::move(p), req.ctx, std::move(stop), reusable);
    std::string ce = resp->header.Get("Content-Encoding");
    bool is_gzip = ce.size() == 4 && (ce[0] | 0x20) == 'g' && (ce[1] | 0x20) == 'z' && (ce[2] | 0x20) == 'i' &&
                   (ce[3] | 0x20) == 'p';
    if (requestedGzip && is_gzip) {
      resp->Body = std::make_unique<GzipBody>(std::move(resp->Body));
      resp->header.Del("Content-Encoding");
      resp->header.Del("Content-Length");
      resp->ContentLength = -1;
      resp->Uncompressed = true;
    }
    return resp;
  }
}

}  // namespace httpproxy
