// The small HTTP/1.1 vocabulary shared by the proxy handler, the server it
// runs in and the client that forwards plain requests: header fields,
// requests, response writers and handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/io.h"
#include "sdk/transport/transport.h"
#include "sdk/internal/http1/http1.h"
#include "sdk/x/configurl/url.h"

namespace httpproxy {

using http1::CanonicalHeaderKey;
using http1::Header;
using http1::HeaderHasToken;

// An incoming request as the server hands it to a handler.
struct Request {
  std::string Method;
  // The request target as sent on the request line.
  std::string RequestURI;
  // The parsed target: absolute targets carry Scheme and Host; a CONNECT
  // target carries only Host (the authority).
  configurl::URL URL;
  // The authority of a CONNECT, else the Host field.
  std::string Host;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Header header;
  // The request body; reads end with base::ErrEOF. Never null.
  std::shared_ptr<base::Reader> Body;
  // Body length from Content-Length; -1 when unknown (chunked); 0 for none.
  int64_t ContentLength = 0;
  // Ends when the handler returns, when the client connection fails, or
  // when the server's base context ends.
  base::Context ctx = base::Context::Background();

  const base::Context& Context() const { return ctx; }
};

// What a handler answers through. Header() may be changed until the first
// WriteHeader or Write; Write without WriteHeader sends status 200. One that
// can send what it buffers also offers base::Flusher.
class ResponseWriter : public base::Writer {
 public:
  virtual Header& header() = 0;
  virtual void WriteHeader(int statusCode) = 0;
};

// A writer that buffers in memory and writes through to `w` on Flush or
// when full. ReadFrom goes straight to `w`'s fast path once the buffer is
// empty.
class BufferedWriter final : public base::Writer, public base::ReaderFrom {
 public:
  explicit BufferedWriter(base::Writer& w, size_t size = 4096) : w_(w), cap_(size) {}
  base::IoResult Write(base::ConstBytes data) override;
  base::CopyResult ReadFrom(base::Reader& src) override;
  base::Error Flush();
  size_t Buffered() const { return buf_.size(); }

 private:
  base::Writer& w_;
  size_t cap_;
  std::vector<uint8_t> buf_;
};

// A connection taken over from the server: `conn` is the client's
// connection, whose reads return first the bytes the server had already
// read past the request head; `writer` buffers writes on it. The writer
// refers to `conn`: drop it before the connection.
struct HijackedConn {
  std::shared_ptr<transport::StreamConn> conn;
  std::shared_ptr<BufferedWriter> writer;
};

// Optional capability of a ResponseWriter on HTTP/1.x: the handler takes
// the connection over; the server no longer reads, writes or tracks it.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual base::Result<HijackedConn> Hijack() = 0;
};

// Optional capability of a ResponseWriter: when the handler returns, the
// connection is closed without completing the response, so that the
// client sees a truncated answer instead of a complete one.
class Aborter {
 public:
  virtual ~Aborter() = default;
  virtual void AbortResponse() = 0;
};

// Optional capability of a ResponseWriter: takes back a response whose head
// has not gone out yet (status, fields and the body bytes held so far), so
// that an error answer can take its place. False once the head is out.
class Retracter {
 public:
  virtual ~Retracter() = default;
  virtual bool Retract() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// Optional capability of a Handler that keeps connections of its own while
// they are idle (a forward client's pool): the server asks it to close them
// when descriptors run short. Returns how many it closed.
class IdleReleaser {
 public:
  virtual ~IdleReleaser() = default;
  virtual size_t ReleaseIdle() = 0;
};

class HandlerFunc final : public Handler {
 public:
  using Fn = std::function<void(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string StatusText(int code);

// The standard error answer: plain-text content type, nosniff, no
// Content-Length, the status, and the message followed by a line feed.
void Error(ResponseWriter& w, std::string_view message, int code);

// Answers every request with 404 "404 page not found".
HandlerPtr NotFoundHandler();

}  // namespace httpproxy
