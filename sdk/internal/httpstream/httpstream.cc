/*
 * Implements the half of an HTTP/2 or HTTP/3 request stream that does not depend on the library.
 * Library callbacks fill a StreamState under the connection's mutex, and Stream's calls wait on
 * its condition variable and drain it. Read copies from the queue of received pieces and reports
 * each count it takes to the credit callback. CloseRead and Close drop what is queued, and Close
 * hands the stream back through Release. RoundTrip runs a whole request: it opens a stream with
 * the pseudo-headers first, writes the body, waits for the head and reads a 2xx body up to a
 * limit.
 */
#include "sdk/internal/httpstream/httpstream.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "sdk/base/format.h"
#include "sdk/transport/handshake.h"

namespace httpstream {

using base::Error;
using base::Lock;

std::string_view GetHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    // Sizes are compared first, so strncasecmp over the name's length cannot match a longer field
    // by its prefix; the first match wins.
    if (h.Name.size() == name.size() && strncasecmp(h.Name.data(), name.data(), name.size()) == 0) return h.Value;
  }
  return {};
}

bool DeadlinePassed(base::TimePoint d) { return d != transport::kNoDeadline && std::chrono::steady_clock::now() >= d; }

bool StreamState::AddField(std::string_view name, std::string_view value, size_t limit) {
  // Each field costs its name and value plus 32 bytes, so a flood of empty fields still uses up
  // the limit; the count runs over the whole head.
  headerBytes += name.size() + value.size() + 32;
  if (headerBytes > limit) return false;
  if (name == ":status") {
    int status = 0;
    for (char c : value) status = status * 10 + (c - '0');  // the library checked it is three digits
    pendingStatus = status;
  } else if (!name.empty() && name[0] != ':') {
    pending.push_back({std::string(name), std::string(value)});
  }
  return true;
}

void StreamState::EndHead() {
  // Once the final head is in, later heads are ignored.
  if (headersDone) return;
  // A 1xx head resets both the fields and the byte count, so each interim head gets the full limit
  // on its own.
  if (pendingStatus >= 100 && pendingStatus < 200) {
    pending.clear();  // an informational answer; the final one follows
    headerBytes = 0;
    return;
  }
  headersDone = true;
  head.Status = pendingStatus;
  head.Header = std::move(pending);
  pending.clear();
}

bool StreamState::Push(const uint8_t* data, size_t len) {
  // Bytes arriving after CloseRead or Close are refused, and per the header's contract the caller
  // gives their credit back itself.
  if (readClosed || closedLocal) return false;
  recv.emplace_back(reinterpret_cast<const char*>(data), len);
  recvBuffered += len;
  cv.NotifyAll();
  return true;
}

void StreamState::DropReceived() {
  recv.clear();
  recvOff = 0;
  recvBuffered = 0;
}

void StreamState::Fail(const base::Error& e) {
  // Only the first error is kept; later failures still mark the stream closed and wake waiters.
  if (!err) err = e;
  closed = true;
  cv.NotifyAll();
}

// The timed wait's result is ignored; callers loop and recheck their conditions and the deadline.
void StreamState::Wait(Lock& lk, base::TimePoint deadline) {
  if (deadline != transport::kNoDeadline) {
    (void)cv.WaitUntil(lk, deadline);
  } else {
    cv.Wait(lk);
  }
}

size_t Stream::Buffered() const {
  Lock lk(*mu_);
  return st_->recvBuffered;
}

base::Result<ResponseHead> Stream::AwaitResponse(const base::Context& ctx) {
  auto ended = std::make_shared<bool>(false);
  std::shared_ptr<StreamState> st = st_;
  // The callback holds the mutex only weakly, so it does nothing once the connection's mutex is
  // gone, while the shared state stays alive for it.
  std::weak_ptr<base::Mutex> weak = mu_;
  auto stop = ctx.AfterFunc([weak, st, ended] {
    auto mu = weak.lock();
    if (!mu) return;
    Lock lk(*mu);
    *ended = true;
    st->cv.NotifyAll();
  });
  Error err;
  std::optional<ResponseHead> head;
  {
    Lock lk(*mu_);
    // Wakes on a final head, a stream error, a local Close, or ctx ending through the callback.
    st->cv.Wait(lk, [&] { return st->headersDone || st->err || st->closedLocal || *ended; });
    if (st->headersDone) {
      head = st->head;
    } else {
      // A local Close outranks any stream error and reports ErrClosed.
      err = st->closedLocal ? base::ErrClosed : st->err;
    }
  }
  // Outside the lock: Stop waits for a callback already running, and the
  // callback takes the lock.
  stop.Stop();
  if (head) return std::move(*head);
  // With neither a head nor an error, the wait ended through ctx: the stream is closed and ctx's
  // error returned, or ErrCanceled when ctx reports none.
  if (!err) {
    err = ctx.Err() ? ctx.Err() : base::ErrCanceled;
    (void)Close();
  }
  return base::Fail(err);
}

base::IoResult Stream::Read(base::Bytes buf) {
  StreamState* st = st_.get();
  Lock lk(*mu_);
  for (;;) {
    // The order matters: buffered bytes are served before end of stream or an error is reported,
    // so data received before the peer finished or failed is still read; an empty buffer returns
    // at once instead of waiting.
    if (st->closedLocal) return {0, base::ErrClosed};
    if (st->recvBuffered > 0) break;
    if (st->readClosed || st->recvEOF) return {0, base::ErrEOF};
    if (st->err) return {0, st->err};
    if (buf.empty()) return {0, nullptr};
    if (DeadlinePassed(st->readDeadline)) return {0, base::ErrDeadlineExceeded};
    st->Wait(lk, st->readDeadline);
  }
  size_t n = 0;
  // Copies across queued pieces, with recvOff into the first; with pieces "abc" and "de", recvOff
  // 1 and a 3-byte buffer, it copies "bc" then "d", leaving recvOff at 1.
  while (n < buf.size() && !st->recv.empty()) {
    std::string& front = st->recv.front();
    size_t k = std::min(buf.size() - n, front.size() - st->recvOff);
    std::memcpy(buf.data() + n, front.data() + st->recvOff, k);
    n += k;
    st->recvOff += k;
    if (st->recvOff == front.size()) {
      st->recv.pop_front();
      st->recvOff = 0;
    }
  }
  st->recvBuffered -= n;
  // Credit goes back only while the library still has the stream.
  if (!st->closed && st->credit) st->credit(n);
  return {n, nullptr};
}

Error Stream::CloseRead() {
  StreamState* st = st_.get();
  Lock lk(*mu_);
  if (st->closedLocal) return base::ErrClosed;
  st->readClosed = true;
  // Dropped bytes are credited back so the peer's window does not stay used up by data nobody will
  // read.
  if (st->recvBuffered > 0 && !st->closed && st->credit) st->credit(st->recvBuffered);
  st->DropReceived();
  st->cv.NotifyAll();
  return nullptr;
}

Error Stream::Close() {
  StreamState* st = st_.get();
  Lock lk(*mu_);
  if (st->closedLocal) return base::ErrClosed;
  st->closedLocal = true;
  st->DropReceived();
  // Ends gracefully only when the peer finished and nothing failed; otherwise Release resets the
  // stream.
  if (!st->closed) Release(st->recvEOF && !st->err);
  st->cv.NotifyAll();
  return nullptr;
}

Error Stream::SetDeadline(base::TimePoint t) {
  Lock lk(*mu_);
  st_->readDeadline = t;
  st_->writeDeadline = t;
  // Waiters wake to recheck against the new deadline.
  st_->cv.NotifyAll();
  return nullptr;
}

Error Stream::SetReadDeadline(base::TimePoint t) {
  Lock lk(*mu_);
  st_->readDeadline = t;
  st_->cv.NotifyAll();
  return nullptr;
}

Error Stream::SetWriteDeadline(base::TimePoint t) {
  Lock lk(*mu_);
  st_->writeDeadline = t;
  st_->cv.NotifyAll();
  return nullptr;
}

base::Result<Response> RoundTrip(const base::Context& ctx, const OpenFunc& open, const Request& req,
                                 size_t maxBodyBytes, std::string_view proto) {
  if (Error e = ctx.Err()) return base::Fail(e);
  // Pseudo-headers come first, then the caller's regular fields.
  Headers h = {{":method", req.Method}, {":scheme", req.Scheme}, {":authority", req.Authority}, {":path", req.Path}};
  h.insert(h.end(), req.Header.begin(), req.Header.end());
  // A content-length field is added only for a body whose length the caller did not give.
  if (!req.Body.empty() && GetHeader(req.Header, "content-length").empty()) {
    h.push_back({"content-length", std::to_string(req.Body.size())});
  }
  auto opened = open(h, req.Body.empty());
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<Stream> s = std::move(*opened);
  // Ending ctx interrupts whatever the exchange is blocked in, until the
  // interrupt goes (before the stream does).
  transport::ContextInterrupt stop(ctx, s.get());
  // A deadline error that comes after ctx has ended is reported as ctx's own error.
  auto ctxErr = [&](Error e) -> Error {
    if (Error c = ctx.Err(); c && base::Is(e, base::ErrDeadlineExceeded)) return c;
    return e;
  };
  if (!req.Body.empty()) {
    base::IoResult w = s->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(req.Body.data()), req.Body.size()));
    if (!w.err) w.err = s->CloseWrite();
    if (w.err) return base::Fail(ctxErr(w.err));
  }
  auto head = s->AwaitResponse(ctx);
  if (!head) return base::Fail(head.error());
  Response resp{head->Status, std::move(head->Header), {}, nullptr};
  // The body of a status outside 2xx is never read.
  if (resp.Status < 200 || resp.Status > 299) return resp;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    base::IoResult r = s->Read(buf);
    resp.Body.append(reinterpret_cast<const char*>(buf.data()), r.n);
    // Checked after the append, so Body may run past the limit by up to one read: with a limit of
    // 100 and 150 bytes read, Body holds 150 and BodyErr is set.
    if (resp.Body.size() > maxBodyBytes) {
      resp.BodyErr = base::Errorf("%s: response body too large", proto);
      break;
    }
    if (base::Is(r.err, base::ErrEOF)) break;
    if (r.err) {
      resp.BodyErr = ctxErr(r.err);
      break;
    }
  }
  return resp;
}

}  // namespace httpstream
