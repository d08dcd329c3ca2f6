// HTTP/2 client on nghttp2. nghttp2 does no I/O: two pump tasks per
// connection move bytes between it and the underlying stream. The read pump
// feeds what it reads into the session; the write pump waits for a kick and
// sends what the session produces. Every nghttp2 call happens under the
// connection's one mutex; callbacks only buffer into stream state and wake
// waiters; the underlying stream is never touched with the mutex held.
//
// Flow control: automatic WINDOW_UPDATE is off. The connection window is
// re-opened as soon as bytes arrive (they are then held by their stream),
// a stream's window only as its reader takes the bytes. So a stalled
// reader stalls its own stream and never the connection, and each stream
// holds at most its window.
#include "sdk/internal/h2/h2.h"

#include <nghttp2/nghttp2.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <map>

#include "sdk/base/format.h"
#include "sdk/base/runtime.h"
#include "sdk/base/task.h"

namespace h2 {

using base::Error;
using base::Lock;

namespace {
// Size of each Read from the underlying stream; the read pump passes each read to
// nghttp2_session_mem_recv in one call.
constexpr size_t kReadChunk = 32 * 1024;
// The write pump stops collecting session output at about this many bytes, writes them, and then
// runs another round. This bounds both one Write call and the time mu is held.
constexpr size_t kWriteBatch = 64 * 1024;

}  // namespace

using httpstream::DeadlinePassed;

namespace {

// Wraps an HTTP/2 error code in a StreamError so callers can read Code(). The message uses
// nghttp2's name for the code, so RST_STREAM with code 7 reads as the refused-stream text.
Error streamError(uint32_t code) {
  return Error(std::make_shared<StreamError>(
      code, base::Format("http2: stream closed by server: %s", nghttp2_http2_strerror(code))));
}

}  // namespace

// A stream as the session sees it: the shared receiving half and the
// request body on its way out.
struct H2StreamState : httpstream::StreamState {
  // Stays -1 until OpenStream stores the ID returned by nghttp2_submit_request; the credit
  // callback and Resume read it afterwards.
  int32_t id = -1;
  // Request body bytes not yet taken by the session.
  std::string send;
  // Offset of the first byte in `send` that the session has not taken yet. ReadBody advances it
  // and Write compacts the string, so SendPending is always send.size() minus this.
  size_t sendOff = 0;
  // True when OpenStream attached a data provider, i.e. endStream was false.
  bool hasBody = false;
  bool sendEOF = false;   // CloseWrite (or no body at all)
  // Once ReadBody returns NGHTTP2_ERR_DEFERRED, nghttp2 asks for no more body until
  // nghttp2_session_resume_data. Resume therefore checks this flag and clears it.
  bool deferred = false;  // the session waits for resume_data

  size_t SendPending() const { return send.size() - sendOff; }
};

// conn, opts and session are set in NewClientConn before either pump starts. Everything else here
// is read and written under mu, including every use of session.
struct ClientConn::Impl {
  transport::StreamConnPtr conn;
  Options opts;
  nghttp2_session* session = nullptr;
  mutable base::Mutex mu;
  base::CondVar writerCv;
  // A latched wake-up, so a Kick that arrives while the write pump is outside its Wait is not
  // lost; the pump clears it before draining the session.
  bool kick = false;
  Error err;  // why the connection ended
  // Set by a received GOAWAY. It stops OpenStream and CanTakeNewRequest, but streams already open
  // keep running.
  bool goaway = false;
  // nghttp2 stores only a raw pointer as stream user data, so this map holds a strong reference
  // for as long as the session knows the stream. Entries leave in OnStreamClose or Fail.
  std::map<int32_t, std::shared_ptr<H2StreamState>> streams;
  base::Task readPump, writePump;

  // Called with mu held. Only the write pump waits on writerCv, so waking one waiter is enough.
  void Kick() {
    kick = true;
    writerCv.NotifyOne();
  }

  // Ends the connection (under mu): every open stream fails with `e`.
  void Fail(Error e) {
    // The first error wins; later calls keep the original cause.
    if (err) return;
    err = std::move(e);
    for (auto& [id, st] : streams) st->Fail(err);
    streams.clear();
    // Wakes the write pump so it leaves its loop and closes the underlying stream.
    writerCv.NotifyAll();
  }

  // After session activity (under mu): the session may have nothing left to do.
  void CheckDone() {
    // nghttp2 reports neither wanting to read nor to write once the session has terminated, for
    // example after GOAWAY when no stream remains open.
    if (!err && nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) {
      Fail(base::New("http2: connection finished"));
    }
  }

  // Returns the H2StreamState pointer given to nghttp2_submit_request, or null for a stream the
  // session does not know.
  H2StreamState* StateOf(int32_t id) {
    return static_cast<H2StreamState*>(nghttp2_session_get_stream_user_data(session, id));
  }

  void ReadLoop();
  void WriteLoop();

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int code, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* user);
};

// Called once per header field during mem_recv. Only HEADERS frames are kept, so push-promise
// fields are ignored. Once the first block has ended, a later HEADERS block is treated as trailers
// and dropped. Returning the temporal failure makes nghttp2 reset the stream. OnStreamClose then
// keeps the header error, because err is already set.
int ClientConn::Impl::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                               const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* impl = static_cast<Impl*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2StreamState* st = impl->StateOf(frame->hd.stream_id);
  if (!st || st->headersDone) return 0;  // trailers are not kept
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!st->AddField(n, v, impl->opts.MaxHeaderBytes)) {
    if (!st->err) st->err = base::New("http2: response header too large");
    st->cv.NotifyAll();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  return 0;
}

// Runs after a whole frame has been received. For HEADERS that is after every OnHeader call, so
// EndHead can mark the response head complete. END_STREAM on either HEADERS or DATA sets recvEOF,
// so a reader sees EOF once the buffered bytes are gone.
int ClientConn::Impl::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* impl = static_cast<Impl*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    impl->goaway = true;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2StreamState* st = impl->StateOf(frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) st->EndHead();
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->recvEOF = true;
  st->cv.NotifyAll();
  return 0;
}

// Gives the connection window back at once, so one slow stream cannot block the others. The
// stream's own window comes back only through the credit callback as its reader takes the bytes.
int ClientConn::Impl::OnDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                                  void* user) {
  auto* impl = static_cast<Impl*>(user);
  nghttp2_session_consume_connection(s, len);
  H2StreamState* st = impl->StateOf(id);
  // Bytes no one will read give their window back at once.
  if (!st || !st->Push(data, len)) nghttp2_session_consume_stream(s, id, len);
  return 0;
}

// After a clean END_STREAM, err stays null so the reader ends with EOF. Otherwise the close code
// becomes a StreamError, e.g. 8 for a cancel. Erasing drops only this map's reference; the
// H2Stream still holds its own.
int ClientConn::Impl::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* impl = static_cast<Impl*>(user);
  auto it = impl->streams.find(id);
  if (it == impl->streams.end()) return 0;
  H2StreamState* st = it->second.get();
  st->closed = true;
  if (!st->recvEOF && !st->err) st->err = streamError(code);
  st->cv.NotifyAll();
  impl->streams.erase(it);
  return 0;
}

// A request whose HEADERS frame nghttp2 gives up on fails right away, instead of leaving its
// waiters blocked. One case is a header block over the 64 KiB send limit set in NewClientConn.
int ClientConn::Impl::OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int code, void* user) {
  auto* impl = static_cast<Impl*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2StreamState* st = impl->StateOf(frame->hd.stream_id);
  if (st && !st->err) {
    st->err = base::Errorf("http2: request not sent: %s", nghttp2_strerror(code));
    st->cv.NotifyAll();
  }
  return 0;
}

// Called by nghttp2 from inside mem_send, so mu is held. With 20000 bytes pending and len 16384,
// it copies 16384 and leaves 3616 without EOF. The next call copies those 3616 and sets EOF only
// if sendEOF is already true. With nothing pending and no sendEOF, it defers until Write,
// CloseWrite or Release calls Resume.
ssize_t ClientConn::Impl::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                                   nghttp2_data_source* src, void*) {
  auto* st = static_cast<H2StreamState*>(src->ptr);
  size_t avail = st->SendPending();
  if (avail > 0) {
    size_t n = std::min(avail, len);
    std::memcpy(buf, st->send.data() + st->sendOff, n);
    st->sendOff += n;
    // Once fully drained, the buffer restarts at offset zero so it does not grow.
    if (st->sendOff == st->send.size()) {
      st->send.clear();
      st->sendOff = 0;
    }
    if (n == avail && st->sendEOF) *flags |= NGHTTP2_DATA_FLAG_EOF;
    st->cv.NotifyAll();  // room for a blocked writer
    return static_cast<ssize_t>(n);
  }
  if (st->sendEOF) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // Recorded so Resume knows that nghttp2_session_resume_data is needed.
  st->deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

// The blocking Read runs without mu, so callbacks, writers and OpenStream are not held up. Bytes
// that arrive together with an error are fed to the session before the error is handled. If Close
// or the write pump has already set err, the loop returns without touching the session.
void ClientConn::Impl::ReadLoop() {
  std::vector<uint8_t> buf(kReadChunk);
  base::Budget budget;  // a busy connection shares its loop
  for (;;) {
    base::IoResult r = conn->Read(buf);
    {
      Lock lk(mu);
      if (err) return;
      if (r.n > 0) {
        // Every receive callback above runs synchronously inside this call, under mu.
        ssize_t rv = nghttp2_session_mem_recv(session, buf.data(), r.n);
        if (rv < 0) {
          Fail(base::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv))));
          return;
        }
        Kick();  // SETTINGS and PING acknowledgements, window updates, unblocked data
        CheckDone();
        if (err) return;
      }
      if (r.err) {
        if (base::Is(r.err, base::ErrEOF)) {
          Fail(base::New("http2: server closed the connection"));
        } else {
          Fail(base::Errorf("http2: read: %w", r.err));
        }
        return;
      }
    }
    // Counts the bytes handled, so a busy connection gives up its loop in turn.
    budget.Spend(r.n);
  }
}

// Each round waits for a kick, drains the session's output under mu, then writes it without mu.
// The pointer from mem_send is only valid until the next call, hence the copy into `out`. On exit
// it closes the underlying stream, which makes the read pump's blocked Read return.
void ClientConn::Impl::WriteLoop() {
  std::string out;
  base::Budget budget;
  for (;;) {
    out.clear();
    {
      Lock lk(mu);
      writerCv.Wait(lk, [&] { return kick || err; });
      if (err) break;
      kick = false;
      while (out.size() < kWriteBatch) {
        const uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &p);
        if (n < 0) {
          Fail(base::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      }
      if (err) break;
      if (out.size() >= kWriteBatch) kick = true;  // more may be waiting
      // Sending can also finish the session, e.g. when a GOAWAY frame has gone out and no streams
      // remain.
      CheckDone();
    }
    if (!out.empty()) {
      base::IoResult r = conn->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      if (r.err) {
        Lock lk(mu);
        Fail(base::Errorf("http2: write: %w", r.err));
        break;
      }
      budget.Spend(out.size());
    }
    // Close may have set err while Write was running without the lock.
    Lock lk(mu);
    if (err) break;
  }
  // Wakes the read pump.
  (void)conn->Close();
}

ClientConn::ClientConn() : impl_(std::make_unique<Impl>()) {}

// Close sets err so both pumps leave their loops. Both are joined before nghttp2_session_del,
// because either may still be using the session.
ClientConn::~ClientConn() {
  (void)Close();
  impl_->writePump.Join();
  impl_->readPump.Join();
  if (impl_->session) nghttp2_session_del(impl_->session);
}

// Order matters. The session exists before either pump starts, and `kick` is set first so the
// first write round sends the connection preface and the SETTINGS frame.
base::Result<std::shared_ptr<ClientConn>> NewClientConn(transport::StreamConnPtr conn, const Options& opts) {
  if (!conn) return base::Fail(base::New("http2: conn must not be nil"));
  std::shared_ptr<ClientConn> c(new ClientConn());
  ClientConn::Impl* impl = c->impl_.get();
  impl->conn = std::move(conn);
  impl->opts = opts;

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, ClientConn::Impl::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, ClientConn::Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, ClientConn::Impl::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, ClientConn::Impl::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, ClientConn::Impl::OnFrameNotSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Required for the per-stream flow control: windows reopen only through the
  // nghttp2_session_consume_* calls in OnDataChunk and the credit callback.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Until the server's SETTINGS arrive, assume the limit most servers set.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
  // A request whose header block exceeds this length is not sent; OnFrameNotSend reports it on the
  // stream.
  nghttp2_option_set_max_send_header_block_length(opt, 64 * 1024);
  int rv = nghttp2_session_client_new2(&impl->session, cbs, impl, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return base::Fail(base::Errorf("http2: %s", nghttp2_strerror(rv)));

  // Refuses server push, and sets every stream's receive window to StreamWindow. It also
  // advertises the header limit that OnHeader enforces.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opts.StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opts.MaxHeaderBytes)},
  };
  rv = nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The connection window starts at 65535 by protocol, so it is only ever raised. The value is
  // capped at 2^31-1, the largest window HTTP/2 allows.
  if (rv == 0 && opts.ConnWindow > 65535) {
    rv = nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<int32_t>(std::min<uint32_t>(opts.ConnWindow, 0x7fffffff)));
  }
  if (rv != 0) return base::Fail(base::Errorf("http2: %s", nghttp2_strerror(rv)));
  impl->kick = true;
  if (!impl->writePump.Start([impl] { impl->WriteLoop(); })) {
    return base::Fail(base::New("http2: cannot start a task"));
  }
  // Failing under mu makes the running write pump exit. The returned error then destroys c, whose
  // destructor joins the pump.
  if (!impl->readPump.Start([impl] { impl->ReadLoop(); })) {
    Lock lk(impl->mu);
    impl->Fail(base::New("http2: cannot start a task"));
    return base::Fail(impl->err);
  }
  return c;
}

namespace {

// The mutex handed to the base class is an aliasing shared_ptr: it points at impl->mu but shares
// ownership of the ClientConn. Locking it therefore keeps the connection alive, and conn_ does the
// same for the stream's whole lifetime.
class H2Stream final : public Stream {
 public:
  H2Stream(std::shared_ptr<ClientConn> conn, ClientConn::Impl* impl, std::shared_ptr<H2StreamState> st)
      : Stream(std::shared_ptr<base::Mutex>(conn, &impl->mu), st), conn_(std::move(conn)), impl_(impl),
        st_(std::move(st)) {}
  ~H2Stream() override { (void)Close(); }

  base::IoResult Write(base::ConstBytes data) override;
  Error CloseWrite() override;
  transport::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  transport::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  int64_t ID() const override { return st_->id; }

 private:
  // Invoked through the Stream base class when the stream is released.
  void Release(bool graceful) override;
  // Under the mutex: the session may take more of the request body.
  void Resume() {
    if (st_->deferred) {
      st_->deferred = false;
      nghttp2_session_resume_data(impl_->session, st_->id);
    }
  }

  const std::shared_ptr<ClientConn> conn_;
  ClientConn::Impl* const impl_;
  const std::shared_ptr<H2StreamState> st_;
};

}  // namespace

// `fields` is a local copy because nva points into it, and it must outlive nghttp2_submit_request.
// The request is queued even when the server's stream limit is reached, so this call never blocks.
base::Result<std::unique_ptr<Stream>> ClientConn::OpenStream(const Headers& request, bool endStream) {
  Headers fields = request;
  std::vector<nghttp2_nv> nva = httpstream::NameValues<nghttp2_nv>(fields);
  auto st = std::make_shared<H2StreamState>();
  st->hasBody = !endStream;
  Impl* impl = impl_.get();
  // Called with the number of bytes a reader has taken. It reopens that much of the stream's
  // window, and the Kick lets the write pump send the WINDOW_UPDATE.
  st->credit = [impl, raw = st.get()](size_t n) {
    nghttp2_session_consume_stream(impl->session, raw->id, n);
    impl->Kick();
  };
  st->sendEOF = endStream;
  // ReadBody takes the body from this stream's state; the provider is attached only when the
  // request has a body.
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = Impl::ReadBody;

  Lock lk(impl_->mu);
  if (impl_->err) return base::Fail(impl_->err);
  if (impl_->goaway) return base::Fail(base::New("http2: server sent GOAWAY"));
  // Returns the new odd stream ID, or a negative nghttp2 error code.
  int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(), endStream ? nullptr : &prd,
                                      st.get());
  if (id < 0) return base::Fail(base::Errorf("http2: %s", nghttp2_strerror(id)));
  st->id = id;
  // Registered before the Kick, so the callbacks fired by the next send and receive rounds find
  // the stream.
  impl_->streams[id] = st;
  impl_->Kick();
  // shared_from_this works because NewClientConn always hands the connection out in a shared_ptr.
  return std::unique_ptr<Stream>(new H2Stream(shared_from_this(), impl, st));
}

bool ClientConn::CanTakeNewRequest() const {
  Lock lk(impl_->mu);
  // Client stream IDs are odd and at most 2^31-1. The comparison with 2^31-2 refuses once the next
  // ID would be 2^31-1, so 2^31-3 is the last one accepted.
  return !impl_->err && !impl_->goaway && nghttp2_session_get_next_stream_id(impl_->session) < (1u << 31) - 2;
}

// Stays null until Fail has run, for any reason including Close.
Error ClientConn::Err() const {
  Lock lk(impl_->mu);
  return impl_->err;
}

// Only the first call fails the streams and closes the underlying stream; any later call does
// nothing. That close happens after mu is released, in keeping with the rule that the stream is
// never touched under mu. The result is always null.
Error ClientConn::Close() {
  bool first = false;
  {
    Lock lk(impl_->mu);
    if (!impl_->err) {
      first = true;
      impl_->Fail(base::ErrClosed);
    }
  }
  // Interrupts a pump blocked in the underlying stream.
  if (first && impl_->conn) (void)impl_->conn->Close();
  return nullptr;
}

transport::AddrPtr ClientConn::LocalAddr() const { return impl_->conn->LocalAddr(); }
transport::AddrPtr ClientConn::RemoteAddr() const { return impl_->conn->RemoteAddr(); }

// ---------------------------------------------------------------------------

base::IoResult H2Stream::Write(base::ConstBytes data) {
  // Returns how many bytes were queued before the first error. For example, with SendBuffer 64
  // KiB, 60 KiB pending and 10 KiB to write, 4 KiB are appended. The next pass then waits until
  // ReadBody drains the queue and signals the stream's cv.
  H2StreamState* st = st_.get();
  Lock lk(impl_->mu);
  size_t done = 0;
  while (done < data.size()) {
    if (st->closedLocal) return {done, base::ErrClosed};
    if (st->sendEOF) return {done, base::New("http2: write after end of request body")};
    if (st->err) return {done, st->err};
    if (st->closed) return {done, base::New("http2: stream closed")};
    size_t pending = st->SendPending();
    if (pending >= impl_->opts.SendBuffer) {
      if (DeadlinePassed(st->writeDeadline)) return {done, base::ErrDeadlineExceeded};
      st->Wait(lk, st->writeDeadline);
      continue;
    }
    if (DeadlinePassed(st->writeDeadline)) return {done, base::ErrDeadlineExceeded};
    // Drops the sent prefix once it is at least half the string. With 64 KiB held and sendOff at
    // 40 KiB, the first 40 KiB are erased and sendOff returns to 0.
    if (st->sendOff > 0 && st->sendOff >= st->send.size() / 2) {
      st->send.erase(0, st->sendOff);
      st->sendOff = 0;
    }
    size_t k = std::min(impl_->opts.SendBuffer - pending, data.size() - done);
    st->send.append(reinterpret_cast<const char*>(data.data() + done), k);
    done += k;
    Resume();
    impl_->Kick();
  }
  return {done, nullptr};
}

// Calling it again after sendEOF is set returns null without doing anything. On a stream that has
// already closed, it returns that stream's error, which is null after a clean end. Otherwise
// Resume lets ReadBody emit the final END_STREAM.
Error H2Stream::CloseWrite() {
  H2StreamState* st = st_.get();
  Lock lk(impl_->mu);
  if (st->closedLocal) return base::ErrClosed;
  if (st->sendEOF) return nullptr;
  st->sendEOF = true;
  if (st->closed) return st->err;
  Resume();
  impl_->Kick();
  return nullptr;
}

// Once the connection has failed, the session must not be used, so nothing is done. A graceful
// release lets the queued body go out followed by END_STREAM. Otherwise the stream is reset with
// CANCEL.
void H2Stream::Release(bool graceful) {
  if (impl_->err) return;
  if (graceful) {
    // The server is done: end the request body after what is queued.
    if (!st_->sendEOF) {
      st_->sendEOF = true;
      Resume();
    }
  } else {
    nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
  }
  impl_->Kick();
}

// ---------------------------------------------------------------------------

base::Result<Response> RoundTrip(const base::Context& ctx, ClientConn& conn, const Request& req,
                                 size_t maxBodyBytes) {
  // Delegates to the shared exchange logic and only supplies the stream opener. The "http2" prefix
  // produces messages such as "http2: response body too large".
  return httpstream::RoundTrip(
      ctx, [&conn](const Headers& h, bool endStream) { return conn.OpenStream(h, endStream); }, req, maxBodyBytes,
      "http2");
}

}  // namespace h2
