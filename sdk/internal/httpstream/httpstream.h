// What the HTTP/2 and HTTP/3 clients share: header fields, request and
// response records, the stream error, and the request stream itself up to
// the point where the libraries differ.
//
// A request stream (`Stream`) is a StreamConn: Write sends request body
// bytes, CloseWrite ends the request body, Read returns response body bytes
// and base::ErrEOF at the peer's end. The receiving half lives here: each
// library feeds the stream's `StreamState` from its callbacks (response
// fields, body bytes, the end) and is handed back, through the state's
// `credit` callback, every byte the reader takes, so that it re-opens the
// stream's flow-control window only as the reader consumes. A stream whose
// reader stops therefore holds at most its window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/task.h"
#include "sdk/transport/transport.h"

namespace httpstream {

struct HeaderField {
  std::string Name;  // lower case on the wire; pseudo-headers start with ':'
  std::string Value;
};
using Headers = std::vector<HeaderField>;

// The first value of `name` (compared without regard to case), or empty.
std::string_view GetHeader(const Headers& headers, std::string_view name);

// Lower-cases the names of `fields` in place, as HTTP/2 and HTTP/3 send
// them, and returns the fields as a library's name-value records
// (nghttp2_nv, nghttp3_nv: name, value, their lengths, flags), which point
// into `fields`.
template <class NV>
std::vector<NV> NameValues(Headers& fields) {
  std::vector<NV> nva;
  nva.reserve(fields.size());
  for (HeaderField& f : fields) {
    for (char& c : f.Name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    nva.push_back(NV{reinterpret_cast<uint8_t*>(f.Name.data()), reinterpret_cast<uint8_t*>(f.Value.data()),
                     f.Name.size(), f.Value.size(), 0});
  }
  return nva;
}

// A response: the final (non-1xx) status and header fields.
struct ResponseHead {
  int Status = 0;
  Headers Header;  // without pseudo-headers
};

// A whole request with a body in memory, for small exchanges such as DNS
// over HTTPS.
struct Request {
  std::string Method = "GET";
  std::string Scheme = "https";
  std::string Authority;
  std::string Path = "/";
  Headers Header;    // regular fields only
  std::string Body;  // sent when not empty
};

struct Response {
  int Status = 0;
  Headers Header;
  std::string Body;
  // Why the body of a 2xx answer could not be read whole (Body holds what
  // came before); the body of any other status is not read.
  base::Error BodyErr;
};

// The peer reset a stream, or the connection went away under it.
class StreamError final : public base::ErrorValue {
 public:
  StreamError(uint64_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  // The protocol's error code (HTTP/2: NGHTTP2_REFUSED_STREAM = 7, ...;
  // HTTP/3: H3_REQUEST_CANCELLED = 0x10c, ...).
  uint64_t Code() const { return code_; }

 private:
  uint64_t code_;
  std::string message_;
};

// The state of one request stream that does not depend on the library.
// Guarded by the connection's mutex: library callbacks fill it, Stream
// calls drain it.
struct StreamState {
  virtual ~StreamState() = default;

  // A field of the response head. False once the head has grown past
  // `limit` bytes: the caller fails the stream.
  bool AddField(std::string_view name, std::string_view value, size_t limit);
  // The end of a head: an informational (1xx) head is dropped, the final
  // one kept.
  void EndHead();
  // Body bytes. False when no one will read them: the caller gives their
  // credit back at once.
  bool Push(const uint8_t* data, size_t len);
  // Forgets received bytes without giving credit back.
  void DropReceived();
  // The library is done with the stream, which failed with `e` unless it
  // had failed already; waiters wake.
  void Fail(const base::Error& e);
  // Waits for a change, under the mutex (held by `lk`), at most until
  // `deadline` (kNoDeadline: no limit).
  void Wait(base::Lock& lk, base::TimePoint deadline);

  // Response head.
  int pendingStatus = 0;
  Headers pending;
  size_t headerBytes = 0;
  bool headersDone = false;
  ResponseHead head;
  // Received body bytes not yet read.
  std::deque<std::string> recv;
  size_t recvOff = 0;  // into recv.front()
  size_t recvBuffered = 0;
  bool recvEOF = false;
  bool readClosed = false;
  // Ends.
  base::Error err;           // the stream failed (reset, connection ended)
  bool closed = false;       // the library is done with the stream
  bool closedLocal = false;  // Close was called
  base::TimePoint readDeadline{}, writeDeadline{};
  base::CondVar cv;

  // Gives `n` bytes that the reader took (or dropped) back to the peer as
  // flow-control window. Called under the mutex, only while the library
  // still has the stream.
  std::function<void(size_t n)> credit;
};

// Whether a deadline has passed (kNoDeadline never does).
bool DeadlinePassed(base::TimePoint d);

// One request/response exchange. Destroying it closes it.
class Stream : public transport::StreamConn {
 public:
  // Waits for the response head. Fails with the stream's error, or with
  // ctx's error when ctx ends first (the stream is then reset).
  base::Result<ResponseHead> AwaitResponse(const base::Context& ctx);

  // Body bytes from the peer; base::ErrEOF after its end.
  base::IoResult Read(base::Bytes buf) override;
  // Drops unread and future bytes from the peer.
  base::Error CloseRead() override;
  // Ends the stream: after what is queued when the peer has finished and
  // nothing failed, otherwise with a reset; unread bytes are dropped.
  base::Error Close() override;
  base::Error SetDeadline(base::TimePoint t) override;
  base::Error SetReadDeadline(base::TimePoint t) override;
  base::Error SetWriteDeadline(base::TimePoint t) override;

  // The stream identifier; -1 until the stream is opened.
  virtual int64_t ID() const = 0;
  // Received bytes not yet read (for tests and diagnostics).
  size_t Buffered() const;

 protected:
  // `mu` is the connection's mutex (sharing ownership of the connection).
  Stream(std::shared_ptr<base::Mutex> mu, std::shared_ptr<StreamState> st) : mu_(std::move(mu)), st_(std::move(st)) {}
  // From Close, under the mutex, while the library still has the stream:
  // ends it after what is queued when `graceful`, else with a reset.
  virtual void Release(bool graceful) = 0;

  const std::shared_ptr<base::Mutex> mu_;
  const std::shared_ptr<StreamState> st_;
};

// Opens a request stream: `request` holds the pseudo-headers and then the
// regular fields; with `endStream` the request has no body.
using OpenFunc = std::function<base::Result<std::unique_ptr<Stream>>(const Headers& request, bool endStream)>;

// Sends `req` on a stream from `open` and reads the response; the body of a
// 2xx answer is read up to `maxBodyBytes` (more: "<proto>: response body
// too large" in BodyErr). Bound to ctx: when it ends, the stream is reset
// and ctx's error returned.
base::Result<Response> RoundTrip(const base::Context& ctx, const OpenFunc& open, const Request& req,
                                 size_t maxBodyBytes, std::string_view proto);

}  // namespace httpstream
