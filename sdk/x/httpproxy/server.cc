#include "sdk/x/httpproxy/server.h"

#include <time.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <limits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/x/httpproxy/internal/beast_stream.h"
#include "sdk/base/task.h"

namespace httpproxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using internal::BeastStream;

const base::Error ErrServerClosed = base::New("http: Server closed");

namespace {

const base::Error ErrHijacked = base::New("http: connection has been hijacked");
const base::Error ErrBodyNotAllowed =
    base::New("http: request method or response status code does not allow body");
const base::Error ErrContentLength = base::New("http: wrote more than the declared Content-Length");

// Response bodies are held back up to this size, so that a short answer
// goes out with a Content-Length instead of chunked framing.
constexpr size_t kBufferBeforeChunking = 2048;
// An unread request body is drained up to this size to keep the
// connection; beyond it the connection is closed.
constexpr int64_t kMaxPostHandlerRead = 256 * 1024;

enum class ConnState { kNew, kActive, kIdle };

base::ConstBytes AsBytes(std::string_view s) {
  return base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string HTTPDate() {
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
  return buf;
}

// Bytes already read past the request head, then the connection.
class PrefixReader final : public base::Reader, public base::WriterTo {
 public:
  PrefixReader(std::string prefix, std::shared_ptr<transport::StreamConn> c)
      : prefix_(std::move(prefix)), c_(std::move(c)) {}
  base::IoResult Read(base::Bytes buf) override {
    if (off_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::memcpy(buf.data(), prefix_.data() + off_, n);
      off_ += n;
      return {n, base::Error()};
    }
    return c_->Read(buf);
  }
  base::CopyResult WriteTo(base::Writer& dst) override {
    base::CopyResult res;
    if (off_ < prefix_.size()) {
      base::IoResult w = dst.Write(AsBytes(std::string_view(prefix_).substr(off_)));
      off_ += w.n;
      res.n += static_cast<int64_t>(w.n);
      if (w.err) {
        res.err = w.err;
        return res;
      }
    }
    base::CopyResult rest = base::Copy(dst, *c_);
    rest.n += res.n;
    return rest;
  }

 private:
  std::string prefix_;
  size_t off_ = 0;
  std::shared_ptr<transport::StreamConn> c_;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  HandlerPtr handler;
  base::Context base_ctx = base::Context::Background();
  std::function<void(const std::string&)> log;
  size_t max_header_bytes = kDefaultMaxHeaderBytes;

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  std::unique_ptr<transport::TCPListener> listener;
  std::map<transport::StreamConn*, ConnState> conns;
  std::vector<std::function<void()>> on_shutdown;

  void Log(const std::string& msg) {
    if (log) log(msg);
  }

  // Records a state change. False when the connection should be closed
  // instead: it went idle while the server is shutting down.
  bool SetState(transport::StreamConn* c, ConnState s) {
    std::lock_guard<std::mutex> lk(mu);
    conns[c] = s;
    cv.notify_all();
    return !(s == ConnState::kIdle && shutting_down);
  }

  void Untrack(transport::StreamConn* c) {
    std::lock_guard<std::mutex> lk(mu);
    conns.erase(c);
    cv.notify_all();
  }

  void CloseIdleLocked() {
    for (auto& [c, st] : conns) {
      if (st == ConnState::kIdle) (void)c->Close();
    }
  }

  void ServeConn(std::unique_ptr<transport::TCPConn> conn);
};

namespace {

class Session;

// The body of one request, read through the connection's parser.
class BodyReader final : public base::Reader {
 public:
  BodyReader(Session& s, http::request_parser<http::buffer_body>& p, bool expectContinue)
      : s_(s), p_(p), expect_continue_(expectContinue) {}
  base::IoResult Read(base::Bytes out) override;
  bool Done() const { return p_.is_done(); }
  bool Started() const { return started_; }

 private:
  Session& s_;
  http::request_parser<http::buffer_body>& p_;
  bool expect_continue_;
  bool started_ = false;
  base::Error err_;
};

class Session {
 public:
  Session(std::shared_ptr<Server::State> st, std::unique_ptr<transport::TCPConn> conn, base::Context ctx)
      : st_(std::move(st)), conn_(std::move(conn)), raw_(conn_.get()), ctx_(std::move(ctx)), stream_(raw_),
        out_(*raw_) {}

  // Serves requests until the connection ends or is taken over.
  void Run();

  BeastStream& stream() { return stream_; }
  beast::flat_buffer& buf() { return buf_; }
  BufferedWriter& out() { return out_; }

 private:
  // Serves one request; false when the connection must not be reused.
  bool ServeOne(http::request_parser<http::buffer_body>& p);
  void WriteEarlyError(std::string_view status, std::string_view body);

  std::shared_ptr<Server::State> st_;
  std::unique_ptr<transport::TCPConn> conn_;
  transport::StreamConn* raw_;
  base::Context ctx_;
  BeastStream stream_;
  beast::flat_buffer buf_;
  BufferedWriter out_;
  bool hijacked_ = false;
};

base::IoResult BodyReader::Read(base::Bytes out) {
  if (err_) return {0, err_};
  if (p_.is_done()) return {0, base::ErrEOF};
  if (out.empty()) return {0, base::Error()};
  if (expect_continue_ && !started_) {
    // The client waits for this before it sends the body.
    (void)s_.out().Write(AsBytes("HTTP/1.1 100 Continue\r\n\r\n"));
    if (base::Error e = s_.out().Flush()) {
      err_ = e;
      return {0, e};
    }
  }
  started_ = true;
  for (;;) {
    auto& body = p_.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    beast::error_code ec;
    http::read_some(s_.stream(), s_.buf(), p_, ec);
    size_t n = out.size() - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (ec == http::error::partial_message || ec == boost::asio::error::eof) {
        err_ = base::ErrUnexpectedEOF;
      } else if (s_.stream().read_error()) {
        err_ = s_.stream().read_error();
      } else {
        err_ = base::New("http: invalid request body: " + ec.message());
      }
      if (n > 0) return {n, base::Error()};
      return {0, err_};
    }
    if (n > 0) return {n, base::Error()};
    if (p_.is_done()) return {0, base::ErrEOF};
  }
}


// The response side of one request.
class Writer final : public ResponseWriter, public Flusher, public Hijacker, public Aborter {
 public:
  Writer(Session& s, const Request& req, bool keepAlive) : s_(s), req_(req), close_after_(!keepAlive) {
    head_only_ = req.Method == "HEAD";
  }

  Header& header() override { return header_; }

  void WriteHeader(int code) override {
    if (hijacked_) {
      log("http: response.WriteHeader on hijacked connection");
      return;
    }
    if (wrote_header_) {
      log("http: superfluous response.WriteHeader call");
      return;
    }
    if (code < 100 || code > 999) code = 500;
    wrote_header_ = true;
    status_ = code;
    body_allowed_ = !((code >= 100 && code < 200) || code == 204 || code == 304);
  }

  base::IoResult Write(base::ConstBytes data) override {
    if (hijacked_) return {0, ErrHijacked};
    if (!wrote_header_) WriteHeader(200);
    if (!body_allowed_) return {0, ErrBodyNotAllowed};
    if (head_only_) return {data.size(), base::Error()};
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return {0, ErrContentLength};
    if (write_err_) return {0, write_err_};
    written_ += static_cast<int64_t>(data.size());
    if (!head_sent_) {
      held_.insert(held_.end(), data.begin(), data.end());
      if (held_.size() > kBufferBeforeChunking) {
        SendHead(false);
        std::vector<uint8_t> held;
        held.swap(held_);
        WriteBody(held);
      }
    } else {
      WriteBody(data);
    }
    if (write_err_) return {0, write_err_};
    return {data.size(), base::Error()};
  }

  base::Error Flush() override {
    if (hijacked_) return ErrHijacked;
    if (!wrote_header_) WriteHeader(200);
    SendHead(false);
    if (!held_.empty()) {
      std::vector<uint8_t> held;
      held.swap(held_);
      WriteBody(held);
    }
    if (!write_err_) write_err_ = s_.out().Flush();
    return write_err_;
  }

  base::Result<HijackedConn> Hijack() override;

  void AbortResponse() override { aborted_ = true; }

  // Completes the response after the handler returned. False when the
  // connection cannot carry another request.
  bool Finish() {
    if (aborted_) return false;
    if (!wrote_header_) WriteHeader(200);
    SendHead(true);
    if (!held_.empty()) {
      std::vector<uint8_t> held;
      held.swap(held_);
      WriteBody(held);
    }
    if (chunked_ && !write_err_) (void)s_.out().Write(AsBytes("0\r\n\r\n"));
    // A body shorter than its declared length cannot be followed by
    // another response on the same connection.
    if (declared_ >= 0 && body_allowed_ && !head_only_ && written_ < declared_) close_after_ = true;
    if (!write_err_) write_err_ = s_.out().Flush();
    return !write_err_ && !close_after_;
  }

  bool hijacked() const { return hijacked_; }

 private:
  void log(const std::string& msg);

  void SendHead(bool final) {
    if (head_sent_) return;
    head_sent_ = true;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      int64_t v = -1;
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && ptr == cl.data() + cl.size() && v >= 0) {
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
    header_.Del("Transfer-Encoding");
    if (!body_allowed_) {
      // No framing at all.
    } else if (declared_ >= 0) {
      // The handler declared the length.
    } else if (final && !(head_only_ && held_.empty())) {
      declared_ = static_cast<int64_t>(held_.size());
      header_.Set("Content-Length", std::to_string(declared_));
    } else if (req_.ProtoMajor > 1 || (req_.ProtoMajor == 1 && req_.ProtoMinor >= 1)) {
      chunked_ = !head_only_;
      if (chunked_) header_.Set("Transfer-Encoding", "chunked");
    } else {
      // HTTP/1.0 without a length: the end of the connection ends the body.
      close_after_ = true;
    }
    if (HeaderHasToken(header_, "Connection", "close")) close_after_ = true;
    bool http10 = req_.ProtoMajor == 1 && req_.ProtoMinor == 0;
    if (close_after_) {
      if (!HeaderHasToken(header_, "Connection", "close")) header_.Set("Connection", "close");
    } else if (http10) {
      header_.Set("Connection", "keep-alive");
    }
    if (!header_.Has("Date")) header_.Set("Date", HTTPDate());

    http::response<http::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status_));
    std::string reason = StatusText(status_);
    if (reason.empty()) reason = "status code " + std::to_string(status_);
    res.reason(reason);
    for (const auto& [k, v] : header_.Fields()) res.insert(k, v);
    http::response_serializer<http::empty_body> sr(res);
    BeastStream sink(nullptr, &s_.out());
    beast::error_code ec;
    http::write_header(sink, sr, ec);
    if (ec) write_err_ = sink.write_error() ? sink.write_error() : base::New(ec.message());
  }

  void WriteBody(base::ConstBytes data) {
    if (write_err_ || data.empty()) return;
    if (chunked_) {
      char hdr[24];
      int n = snprintf(hdr, sizeof hdr, "%zx\r\n", data.size());
      base::IoResult r = s_.out().Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(hdr), static_cast<size_t>(n)));
      if (!r.err) r = s_.out().Write(data);
      if (!r.err) r = s_.out().Write(AsBytes("\r\n"));
      if (r.err) write_err_ = r.err;
      return;
    }
    base::IoResult r = s_.out().Write(data);
    if (r.err) write_err_ = r.err;
  }

  Session& s_;
  const Request& req_;
  Header header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool body_allowed_ = true;
  bool head_only_ = false;
  bool chunked_ = false;
  bool close_after_;
  bool hijacked_ = false;
  bool aborted_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::vector<uint8_t> held_;
  base::Error write_err_;

 public:
  // Filled in by the session so that Hijack can hand the connection over.
  std::function<base::Result<HijackedConn>()> take_over;
  std::function<void(const std::string&)> logger;
};

void Writer::log(const std::string& msg) {
  if (logger) logger(msg);
}

base::Result<HijackedConn> Writer::Hijack() {
  if (hijacked_) return base::Fail(ErrHijacked);
  if (head_sent_) {
    if (base::Error e = s_.out().Flush()) return base::Fail(e);
  }
  auto hc = take_over();
  if (hc) hijacked_ = true;
  return hc;
}

void Session::WriteEarlyError(std::string_view status, std::string_view body) {
  std::string msg = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
  (void)out_.Write(AsBytes(msg));
  (void)out_.Flush();
}

void Session::Run() {
  bool first = true;
  for (;;) {
    if (!first && !st_->SetState(raw_, ConnState::kIdle)) break;
    first = false;
    auto p = std::make_unique<http::request_parser<http::buffer_body>>();
    p->header_limit(static_cast<std::uint32_t>(st_->max_header_bytes));
    // boost::none would mean "no limit" but compares as exceeded in this
    // Beast version: use the largest value instead.
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    http::read_header(stream_, buf_, *p, ec);
    // The head is complete; body bytes wait for a body buffer.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (ec == http::error::header_limit) {
        WriteEarlyError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
                 ec == boost::asio::error::connection_reset || ec == http::error::partial_message) {
        // The client went away, or the connection was closed under us.
      } else {
        WriteEarlyError("400 Bad Request", "400 Bad Request");
      }
      break;
    }
    if (!st_->SetState(raw_, ConnState::kActive)) break;
    if (!ServeOne(*p)) break;
  }
  if (hijacked_) return;
  st_->Untrack(raw_);
  (void)conn_->Close();
}

bool Session::ServeOne(http::request_parser<http::buffer_body>& p) {
  auto& msg = p.get();
  Request req;
  req.Method = std::string(msg.method_string());
  req.RequestURI = std::string(msg.target());
  req.ProtoMajor = static_cast<int>(msg.version() / 10);
  req.ProtoMinor = static_cast<int>(msg.version() % 10);
  int hosts = 0;
  for (const auto& f : msg) {
    std::string name(f.name_string());
    if (CanonicalHeaderKey(name) == "Host") {
      ++hosts;
      if (hosts == 1) req.Host = std::string(f.value().data(), f.value().size());
      continue;
    }
    req.header.Add(name, std::string_view(f.value().data(), f.value().size()));
  }
  if (hosts > 1) {
    WriteEarlyError("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers");
    return false;
  }
  if (req.ProtoMajor == 1 && req.ProtoMinor >= 1 && hosts == 0 && req.Method != "CONNECT") {
    WriteEarlyError("400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header");
    return false;
  }
  // The request target: an authority for CONNECT, a path, or an absolute URL.
  const std::string& target = req.RequestURI;
  bool ok = true;
  if (req.Method == "CONNECT" && !target.starts_with("/")) {
    auto u = configurl::ParseURL("http://" + target);
    if (u && u->Path.empty() && u->RawQuery.empty() && !u->User) {
      req.URL.Host = u->Host;
    } else {
      ok = false;
    }
  } else if (target.starts_with("/") || target == "*") {
    size_t q = target.find('?');
    req.URL.Path = target.substr(0, q);
    if (q != std::string::npos) req.URL.RawQuery = target.substr(q + 1);
  } else {
    auto u = configurl::ParseURL(target);
    if (u && !u->Scheme.empty()) {
      req.URL = *u;
    } else {
      ok = false;
    }
  }
  if (!ok) {
    WriteEarlyError("400 Bad Request", "400 Bad Request");
    return false;
  }
  if (!req.URL.Host.empty()) req.Host = req.URL.Host;

  if (msg.chunked()) {
    req.ContentLength = -1;
  } else if (auto cl = p.content_length()) {
    req.ContentLength = static_cast<int64_t>(*cl);
  }
  bool expect = req.ProtoMajor == 1 && req.ProtoMinor >= 1 && HeaderHasToken(req.header, "Expect", "100-continue") &&
                !p.is_done();
  auto body = std::make_shared<BodyReader>(*this, p, expect);
  req.Body = body;
  auto [rctx, rcancel] = base::WithCancel(ctx_);
  req.ctx = rctx;

  Writer w(*this, req, p.keep_alive());
  w.logger = [st = st_](const std::string& m) { st->Log(m); };
  w.take_over = [this]() -> base::Result<HijackedConn> {
    std::string prefix(static_cast<const char*>(buf_.data().data()), buf_.data().size());
    buf_.consume(buf_.size());
    st_->Untrack(raw_);
    hijacked_ = true;
    std::shared_ptr<transport::StreamConn> c(std::move(conn_));
    HijackedConn hc;
    hc.conn = c;
    hc.reader = std::make_shared<PrefixReader>(std::move(prefix), c);
    hc.writer = std::shared_ptr<BufferedWriter>(new BufferedWriter(*c), [c](BufferedWriter* b) { delete b; });
    return hc;
  };

  st_->handler->ServeHTTP(w, req);

  if (w.hijacked()) {
    rcancel();
    return false;
  }
  bool reuse = w.Finish();
  rcancel();
  if (!reuse) return false;
  if (!body->Done()) {
    if (expect && !body->Started()) return false;
    // Keep the connection only when the rest of the body is small.
    int64_t left = kMaxPostHandlerRead;
    std::vector<uint8_t> scratch(8192);
    while (!body->Done() && left > 0) {
      base::IoResult r = body->Read(scratch);
      left -= static_cast<int64_t>(r.n);
      if (r.err) return r.err == base::ErrEOF;
    }
    if (!body->Done()) return false;
  }
  return true;
}

}  // namespace

void Server::State::ServeConn(std::unique_ptr<transport::TCPConn> conn) {
  auto [cctx, ccancel] = base::WithCancel(base_ctx);
  {
    Session s(shared_from_this(), std::move(conn), cctx);
    s.Run();
  }
  ccancel();
}

Server::Server(HandlerPtr handler) : s_(std::make_shared<State>()) { s_->handler = std::move(handler); }

Server::~Server() { (void)Close(); }

void Server::SetBaseContext(base::Context ctx) { s_->base_ctx = std::move(ctx); }
void Server::SetErrorLog(std::function<void(const std::string&)> log) { s_->log = std::move(log); }
void Server::SetMaxHeaderBytes(size_t n) { s_->max_header_bytes = n; }

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->on_shutdown.push_back(std::move(fn));
}

base::Error Server::Serve(std::unique_ptr<transport::TCPListener> listener) {
  std::shared_ptr<State> st = s_;
  transport::TCPListener* l = listener.get();
  {
    std::lock_guard<std::mutex> lk(st->mu);
    st->listener = std::move(listener);
    if (st->shutting_down) {
      (void)l->Close();
      return ErrServerClosed;
    }
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto c = l->Accept();
    if (!c) {
      std::unique_lock<std::mutex> lk(st->mu);
      if (st->shutting_down) return ErrServerClosed;
      auto* se = base::As<base::SyscallError>(c.error());
      int e = se ? se->Errno() : 0;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EINTR) {
        // Out of descriptors or memory for now: wait for connections to end.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        lk.unlock();
        st->Log(base::Format("http: Accept error: %v; retrying in %vms", c.error(), static_cast<int64_t>(backoff.count())));
        lk.lock();
        st->cv.wait_for(lk, backoff, [&] { return st->shutting_down; });
        continue;
      }
      return c.error();
    }
    backoff = std::chrono::milliseconds(0);
    transport::StreamConn* raw = c->get();
    {
      std::lock_guard<std::mutex> lk(st->mu);
      if (st->shutting_down) {
        (void)(*c)->Close();
        continue;
      }
      st->conns[raw] = ConnState::kNew;
    }
    auto holder = std::make_shared<std::unique_ptr<transport::TCPConn>>(std::move(*c));
    bool started = base::Go([st, holder] { st->ServeConn(std::move(*holder)); });
    if (!started) {
      st->Untrack(raw);
      holder->reset();
      st->Log("http: cannot start a thread for a new connection");
    }
  }
}

base::Error Server::Shutdown(const base::Context& ctx) {
  std::shared_ptr<State> st = s_;
  base::Error lerr;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    bool first = !st->shutting_down;
    st->shutting_down = true;
    if (st->listener) lerr = st->listener->Close();
    if (lerr == base::ErrClosed) lerr = base::Error();
    if (first) hooks = st->on_shutdown;
    st->cv.notify_all();
  }
  for (auto& h : hooks) {
    if (!base::Go(h)) h();
  }
  auto wake = ctx.AfterFunc([st] {
    std::lock_guard<std::mutex> lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(st->mu);
  for (;;) {
    st->CloseIdleLocked();
    if (st->conns.empty()) break;
    if (ctx.Done()) break;
    st->cv.wait(lk);
  }
  bool done = st->conns.empty();
  lk.unlock();
  wake.Stop();
  if (lerr) return lerr;
  if (!done) return ctx.Err();
  return base::Error();
}

base::Error Server::Close() {
  std::shared_ptr<State> st = s_;
  std::lock_guard<std::mutex> lk(st->mu);
  st->shutting_down = true;
  base::Error err;
  if (st->listener) err = st->listener->Close();
  if (err == base::ErrClosed) err = base::Error();
  for (auto& [c, state] : st->conns) (void)c->Close();
  st->cv.notify_all();
  return err;
}

}  // namespace httpproxy
