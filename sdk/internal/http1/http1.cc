// The response reader on Boost.Beast's parser: the only file of the package
// that includes Beast.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "sdk/base/format.h"
#include "sdk/internal/http1/http1.h"

namespace http1 {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// A synchronous Beast stream over a base::Reader (reads only).
class BeastReadStream {
 public:
  // Lets Beast's synchronous read functions pull from a `base::Reader`. The reader's own error is
  // kept in `err_` for `parseError`.
  explicit BeastReadStream(base::Reader& r) : r_(r) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, boost::system::error_code& ec) {
    ec = {};
    // Only the first non-empty buffer is filled, with one `Read` per call.
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      base::IoResult r = r_.Read(base::Bytes(static_cast<uint8_t*>(b.data()), b.size()));
      if (r.n > 0) {
        // When bytes and an error arrive together, the bytes are returned now and the error waits
        // in `pending_`.
        if (r.err) pending_ = r.err;
        return r.n;
      }
      // A read of zero bytes with no error counts as an unexpected end. EOF maps to asio's `eof`;
      // any other error maps to `connection_reset`.
      err_ = r.err ? r.err : base::ErrUnexpectedEOF;
      if (base::Is(err_, base::ErrEOF)) {
        ec = net::error::eof;
      } else {
        ec = net::error::connection_reset;
      }
      return 0;
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers&, boost::system::error_code& ec) {
    // The stream is read-only: writes always fail.
    ec = net::error::operation_not_supported;
    return 0;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers&) {
    throw boost::system::system_error(net::error::operation_not_supported);
  }

  // An error that came together with the last bytes is reported on the
  // next read.
  bool takePending() {
    if (!pending_) return false;
    err_ = pending_;
    pending_ = nullptr;
    return true;
  }
  base::Error err() const { return err_; }

 private:
  base::Reader& r_;
  base::Error pending_;
  base::Error err_;
};

bool isTokenByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// Field values and targets may hold anything but line breaks and NUL.
bool validValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// A target may not contain spaces, control bytes or DEL, any of which could split the request
// line.
bool validTarget(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> FormatRequestHead(const RequestHead& req) {
  if (!validToken(req.Method)) return base::Fail(base::Errorf("http1: invalid method %q", req.Method));
  if (!validTarget(req.Target)) return base::Fail(base::Errorf("http1: invalid request target %q", req.Target));
  // `Host` must also hold no space.
  if (!validValue(req.Host) || req.Host.find(' ') != std::string::npos) {
    return base::Fail(base::Errorf("http1: invalid host %q", req.Host));
  }
  std::string out;
  out.reserve(64 + req.Target.size() + req.Host.size());
  out.append(req.Method).append(" ").append(req.Target).append(" HTTP/1.1\r\n");
  if (!req.Host.empty()) out.append("Host: ").append(req.Host).append("\r\n");
  for (const auto& [k, v] : req.Headers.Fields()) {
    if (!validToken(k)) return base::Fail(base::Errorf("http1: invalid header field name %q", k));
    if (!validValue(v)) return base::Fail(base::Errorf("http1: invalid header field value for %q", k));
    out.append(k).append(": ").append(v).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

base::Error WriteRequest(base::Writer& w, const RequestHead& req, base::ConstBytes body) {
  auto head = FormatRequestHead(req);
  if (!head) return head.error();
  // Head and body go out in a single `Write`.
  head->append(reinterpret_cast<const char*>(body.data()), body.size());
  return w.Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(head->data()), head->size())).err;
}

struct ResponseReader::Impl {
  explicit Impl(base::Reader& rd) : r(rd), stream(rd) {}
  base::Reader& r;
  BeastReadStream stream;
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::string_body>> parser;
};

ResponseReader::ResponseReader(base::Reader& r) : impl_(std::make_unique<Impl>(r)) {}
ResponseReader::~ResponseReader() = default;

namespace {

// Beast's end-of-input codes are replaced by the reader's own error, and a plain EOF inside a
// message becomes `ErrUnexpectedEOF`.
base::Error parseError(const boost::system::error_code& ec, const BeastReadStream& s, size_t limit, bool body) {
  if (ec == net::error::eof || ec == net::error::connection_reset || ec == http::error::partial_message ||
      ec == http::error::end_of_stream) {
    base::Error e = s.err();
    if (!e || base::Is(e, base::ErrEOF)) return base::ErrUnexpectedEOF;
    return e;
  }
  if (ec == http::error::header_limit) {
    return base::Errorf("http1: response head longer than %d bytes", static_cast<int64_t>(limit));
  }
  if (ec == http::error::body_limit) {
    return base::Errorf("http1: response body longer than %d bytes", static_cast<int64_t>(limit));
  }
  if (ec == http::error::buffer_overflow) {
    // Hitting `buf`'s `max_size` during the head counts as an over-long head.
    if (!body) return base::Errorf("http1: response head longer than %d bytes", static_cast<int64_t>(limit));
    return base::Errorf("http1: chunk header or trailer longer than %d bytes",
                        static_cast<int64_t>(kMaxChunkHeaderBytes));
  }
  return base::Errorf(body ? "http1: malformed response body: %s" : "http1: malformed response head: %s",
                      ec.message());
}

}  // namespace

base::Result<ResponseHead> ResponseReader::ReadHead(size_t limit) {
  try {
    size_t interim = 0;  // bytes of the interim heads read so far
    for (;;) {
      // All heads together stay within the limit: interim answers without
      // end must not keep the reader busy.
      if (interim >= limit) {
        // `interim` sums the bytes of the skipped 1xx heads.
        return base::Fail(base::Errorf("http1: response head longer than %d bytes", static_cast<int64_t>(limit)));
      }
      impl_->parser.emplace();
      // Each head may take only what is left of the limit. Example: limit 65536 after a 300-byte
      // 100 Continue leaves 65236.
      impl_->parser->header_limit(static_cast<uint32_t>(std::min<size_t>(limit - interim, UINT32_MAX)));
      // Every byte the parser has not taken yet waits in this buffer: its
      // bound is what keeps a peer from growing it without end.
      impl_->buf.max_size(std::max(impl_->buf.size(), std::min<size_t>(limit, UINT32_MAX) + 4096));
      // The body's size is judged by ReadBody's own limit, not at the head.
      impl_->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      boost::system::error_code ec;
      size_t n = http::read_header(impl_->stream, impl_->buf, *impl_->parser, ec);
      if (ec) return base::Fail(parseError(ec, impl_->stream, limit, false));
      const auto& msg = impl_->parser->get();
      int status = msg.result_int();
      // A 101 is returned so the caller can take over the stream behind it.
      if (status >= 100 && status < 200 && status != 101) {
        interim += n;
        continue;
      }
      ResponseHead h;
      h.StatusCode = status;
      h.Reason = std::string(msg.reason());
      // Beast encodes HTTP/1.1 as 11, so `% 10` gives the minor version 1.
      h.ProtoMinor = msg.version() % 10;
      for (const auto& f : msg) h.Headers.Add(std::string(f.name_string()), std::string(f.value()));
      // Without a Content-Length field, `ContentLength` stays -1.
      if (auto cl = impl_->parser->content_length()) h.ContentLength = static_cast<int64_t>(*cl);
      h.Chunked = impl_->parser->chunked();
      return h;
    }
  } catch (const std::exception& e) {
    // Beast throws for fields its storage cannot hold.
    return base::Fail(base::Errorf("http1: malformed response head: %s", std::string(e.what())));
  }
}

base::Result<std::string> ResponseReader::ReadBody(const ResponseHead& head, size_t limit) {
  if (!impl_->parser || !impl_->parser->is_header_done()) {
    return base::Fail(base::New("http1: ReadBody before ReadHead"));
  }
  // A declared length above the limit is refused before any body byte is read.
  if (head.ContentLength > 0 && static_cast<uint64_t>(head.ContentLength) > limit) {
    return base::Fail(base::Errorf("http1: response body longer than %d bytes", static_cast<int64_t>(limit)));
  }
  try {
    // The `max_size` below keeps bytes already buffered from being rejected.
    impl_->parser->body_limit(limit);
    // Body bytes pass through; only a chunk's size line or the trailer
    // waits here whole.
    impl_->buf.max_size(std::max(impl_->buf.size(), kMaxChunkHeaderBytes));
    boost::system::error_code ec;
    http::read(impl_->stream, impl_->buf, *impl_->parser, ec);
    if (ec) return base::Fail(parseError(ec, impl_->stream, limit, true));
    // The body is moved out of the parser.
    return std::move(impl_->parser->get().body());
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("http1: malformed response body: %s", std::string(e.what())));
  }
}

base::IoResult ResponseReader::Read(base::Bytes buf) {
  // Bytes read past the head (e.g. the first bytes of a tunnel) are returned first, before `r` is
  // read again.
  if (impl_->buf.size() > 0) {
    size_t n = std::min(buf.size(), impl_->buf.size());
    std::memcpy(buf.data(), impl_->buf.data().data(), n);
    impl_->buf.consume(n);
    return {n, nullptr};
  }
  // An error that came with the last bytes is reported once the buffer is empty.
  if (impl_->stream.takePending()) return {0, impl_->stream.err()};
  return impl_->r.Read(buf);
}

size_t ResponseReader::Buffered() const { return impl_->buf.size(); }

}  // namespace http1
