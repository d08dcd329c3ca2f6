#include "sdk/x/httpproxy/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/transport/wrapper.h"
#include "sdk/x/httpproxy/internal/beast_stream.h"
#include "sdk/x/httpproxy/internal/head.h"

namespace httpproxy {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using internal::BeastStream;

const base::Error ErrServerClosed = base::New("http: Server closed");

namespace {

// Connections served at once when not set: half the descriptors the
// process may open, less some for everything else.
size_t DefaultMaxConns() {
  rlimit rl{};
  size_t n = 1 << 20;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    n = static_cast<size_t>(rl.rlim_cur);
    n = n > 64 ? (n - 32) / 2 : std::max<size_t>(n / 4, 1);
  }
  return std::min(n, base::MaxConnsForFibers());
}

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

// A client turned away at the cap gets this long to take its 503.
constexpr auto kRefuseTime = std::chrono::seconds(2);
// Turned-away clients whose request is read and dropped at once.
constexpr size_t kMaxRefusing = 16;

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

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  struct ConnInfo {
    ConnState state;
    base::TimePoint since;
  };

  HandlerPtr handler;
  base::Context baseCtx = base::Context::Background();
  std::function<void(const std::string&)> log;
  size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  size_t maxConns = 0;  // 0: from the descriptor limit, when serving starts
  base::Duration readHeaderTimeout = kDefaultReadHeaderTimeout;
  base::Duration idleTimeout = kDefaultIdleTimeout;

  base::Mutex mu;
  base::CondVar cv;
  bool shuttingDown = false;
  std::unique_ptr<transport::TCPListener> listener;
  std::map<transport::StreamConn*, ConnInfo> conns;
  // Connections taken over (tunnels): no longer served or tracked, but
  // each still holds descriptors, so they count against the cap.
  std::atomic<size_t> tunnels{0};
  // Clients being turned away with a 503 right now.
  std::atomic<size_t> refusing{0};
  std::vector<std::function<void()>> onShutdown;

  size_t InUseLocked() const { return conns.size() + tunnels.load(); }

  void TakeOver(transport::StreamConn* c) {
    base::Lock lk(mu);
    conns.erase(c);
    tunnels.fetch_add(1);
    cv.NotifyAll();
  }

  void TunnelEnded() {
    tunnels.fetch_sub(1);
    cv.NotifyAll();
  }

  // Asks the handler to close connections it keeps idle (the forward
  // client's pool). Not under mu: closing may write.
  size_t ReleaseHandlerIdle() {
    auto* r = dynamic_cast<IdleReleaser*>(handler.get());
    return r ? r->ReleaseIdle() : 0;
  }

  void Refuse(transport::StreamConnPtr c, bool linger);

  void Log(const std::string& msg) {
    if (log) log(msg);
  }

  // Records a state change. False when the connection should be closed
  // instead: it went idle while the server is shutting down.
  bool SetState(transport::StreamConn* c, ConnState s) {
    base::Lock lk(mu);
    conns[c] = ConnInfo{s, std::chrono::steady_clock::now()};
    cv.NotifyAll();
    return !(s == ConnState::kIdle && shuttingDown);
  }

  void Untrack(transport::StreamConn* c) {
    base::Lock lk(mu);
    conns.erase(c);
    cv.NotifyAll();
  }

  void CloseIdleLocked() {
    for (auto& [c, info] : conns) {
      if (info.state == ConnState::kIdle) (void)c->Close();
    }
  }

  // At the connection limit: closes the connection that has waited
  // longest without a request in progress (idle ones first). False when
  // every connection is busy with a request.
  bool ShedOneLocked() {
    transport::StreamConn* victim = nullptr;
    std::pair<int, base::TimePoint> best;
    for (auto& [c, info] : conns) {
      if (info.state == ConnState::kActive) continue;
      std::pair<int, base::TimePoint> key{info.state == ConnState::kIdle ? 0 : 1, info.since};
      if (!victim || key < best) {
        victim = c;
        best = key;
      }
    }
    if (!victim) return false;
    (void)victim->Close();
    return true;
  }

  // Out of descriptors: closes the connections that hold one without a
  // request in progress, so that clients with something to ask get in.
  // Every idle keep-alive connection goes, and the oldest of those still
  // waiting for a complete request head.
  size_t ShedLocked() {
    size_t closed = 0;
    std::vector<std::pair<base::TimePoint, transport::StreamConn*>> waiting;
    for (auto& [c, info] : conns) {
      if (info.state == ConnState::kIdle) {
        (void)c->Close();
        ++closed;
      } else if (info.state == ConnState::kNew) {
        waiting.emplace_back(info.since, c);
      }
    }
    std::sort(waiting.begin(), waiting.end());
    size_t n = std::min(waiting.size(), std::max<size_t>(8, waiting.size() / 4));
    for (size_t i = 0; i < n; ++i) (void)waiting[i].second->Close();
    return closed + n;
  }

  void ServeConn(transport::StreamConnPtr conn);
};

namespace {

class Session;

// Bytes a client may send while its request is being served that are kept
// for after it (pipelined requests, a tunnel's first bytes).
constexpr size_t kMaxWatchBytes = 64 * 1024;

// What the watch on a client found while a handler ran. Shared with the
// readiness callback and the read, which may outlive a stopped watch by a
// moment; the lock guards a few fields only.
struct ClientWatch {
  enum Phase { kArmed, kReading, kStopped };
  base::ShortMutex mu;
  Phase phase = kArmed;
  bool more = false;  // bytes came after the request head
  std::vector<uint8_t> got;
  base::Error err;
  base::Event done;  // the read has ended (only once it started)
};

// The body of one request, read through the connection's parser.
class BodyReader final : public base::Reader {
 public:
  BodyReader(Session& s, http::request_parser<http::buffer_body>& p, bool expectContinue)
      : s_(s), p_(p), expectContinue_(expectContinue) {}
  base::IoResult Read(base::Bytes out) override;
  bool Done() const { return p_.is_done(); }
  bool Started() const { return started_; }

 private:
  base::IoResult ReadSome(base::Bytes out);

  Session& s_;
  http::request_parser<http::buffer_body>& p_;
  bool expectContinue_;
  bool started_ = false;
  base::Error err_;
};

class Session {
 public:
  Session(std::shared_ptr<Server::State> st, transport::StreamConnPtr conn, base::Context ctx)
      : st_(std::move(st)), conn_(std::move(conn)), raw_(conn_.get()), ctx_(std::move(ctx)), stream_(raw_),
        out_(*raw_) {}
  ~Session() {
    StopBackgroundRead();
    if (!hijacked_) st_->Untrack(raw_);
  }

  // Serves requests until the connection ends or is taken over.
  void Run();
  // The connection's context's cancel function, which a take-over keeps.
  void SetConnCancel(base::CancelFunc c) { connCancel_ = std::move(c); }
  // False once a take-over has the connection's context.
  bool OwnsConnContext() const { return static_cast<bool>(connCancel_); }

  BeastStream& stream() { return stream_; }
  beast::flat_buffer& buf() { return buf_; }
  BufferedWriter& out() { return out_; }

  // While a handler runs on a request whose body has been read, a read in
  // the background notices the client leaving and cancels the request's
  // context, so that dials and forwards for a client that is gone end at
  // once. Bytes it reads (a pipelined request) are kept for later.
  void StartBackgroundRead();
  void StopBackgroundRead();

 private:
  // Serves one request; false when the connection must not be reused.
  bool ServeOne(http::request_parser<http::buffer_body>& p);
  void WriteEarlyError(std::string_view status, std::string_view body);
  // Waits for the first byte of the next request on a kept-alive
  // connection; false when the idle time ran out or the client left.
  bool AwaitNextRequest();

  std::shared_ptr<Server::State> st_;
  transport::StreamConnPtr conn_;
  transport::StreamConn* raw_;
  base::Context ctx_;
  BeastStream stream_;
  beast::flat_buffer buf_;
  BufferedWriter out_;
  bool hijacked_ = false;
  // Ends the connection's context; handed over with the connection.
  base::CancelFunc connCancel_;

  // The request in progress.
  bool inHandler_ = false;
  std::function<void()> cancelRequest_;

  // The watch on the client while a handler runs (see StartBackgroundRead).
  std::shared_ptr<ClientWatch> watch_;
  // The client's end of stream or a failure came in the background, with
  // nothing after the request head: it is gone.
  bool clientGone_ = false;
};

void Session::StartBackgroundRead() {
  if (!inHandler_ || watch_ || clientGone_) return;
  auto w = std::make_shared<ClientWatch>();
  watch_ = w;
  // Bytes already past the request head mean the client is still there;
  // an end of stream after them is a half-close, not a departure.
  w->more = buf_.size() > 0;
  auto read = [this, w] {
    std::vector<uint8_t> b(4096);
    for (;;) {
      base::IoResult r = raw_->Read(b);
      bool stopped;
      {
        std::lock_guard<base::ShortMutex> lk(w->mu);
        stopped = w->phase == ClientWatch::kStopped;
        if (r.n > 0) {
          w->got.insert(w->got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
          w->more = true;
        }
        if (r.err && !(stopped && r.err == base::ErrDeadlineExceeded)) w->err = r.err;
      }
      if (r.err) {
        bool gone = !stopped && !(r.err == base::ErrEOF && w->more);
        if (gone) cancelRequest_();
        break;
      }
      // A client that keeps sending while its request is served waits for
      // the answer like any other: read no further.
      if (stopped || w->got.size() >= kMaxWatchBytes) break;
    }
    w->done.Notify();
  };
  // Under the runtime nothing runs until the client's side becomes
  // readable (data, end of stream, reset): most requests never start the
  // read. Elsewhere the read starts at once.
  auto start = [w, read] {
    {
      std::lock_guard<base::ShortMutex> lk(w->mu);
      if (w->phase != ClientWatch::kArmed) return;
      w->phase = ClientWatch::kReading;
    }
    if (!base::GoNear(read)) {
      {
        std::lock_guard<base::ShortMutex> lk(w->mu);
        w->phase = ClientWatch::kStopped;
      }
      w->done.Notify();
    }
  };
  if (base::RuntimeRunning() && raw_->NotifyReadable(start)) return;
  start();
}

void Session::StopBackgroundRead() {
  if (!watch_) return;
  std::shared_ptr<ClientWatch> w = std::move(watch_);
  ClientWatch::Phase was;
  {
    std::lock_guard<base::ShortMutex> lk(w->mu);
    was = w->phase;
    w->phase = ClientWatch::kStopped;
  }
  if (was == ClientWatch::kArmed) {
    // A deadline change hands back the pending readiness callback, which
    // now finds the watch stopped.
    (void)raw_->SetReadDeadline(transport::kNoDeadline);
  } else if (was == ClientWatch::kReading) {
    // A deadline in the past ends a blocked read without touching the
    // connection's state otherwise.
    (void)raw_->SetReadDeadline(transport::kDeadlinePast);
    w->done.Wait();
    (void)raw_->SetReadDeadline(transport::kNoDeadline);
  }
  if (!w->got.empty()) {
    buf_.max_size(std::max(buf_.max_size(), buf_.size() + w->got.size()));
    auto mb = buf_.prepare(w->got.size());
    std::memcpy(mb.data(), w->got.data(), w->got.size());
    buf_.commit(w->got.size());
  }
  // A half-closed client still reads its answers; its end of stream comes
  // back on the next read.
  if (w->err && !(w->err == base::ErrEOF && w->more)) clientGone_ = true;
}

base::IoResult BodyReader::Read(base::Bytes out) {
  base::IoResult r = ReadSome(out);
  if (p_.is_done()) s_.StartBackgroundRead();
  return r;
}

base::IoResult BodyReader::ReadSome(base::Bytes out) {
  if (err_) return {0, err_};
  if (p_.is_done()) return {0, base::ErrEOF};
  if (out.empty()) return {0, base::Error()};
  if (expectContinue_ && !started_) {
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
      } else if (s_.stream().ReadError()) {
        err_ = s_.stream().ReadError();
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
class Writer final : public ResponseWriter, public base::Flusher, public Hijacker, public Aborter, public Retracter {
 public:
  Writer(Session& s, const Request& req, bool keepAlive) : s_(s), req_(req), closeAfter_(!keepAlive) {
    headOnly_ = req.Method == "HEAD";
  }

  Header& header() override { return header_; }

  void WriteHeader(int code) override {
    if (hijacked_) {
      log("http: response.WriteHeader on hijacked connection");
      return;
    }
    if (wroteHeader_) {
      log("http: superfluous response.WriteHeader call");
      return;
    }
    if (code < 100 || code > 999) code = 500;
    wroteHeader_ = true;
    status_ = code;
    bodyAllowed_ = !((code >= 100 && code < 200) || code == 204 || code == 304);
  }

  base::IoResult Write(base::ConstBytes data) override {
    if (hijacked_) return {0, ErrHijacked};
    if (!wroteHeader_) WriteHeader(200);
    if (!bodyAllowed_) return {0, ErrBodyNotAllowed};
    if (headOnly_) return {data.size(), base::Error()};
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return {0, ErrContentLength};
    if (writeErr_) return {0, writeErr_};
    written_ += static_cast<int64_t>(data.size());
    if (!headSent_) {
      held_.insert(held_.end(), data.begin(), data.end());
      if (held_.size() > kBufferBeforeChunking) {
        SendHead(false);
        SendHeld();
      }
    } else {
      WriteBody(data);
    }
    if (writeErr_) return {0, writeErr_};
    return {data.size(), base::Error()};
  }

  base::Error Flush() override {
    if (hijacked_) return ErrHijacked;
    if (!wroteHeader_) WriteHeader(200);
    SendHead(false);
    SendHeld();
    if (!writeErr_) writeErr_ = s_.out().Flush();
    return writeErr_;
  }

  base::Result<HijackedConn> Hijack() override;

  void AbortResponse() override { aborted_ = true; }

  bool Retract() override {
    if (headSent_ || hijacked_) return false;
    header_ = Header();
    status_ = 200;
    wroteHeader_ = false;
    bodyAllowed_ = true;
    written_ = 0;
    held_.clear();
    return true;
  }

  // Completes the response after the handler returned. False when the
  // connection cannot carry another request.
  bool Finish() {
    if (aborted_) {
      // What the handler produced goes out, framed so that the client
      // reads the end of the connection as truncation: fewer bytes than
      // the declared length, or no last chunk.
      if (wroteHeader_) {
        SendHead(false);
        SendHeld();
      }
      if (!writeErr_) writeErr_ = s_.out().Flush();
      return false;
    }
    if (!wroteHeader_) WriteHeader(200);
    SendHead(true);
    SendHeld();
    if (chunked_ && !writeErr_) (void)s_.out().Write(AsBytes("0\r\n\r\n"));
    // A body shorter than its declared length cannot be followed by
    // another response on the same connection.
    if (declared_ >= 0 && bodyAllowed_ && !headOnly_ && written_ < declared_) closeAfter_ = true;
    if (!writeErr_) writeErr_ = s_.out().Flush();
    return !writeErr_ && !closeAfter_;
  }

  bool hijacked() const { return hijacked_; }

 private:
  void log(const std::string& msg);

  void SendHeld() {
    if (held_.empty()) return;
    std::vector<uint8_t> held;
    held.swap(held_);
    WriteBody(held);
  }

  void SendHead(bool final) {
    if (headSent_) return;
    headSent_ = true;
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
    if (!bodyAllowed_) {
      // No framing at all.
    } else if (declared_ >= 0) {
      // The handler declared the length.
    } else if (final && !(headOnly_ && held_.empty())) {
      declared_ = static_cast<int64_t>(held_.size());
      header_.Set("Content-Length", std::to_string(declared_));
    } else if (req_.ProtoMajor > 1 || (req_.ProtoMajor == 1 && req_.ProtoMinor >= 1)) {
      chunked_ = !headOnly_;
      if (chunked_) header_.Set("Transfer-Encoding", "chunked");
    } else {
      // HTTP/1.0 without a length: the end of the connection ends the body.
      closeAfter_ = true;
    }
    if (HeaderHasToken(header_, "Connection", "close")) closeAfter_ = true;
    bool http10 = req_.ProtoMajor == 1 && req_.ProtoMinor == 0;
    if (closeAfter_) {
      if (!HeaderHasToken(header_, "Connection", "close")) header_.Set("Connection", "close");
    } else if (http10) {
      header_.Set("Connection", "keep-alive");
    }
    if (!header_.Has("Date")) header_.Set("Date", HTTPDate());

    // One flat buffer, one pass over the fields.
    std::string reason = StatusText(status_);
    if (reason.empty()) reason = "status code " + std::to_string(status_);
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + reason + "\r\n";
    internal::AppendFields(head, header_);
    head.append("\r\n");
    base::IoResult r = s_.out().Write(AsBytes(head));
    if (r.err) writeErr_ = r.err;
  }

  void WriteBody(base::ConstBytes data) {
    if (writeErr_ || data.empty()) return;
    if (chunked_) {
      char hdr[24];
      int n = snprintf(hdr, sizeof hdr, "%zx\r\n", data.size());
      base::IoResult r = s_.out().Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(hdr), static_cast<size_t>(n)));
      if (!r.err) r = s_.out().Write(data);
      if (!r.err) r = s_.out().Write(AsBytes("\r\n"));
      if (r.err) writeErr_ = r.err;
      return;
    }
    base::IoResult r = s_.out().Write(data);
    if (r.err) writeErr_ = r.err;
  }

  Session& s_;
  const Request& req_;
  Header header_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool bodyAllowed_ = true;
  bool headOnly_ = false;
  bool chunked_ = false;
  bool closeAfter_;
  bool hijacked_ = false;
  bool aborted_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::vector<uint8_t> held_;
  base::Error writeErr_;

 public:
  // Filled in by the session so that Hijack can hand the connection over.
  std::function<base::Result<HijackedConn>()> takeOver;
  std::function<void(const std::string&)> logger;
};

void Writer::log(const std::string& msg) {
  if (logger) logger(msg);
}

base::Result<HijackedConn> Writer::Hijack() {
  if (hijacked_) return base::Fail(ErrHijacked);
  if (headSent_) {
    if (base::Error e = s_.out().Flush()) return base::Fail(e);
  }
  auto hc = takeOver();
  if (hc) hijacked_ = true;
  return hc;
}

void Session::WriteEarlyError(std::string_view status, std::string_view body) {
  std::string msg = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
  (void)out_.Write(AsBytes(msg));
  (void)out_.Flush();
}

bool Session::AwaitNextRequest() {
  if (buf_.size() > 0) return true;
  (void)raw_->SetReadDeadline(std::chrono::steady_clock::now() + st_->idleTimeout);
  beast::error_code ec;
  size_t n = stream_.read_some(buf_.prepare(4096), ec);
  buf_.commit(n);
  return !ec && n > 0;
}

void Session::Run() {
  bool first = true;
  for (;;) {
    if (!first) {
      if (!st_->SetState(raw_, ConnState::kIdle)) break;
      if (!AwaitNextRequest()) break;
      if (!st_->SetState(raw_, ConnState::kNew)) break;
    }
    first = false;
    // A head that trickles in is not waited for beyond this.
    (void)raw_->SetReadDeadline(std::chrono::steady_clock::now() + st_->readHeaderTimeout);
    auto p = std::make_unique<http::request_parser<http::buffer_body>>();
    p->header_limit(static_cast<std::uint32_t>(st_->maxHeaderBytes));
    // Every byte the parser has not taken yet waits in this buffer: its
    // bound is what keeps a client from growing it without end.
    buf_.max_size(std::max(buf_.size(), st_->maxHeaderBytes + 4096));
    // boost::none would mean "no limit" but compares as exceeded in this
    // Beast version: use the largest value instead.
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    bool fieldTooLarge = false;
    try {
      http::read_header(stream_, buf_, *p, ec);
    } catch (const std::length_error&) {
      // The parser's field store takes names and values below 64 KiB.
      fieldTooLarge = true;
    }
    (void)raw_->SetReadDeadline(transport::kNoDeadline);
    // The head is complete; body bytes wait for a body buffer.
    if (ec == http::error::need_buffer) ec = {};
    if (fieldTooLarge || ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      WriteEarlyError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      break;
    }
    if (ec) {
      if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
          ec == boost::asio::error::connection_reset || ec == http::error::partial_message) {
        // The client went away, its time ran out, or the connection was
        // closed under us.
      } else {
        WriteEarlyError("400 Bad Request", "400 Bad Request");
      }
      break;
    }
    if (!st_->SetState(raw_, ConnState::kActive)) break;
    if (!ServeOne(*p)) break;
    if (clientGone_) break;
  }
  if (hijacked_) return;
  StopBackgroundRead();
  (void)conn_->Close();
}

bool Session::ServeOne(http::request_parser<http::buffer_body>& p) {
  // Body bytes pass through the buffer; only a chunk's size line or the
  // trailer waits in it whole, and that much is all it may hold.
  buf_.max_size(std::max(buf_.size(), http1::kMaxChunkHeaderBytes));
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
  // A body whose length cannot be told is never passed on: its bytes would
  // be read as the next request.
  std::vector<std::string> te = req.header.Values("Transfer-Encoding");
  if (!te.empty()) {
    internal::RequestFraming f = internal::ClassifyTransferEncoding(te);
    if (req.ProtoMajor == 1 && req.ProtoMinor == 0) f = internal::RequestFraming::kBadRequest;
    if (req.header.Has("Content-Length")) f = internal::RequestFraming::kBadRequest;
    if (f == internal::RequestFraming::kBadRequest) {
      WriteEarlyError("400 Bad Request", "400 Bad Request: invalid Transfer-Encoding");
      return false;
    }
    if (f == internal::RequestFraming::kNotImplemented) {
      WriteEarlyError("501 Not Implemented", "501 Not Implemented: unsupported transfer encoding");
      return false;
    }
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
  cancelRequest_ = rcancel;

  Writer w(*this, req, p.keep_alive());
  w.logger = [st = st_](const std::string& m) { st->Log(m); };
  w.takeOver = [this, rcancel]() -> base::Result<HijackedConn> {
    StopBackgroundRead();
    std::string prefix(static_cast<const char*>(buf_.data().data()), buf_.data().size());
    buf_.consume(buf_.size());
    // The session reads no more: a tunnel that may live for hours keeps no
    // read buffer.
    buf_.shrink_to_fit();
    st_->TakeOver(raw_);
    hijacked_ = true;
    // The request's and the connection's contexts stay live as long as the
    // connection taken over does (a handler may leave its tunnel running
    // after it returns): the last reference to it ends them.
    base::CancelFunc endContexts = [rc = rcancel, cc = std::move(connCancel_), st = st_] {
      rc();
      if (cc) cc();
      st->TunnelEnded();
    };
    connCancel_ = nullptr;
    std::shared_ptr<transport::StreamConn> c(new transport::PrefixConn(std::move(conn_), std::move(prefix)),
                                             [endContexts](transport::StreamConn* p) {
                                               delete p;
                                               endContexts();
                                             });
    HijackedConn hc;
    hc.conn = c;
    hc.writer = std::shared_ptr<BufferedWriter>(new BufferedWriter(*c), [c](BufferedWriter* b) { delete b; });
    return hc;
  };

  inHandler_ = true;
  if (p.is_done()) StartBackgroundRead();
  struct HandlerDone {
    Session* s;
    ~HandlerDone() {
      s->inHandler_ = false;
      s->StopBackgroundRead();
    }
  };
  {
    HandlerDone done{this};
    st_->handler->ServeHTTP(w, req);
  }

  if (w.hijacked()) {
    // The contexts went with the connection (see takeOver).
    cancelRequest_ = nullptr;
    return false;
  }
  bool reuse = w.Finish() && !clientGone_;
  rcancel();
  cancelRequest_ = nullptr;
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

void Server::State::ServeConn(transport::StreamConnPtr conn) {
  auto [cctx, ccancel] = base::WithCancel(baseCtx);
  bool handedOver = false;
  std::string remote;
  if (auto a = conn->RemoteAddr()) remote = a->String();
  // Whatever a library throws while serving one connection ends that
  // connection only: the session's destructor closes it.
  try {
    Session s(shared_from_this(), std::move(conn), cctx);
    s.SetConnCancel(ccancel);
    s.Run();
    handedOver = !s.OwnsConnContext();
  } catch (const std::exception& e) {
    Log("http: panic serving " + remote + ": " + e.what());
  } catch (...) {
    Log("http: panic serving " + remote + ": unknown exception");
  }
  if (!handedOver) ccancel();
}

void Server::State::Refuse(transport::StreamConnPtr c, bool linger) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 34\r\n\r\nToo many connections; try again.\r\n";
  auto refuse = [](transport::StreamConn& conn, bool drain) {
    (void)conn.SetDeadline(std::chrono::steady_clock::now() + kRefuseTime);
    (void)conn.Write(AsBytes(kBusy));
    (void)conn.CloseWrite();
    if (drain) {
      // The request the client may have sent is read and dropped: closing
      // with it unread would reset the connection, and the answer with it.
      std::vector<uint8_t> b(4096);
      size_t left = 64 * 1024;
      for (;;) {
        base::IoResult r = conn.Read(b);
        if (r.err || r.n >= left) break;
        left -= r.n;
      }
    }
    (void)conn.Close();
  };
  // A few at a time linger on a task of their own; the rest are answered
  // and closed here.
  if (linger && refusing.fetch_add(1) < kMaxRefusing) {
    auto self = shared_from_this();
    auto holder = std::make_shared<transport::StreamConnPtr>(std::move(c));
    if (base::GoNear([self, holder, refuse] {
          refuse(**holder, true);
          self->refusing.fetch_sub(1);
        })) {
      return;
    }
    c = std::move(*holder);
    refusing.fetch_sub(1);
  } else if (linger) {
    refusing.fetch_sub(1);
  }
  refuse(*c, false);
}

Server::Server(HandlerPtr handler) : s_(std::make_shared<State>()) { s_->handler = std::move(handler); }

Server::~Server() { (void)Close(); }

void Server::SetBaseContext(base::Context ctx) { s_->baseCtx = std::move(ctx); }
void Server::SetErrorLog(std::function<void(const std::string&)> log) { s_->log = std::move(log); }
void Server::SetMaxHeaderBytes(size_t n) { s_->maxHeaderBytes = n; }
void Server::SetReadHeaderTimeout(base::Duration d) { s_->readHeaderTimeout = d; }
void Server::SetIdleTimeout(base::Duration d) { s_->idleTimeout = d; }
void Server::SetMaxConns(size_t n) { s_->maxConns = n; }

void Server::RegisterOnShutdown(std::function<void()> fn) {
  base::Lock lk(s_->mu);
  s_->onShutdown.push_back(std::move(fn));
}

base::Error Server::Serve(std::unique_ptr<transport::TCPListener> listener) {
  std::shared_ptr<State> st = s_;
  transport::TCPListener* l = listener.get();
  {
    base::Lock lk(st->mu);
    st->listener = std::move(listener);
    if (st->shuttingDown) {
      (void)l->Close();
      return ErrServerClosed;
    }
  }
  size_t maxConns = st->maxConns ? st->maxConns : DefaultMaxConns();
  // A descriptor held in reserve: when the process has none left and no
  // connection can be shed, it is let go for a moment so that the next
  // client can be accepted and told 503 instead of waiting in the queue.
  int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct CloseSpare {
    int& fd;
    ~CloseSpare() {
      if (fd >= 0) close(fd);
    }
  } closeSpare{spare};
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    {
      base::Lock lk(st->mu);
      if (st->shuttingDown) return ErrServerClosed;
    }
    auto c = l->Accept();
    if (!c) {
      base::Lock lk(st->mu);
      if (st->shuttingDown) return ErrServerClosed;
      auto* se = base::As<base::SyscallError>(c.error());
      int e = se ? se->Errno() : 0;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EINTR || e == ECONNABORTED) {
        // Out of descriptors or memory for now: make room by closing
        // connections that hold a descriptor without a request (ours and
        // the idle ones the handler keeps to origins), then wait for one
        // to end (or a short while) and accept again.
        bool nofile = e == EMFILE || e == ENFILE;
        size_t shed = nofile ? st->ShedLocked() : 0;
        lk.unlock();
        if (nofile) shed += st->ReleaseHandlerIdle();
        if (nofile && shed == 0 && spare >= 0) {
          // Nothing to give: turn the next client away rather than leave
          // it waiting.
          close(spare);
          spare = -1;
          auto turned = l->Accept();
          if (turned) st->Refuse(std::move(*turned), false);
          spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (turned) continue;
        }
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        st->Log(base::Format("http: Accept error: %v; closed %v waiting connections; retrying in %vms", c.error(),
                             static_cast<int64_t>(shed), static_cast<int64_t>(backoff.count())));
        lk.lock();
        size_t before = st->InUseLocked();
        (void)st->cv.WaitUntil(lk, std::chrono::steady_clock::now() + backoff,
                               [&] { return st->shuttingDown || st->InUseLocked() < before; });
        continue;
      }
      return c.error();
    }
    bool full = false;
    {
      // Room for one more: a connection may need a second descriptor for
      // its target, and the process some for itself. At the cap, the
      // connection that has waited longest without a request makes room
      // for the new one (idle keep-alive ones first); with none such, the
      // new client is told 503 at once.
      base::Lock lk(st->mu);
      if (st->InUseLocked() >= maxConns && !st->ShedOneLocked()) full = true;
    }
    if (full) {
      st->Refuse(std::move(*c), true);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    transport::StreamConn* raw = c->get();
    {
      base::Lock lk(st->mu);
      if (st->shuttingDown) {
        (void)(*c)->Close();
        continue;
      }
      st->conns[raw] = State::ConnInfo{ConnState::kNew, std::chrono::steady_clock::now()};
    }
    auto holder = std::make_shared<transport::StreamConnPtr>(std::move(*c));
    // Served on this loop, with no hand-over to another thread on the way
    // to the first byte; the accept loop itself moves on, so that the next
    // connection is accepted and served on the next loop.
    bool started = base::GoNear([st, holder] { st->ServeConn(std::move(*holder)); });
    if (!started) {
      st->Untrack(raw);
      holder->reset();
      st->Log("http: cannot start a thread for a new connection");
    }
    // The new connection first, until it waits; then the move.
    base::Yield();
    base::MoveToNextLoop();
  }
}

base::Error Server::Shutdown(const base::Context& ctx) {
  std::shared_ptr<State> st = s_;
  base::Error lerr;
  std::vector<std::function<void()>> hooks;
  {
    base::Lock lk(st->mu);
    bool first = !st->shuttingDown;
    st->shuttingDown = true;
    if (st->listener) lerr = st->listener->Close();
    if (lerr == base::ErrClosed) lerr = base::Error();
    if (first) hooks = st->onShutdown;
    st->cv.NotifyAll();
  }
  for (auto& h : hooks) {
    if (!base::Go(h)) h();
  }
  auto wake = ctx.AfterFunc([st] {
    base::Lock lk(st->mu);
    st->cv.NotifyAll();
  });
  base::Lock lk(st->mu);
  for (;;) {
    st->CloseIdleLocked();
    if (st->conns.empty()) break;
    if (ctx.Done()) break;
    st->cv.Wait(lk);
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
  base::Lock lk(st->mu);
  st->shuttingDown = true;
  base::Error err;
  if (st->listener) err = st->listener->Close();
  if (err == base::ErrClosed) err = base::Error();
  for (auto& [c, info] : st->conns) (void)c->Close();
  st->cv.NotifyAll();
  return err;
}

namespace internal {

void ServeConn(Server& s, transport::StreamConnPtr conn) {
  std::shared_ptr<Server::State> st = s.s_;
  {
    base::Lock lk(st->mu);
    st->conns[conn.get()] = Server::State::ConnInfo{ConnState::kNew, std::chrono::steady_clock::now()};
  }
  st->ServeConn(std::move(conn));
}

}  // namespace internal

}  // namespace httpproxy
