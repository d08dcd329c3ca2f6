// The HTTP/1.1 side of DNS over HTTPS: one POST with a Content-Length body,
// and a response read with fixed limits (head 16 KiB, body as the caller
// says), with Content-Length, chunked, or until-close framing.
#include "sdk/dns/doh_http1.h"

#include <mutex>

#include "sdk/base/format.h"

namespace dns {
namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kReadChunk = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads from a connection through a buffer, with a byte budget for lines.
class bufReader {
 public:
  explicit bufReader(transport::StreamConn& c) : c_(c) {}

  // One line without its CRLF; fails past `limit` bytes.
  base::Result<std::string> Line(size_t limit) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() - pos_ > limit) return base::Fail(base::New("http: response header too long"));
      if (base::Error err = fill()) return base::Fail(err);
    }
  }

  // Exactly n bytes appended to `out`.
  base::Error Exactly(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n) {
      if (base::Error err = fill()) return base::Is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err;
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return nullptr;
  }

  // Everything until the end of the stream, at most `limit` bytes.
  base::Error Rest(size_t limit, std::string& out) {
    for (;;) {
      out.append(buf_, pos_, std::string::npos);
      buf_.clear();
      pos_ = 0;
      if (out.size() > limit) return base::New("http: response body too large");
      base::Error err = fill();
      if (base::Is(err, base::ErrEOF)) return nullptr;
      if (err) return err;
    }
  }

  bool Drained() const { return pos_ == buf_.size(); }

 private:
  base::Error fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[kReadChunk];
    auto r = c_.Read(base::Bytes(reinterpret_cast<uint8_t*>(tmp), sizeof tmp));
    if (r.n > 0) buf_.append(tmp, r.n);
    if (r.n == 0 && r.err) return r.err;
    return nullptr;
  }

  transport::StreamConn& c_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<http1Response> postHTTP1(const base::Context& ctx, transport::StreamConn& conn, const http1Exchange& ex,
                                      bool& reusable) {
  reusable = false;
  // Ending ctx, or the header limit, interrupts whatever the exchange is
  // blocked in by moving the connection's deadline into the past.
  struct interrupt {
    std::mutex mu;
    transport::StreamConn* conn;
  };
  auto st = std::make_shared<interrupt>();
  st->conn = &conn;
  auto stop = [st] {
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->conn) st->conn->SetDeadline(base::TimePoint{} + std::chrono::nanoseconds(1));
  };
  auto ctxHandle = ctx.AfterFunc(stop);
  std::shared_ptr<base::Timer> headTimer = base::SystemClock().AfterFunc(ex.headerTimeout, stop);
  bool headDone = false;
  auto finish = [&](base::Result<http1Response> r) -> base::Result<http1Response> {
    bool headTimedOut = !headTimer->Stop() && !headDone;
    ctxHandle.Stop();
    {
      std::lock_guard<std::mutex> lk(st->mu);
      st->conn = nullptr;
    }
    if (!r) {
      reusable = false;
      if (base::Error c = ctx.Err()) return base::Fail(c);
      if (headTimedOut) return base::Fail(base::New("timeout awaiting response headers"));
      return r;
    }
    return r;
  };

  std::string head = "POST " + ex.path + " HTTP/1.1\r\nHost: " + ex.authority + "\r\nAccept: " + ex.contentType +
                     "\r\nContent-Type: " + ex.contentType + "\r\nContent-Length: " + std::to_string(ex.body.size()) +
                     "\r\n\r\n";
  head += ex.body;
  if (auto w = conn.Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(head.data()), head.size())); w.err) {
    return finish(base::Fail(w.err));
  }

  bufReader br(conn);
  auto statusLine = br.Line(kMaxHead);
  if (!statusLine) return finish(base::Fail(statusLine.error()));
  // "HTTP/1.1 200 OK"
  std::string_view sl = *statusLine;
  if (sl.size() < 12 || sl.substr(0, 7) != "HTTP/1." || sl[8] != ' ') {
    return finish(base::Fail(base::Errorf("http: malformed status line %q", sl.substr(0, 64))));
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (sl[i] < '0' || sl[i] > '9') return finish(base::Fail(base::Errorf("http: malformed status line %q", sl.substr(0, 64))));
    status = status * 10 + (sl[i] - '0');
  }
  bool http10 = sl[7] == '0';
  long long contentLength = -1;
  bool chunked = false, closeConn = http10;
  size_t headBytes = statusLine->size();
  for (;;) {
    auto line = br.Line(kMaxHead);
    if (!line) return finish(base::Fail(line.error()));
    headBytes += line->size();
    if (headBytes > kMaxHead) return finish(base::Fail(base::New("http: response header too long")));
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) return finish(base::Fail(base::New("http: malformed header line")));
    std::string key = lower(trim(std::string_view(*line).substr(0, colon)));
    std::string value = lower(trim(std::string_view(*line).substr(colon + 1)));
    if (key == "content-length") {
      long long v = 0;
      if (value.empty() || value.size() > 18) return finish(base::Fail(base::New("http: bad Content-Length")));
      for (char c : value) {
        if (c < '0' || c > '9') return finish(base::Fail(base::New("http: bad Content-Length")));
        v = v * 10 + (c - '0');
      }
      if (contentLength >= 0 && contentLength != v) return finish(base::Fail(base::New("http: bad Content-Length")));
      contentLength = v;
    } else if (key == "transfer-encoding") {
      if (value != "chunked") return finish(base::Fail(base::Errorf("http: unsupported transfer encoding %q", value)));
      chunked = true;
    } else if (key == "connection") {
      if (value.find("close") != std::string::npos) closeConn = true;
      if (value.find("keep-alive") != std::string::npos && http10) closeConn = false;
    }
  }
  // The head is in: the header limit no longer applies.
  headTimer->Stop();
  headDone = true;
  // Interim (1xx) responses are not expected for a POST without Expect.
  http1Response resp;
  resp.status = status;
  if (chunked) {
    for (;;) {
      auto sizeLine = br.Line(64);
      if (!sizeLine) return finish(base::Fail(sizeLine.error()));
      std::string_view sz = trim(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
      size_t n = 0;
      if (sz.empty() || sz.size() > 8) return finish(base::Fail(base::New("http: bad chunk size")));
      for (char c : sz) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return finish(base::Fail(base::New("http: bad chunk size")));
        n = n * 16 + static_cast<size_t>(d);
      }
      if (resp.body.size() + n > ex.maxBody) return finish(base::Fail(base::New("http: response body too large")));
      if (n == 0) {
        // Trailers up to the empty line.
        for (size_t budget = kMaxHead;;) {
          auto t = br.Line(budget);
          if (!t) return finish(base::Fail(t.error()));
          if (t->empty()) break;
          if (t->size() >= budget) return finish(base::Fail(base::New("http: response header too long")));
          budget -= t->size();
        }
        break;
      }
      if (base::Error err = br.Exactly(n, resp.body)) return finish(base::Fail(err));
      auto crlf = br.Line(2);
      if (!crlf || !crlf->empty()) return finish(base::Fail(base::New("http: bad chunk framing")));
    }
  } else if (contentLength >= 0) {
    if (static_cast<unsigned long long>(contentLength) > ex.maxBody) {
      return finish(base::Fail(base::New("http: response body too large")));
    }
    if (base::Error err = br.Exactly(static_cast<size_t>(contentLength), resp.body)) return finish(base::Fail(err));
  } else {
    closeConn = true;
    if (base::Error err = br.Rest(ex.maxBody, resp.body)) return finish(base::Fail(err));
  }
  auto r = finish(std::move(resp));
  reusable = r.has_value() && !closeConn && br.Drained();
  if (reusable) conn.SetDeadline(transport::kNoDeadline);
  return r;
}

}  // namespace dns
