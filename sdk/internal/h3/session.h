// The HTTP/3 session and its streams: for the package and its test server
// only, never for users of the package.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/internal/h3/h3.h"

namespace h3 {

using base::Error;
using base::Lock;

// Datagrams waiting for the pump; more are dropped.
inline constexpr size_t kInboxLimit = 4096;

void Random(uint8_t* p, size_t n);
// The peer reset a stream with `code`.
Error streamError(uint64_t code);

// A stream as the session sees it: the shared receiving half, the request
// (client: to send; server: as received), the response head to send
// (server) and the body on its way out.
struct H3StreamState : httpstream::StreamState, std::enable_shared_from_this<H3StreamState> {
  // Stays -1 until the stream has a library stream id.
  int64_t id = -1;
  Headers request;
  bool endStream = false;  // client: no body
  ResponseHead response;   // server: to send
  bool respond = false;    // server: head queued, not yet submitted
  bool responded = false;
  // Grows through the `credit` callback set in `NewState`; the pump hands it back to the stream's
  // flow-control window.
  uint64_t owed = 0;  // consumed bytes the pump still has to give back as window
  // Body bytes to send: handed to nghttp3 up to `handed`, freed on ack.
  std::deque<std::string> send;
  // `send` holds the outgoing body in chunks. Its bytes are counted from `ackOff` in
  // `send.front()`: `unacked` counts all of them and `handed` counts those already given to
  // nghttp3, so `handed <= unacked`. `ReadData` resumes `handed + ackOff` bytes into the deque,
  // and `H3Acked` pops chunks once acknowledged.
  size_t ackOff = 0;      // acknowledged bytes of send.front()
  size_t unacked = 0;     // bytes in send past ackOff
  size_t handed = 0;      // bytes past ackOff given to nghttp3
  bool sendEOF = false;   // CloseWrite
  bool blocked = false;   // nghttp3 waits for resume
  bool resume = false;
  uint64_t resetCode = 0;
  bool reset = false;     // pump must reset the stream
};

// One QUIC connection with HTTP/3 on top. `mu` guards every field. The library callbacks below run
// inside `Process`, under `mu`, and reach the session through `user` and the stream through `sud`.
class Session : public std::enable_shared_from_this<Session> {
 public:
  bool server = false;
  Options opts;
  mutable base::Mutex mu;
  base::CondVar pumpCv;
  base::CondVar cv;  // handshake, accept and close waiters
  // Tells the pump another round is due. Being a flag, it holds even when the notification comes
  // before the pump waits.
  bool kick = false;
  // Raw datagrams handed from the reader to the pump, bounded by `kInboxLimit`.
  std::deque<std::string> inbox;
  ngtcp2_conn* qc = nullptr;
  nghttp3_conn* hc = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage localSa{}, remoteSa{};
  ngtcp2_path path{};
  transport::AddrPtr local, remote;
  std::function<Error(base::ConstBytes)> send;
  std::shared_ptr<const tls::CertVerifier> verifier;
  Error verifyErr;
  Error err;
  bool handshakeDone = false;
  bool closeRequested = false;
  bool goaway = false;
  bool pumpExited = false;
  std::map<int64_t, std::shared_ptr<H3StreamState>> streams;
  std::deque<std::shared_ptr<H3StreamState>> toOpen;  // client requests waiting for a stream
  // Streams the pump must service on its next round, e.g. to return window or send more body.
  std::set<std::shared_ptr<H3StreamState>> dirty;
  std::deque<std::shared_ptr<H3StreamState>> accepted;  // server: complete request heads
  base::Task pump;
  base::Task reader;
  transport::ConnPtr conn;  // client: the datagram connection

  // `Shutdown` joins both tasks first, so no callback can still use `hc`, `qc` or `tls` while they
  // are deleted.
  ~Session() {
    Shutdown();
    if (hc) nghttp3_conn_del(hc);
    if (qc) ngtcp2_conn_del(qc);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // Ends the tasks: the pump sends CONNECTION_CLOSE first unless it failed.
  void Shutdown() {
    {
      Lock lk(mu);
      // Once the session has failed there is nothing to close gracefully; the pump is already
      // ending.
      if (!err) {
        closeRequested = true;
        kick = true;
        pumpCv.NotifyAll();
      }
    }
    // The pump is joined before `conn` is closed, so its final datagrams can still be sent; the
    // reader is joined last.
    pump.Join();
    if (conn) (void)conn->Close();
    reader.Join();
  }

  void Kick() {
    kick = true;
    pumpCv.NotifyOne();
  }
  void Mark(const std::shared_ptr<H3StreamState>& st) {
    dirty.insert(st);
    Kick();
  }
  // A stream whose consumed bytes the pump gives back as window.
  std::shared_ptr<H3StreamState> NewState() {
    auto st = std::make_shared<H3StreamState>();
    // The lambda captures a raw pointer because a `shared_ptr` stored inside the state's own
    // member would keep it alive forever. `shared_from_this` recovers an owner when the stream is
    // marked dirty.
    st->credit = [this, raw = st.get()](size_t n) {
      raw->owed += n;
      Mark(raw->shared_from_this());
    };
    return st;
  }

  // Ends the connection (under mu): every stream fails with `e`.
  void Fail(Error e) {
    // The first error wins; later calls change nothing.
    if (err) return;
    err = std::move(e);
    for (auto& [id, st] : streams) st->Fail(err);
    for (auto& st : toOpen) st->Fail(err);
    // After failing every stream, the containers are emptied so no later pump round touches them.
    streams.clear();
    toOpen.clear();
    dirty.clear();
    pumpCv.NotifyAll();
    cv.NotifyAll();
  }

  // Returns `nullptr` for ids with no request state, such as closed streams.
  H3StreamState* StateOf(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  Error SetupTLS(const std::string& serverName, const std::string& certFile, const std::string& keyFile);
  Error SetupHTTP3();
  void Pump();
  void ReadLoop();
  // Under mu: runs library calls for one pump round; datagrams to `out`.
  void Process(std::vector<std::string>& out);
  void CloseWith(std::vector<std::string>& out, int liberr, Error e);
  void WritePackets(std::vector<std::string>& out);
  void ServiceStream(const std::shared_ptr<H3StreamState>& st);
  void OpenPending();
  int SubmitRequest(const std::shared_ptr<H3StreamState>& st);
  Error NewClient(const ClientConfig& cfg);
  Error NewServer(const std::string& certFile, const std::string& keyFile, const Options& o,
                  const ngtcp2_pkt_hd& hd);

  // --- callbacks ---
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Session*>(ref->user_data)->qc; }
  static int VerifyCert(gnutls_session_t session);
  static void RandCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }
  static int NewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    Random(cid->data, cidlen);
    cid->datalen = cidlen;
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  // The client builds its HTTP/3 layer here; the server already did so in `RecvTxKey`. A non-null
  // error from `SetupHTTP3` fails the callback.
  static int HandshakeCompleted(ngtcp2_conn*, void* user) {
    auto* s = static_cast<Session*>(user);
    s->handshakeDone = true;
    s->cv.NotifyAll();
    if (!s->server && s->SetupHTTP3()) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  static int RecvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
    auto* s = static_cast<Session*>(user);
    // The server sets up HTTP/3 once, as soon as the application-level key exists; the `hc` check
    // keeps it from running twice.
    if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION || !s->server || s->hc) return 0;
    return s->SetupHTTP3() ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  }
  static int RecvStreamData(ngtcp2_conn* qc, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    if (!s->hc) return NGTCP2_ERR_CALLBACK_FAILURE;
    nghttp3_ssize n = nghttp3_conn_read_stream(s->hc, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    // The bytes nghttp3 consumed itself (framing) get their window back at once. Body bytes are
    // credited separately, in `H3RecvData` and `H3DeferredConsume`.
    ngtcp2_conn_extend_max_stream_offset(qc, id, static_cast<uint64_t>(n));
    ngtcp2_conn_extend_max_offset(qc, static_cast<uint64_t>(n));
    return 0;
  }
  static int AckedOffset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    if (s->hc && nghttp3_conn_add_ack_offset(s->hc, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  static int QuicStreamClose(ngtcp2_conn* qc, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    // A close without an application code is passed to nghttp3 as `H3_NO_ERROR`.
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (s->hc) {
      int rv = nghttp3_conn_close_stream(s->hc, id, code);
      // nghttp3 may not know the stream, so `STREAM_NOT_FOUND` is accepted.
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Each closed request stream lets the peer open one more, so the number it may have at once
    // stays the same.
    if (s->server && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(qc, 1);
    return 0;
  }
  static int QuicStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    if (H3StreamState* st = s->StateOf(id)) {
      // A reset that comes after the whole body was received is not reported as an error to the
      // reader.
      if (!st->recvEOF && !st->err) st->err = streamError(code);
      st->cv.NotifyAll();
    }
    if (s->hc && nghttp3_conn_shutdown_stream_read(s->hc, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  static int QuicStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    if (H3StreamState* st = s->StateOf(id)) {
      // The peer reads no more: further writes fail.
      if (!st->err) st->err = streamError(code);
      st->cv.NotifyAll();
    }
    if (s->hc && nghttp3_conn_shutdown_stream_read(s->hc, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  static int ExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    if (s->hc && nghttp3_conn_unblock_stream(s->hc, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  // Only sets the flag, so the pump runs another round now that the peer allows more streams.
  static int ExtendStreams(ngtcp2_conn*, uint64_t, void* user) {
    static_cast<Session*>(user)->kick = true;
    return 0;
  }

  // Frees acknowledged body bytes from the front of `send`. Example: `send` = {"abcde","xyz"},
  // `ackOff` 3, `len` 4. First k=2 finishes "abcde" and pops it; then k=2 leaves `ackOff` 2 in
  // "xyz". `unacked` and `handed` each drop by 4.
  static int H3Acked(nghttp3_conn*, int64_t, uint64_t len, void*, void* sud) {
    auto* st = static_cast<H3StreamState*>(sud);
    if (!st) return 0;
    size_t left = static_cast<size_t>(len);
    while (left > 0 && !st->send.empty()) {
      size_t k = std::min(left, st->send.front().size() - st->ackOff);
      st->ackOff += k;
      left -= k;
      st->unacked -= k;
      st->handed -= k;
      if (st->ackOff == st->send.front().size()) {
        st->send.pop_front();
        st->ackOff = 0;
      }
    }
    st->cv.NotifyAll();
    return 0;
  }
  static int H3StreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    auto it = s->streams.find(id);
    if (it == s->streams.end()) return 0;
    H3StreamState* st = it->second.get();
    st->closed = true;
    // A stream that closes before its end was received, or closes with an error code, fails its
    // reader, unless the reader already closed its side.
    if ((!st->recvEOF || code != NGHTTP3_H3_NO_ERROR) && !st->err && !st->readClosed) {
      st->err = streamError(code);
    }
    // Even after a full receipt, an error close with body bytes still unacknowledged means the
    // body did not arrive whole.
    if (!st->err && st->unacked > 0 && code != NGHTTP3_H3_NO_ERROR) {
      st->err = streamError(code);
    }
    st->cv.NotifyAll();
    // The state leaves the session's containers but may still live on through the stream objects
    // that share it.
    s->dirty.erase(it->second);
    s->streams.erase(it);
    return 0;
  }
  static int H3RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user, void* sud) {
    auto* s = static_cast<Session*>(user);
    // The connection window is returned at once. The stream window waits until the reader consumes
    // the bytes, through `credit` and `owed`.
    ngtcp2_conn_extend_max_offset(s->qc, len);
    auto* st = static_cast<H3StreamState*>(sud);
    // Bytes no one will read give their window back at once.
    if (!st || !st->Push(data, len)) ngtcp2_conn_extend_max_stream_offset(s->qc, id, len);
    return 0;
  }
  static int H3DeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    ngtcp2_conn_extend_max_stream_offset(s->qc, id, n);
    ngtcp2_conn_extend_max_offset(s->qc, n);
    return 0;
  }
  static int H3BeginHeaders(nghttp3_conn* hc, int64_t id, void* user, void* sud) {
    auto* s = static_cast<Session*>(user);
    // Only a server creates state here, and only for a stream that has none yet.
    if (!s->server || sud) return 0;
    auto st = s->NewState();
    st->id = id;
    s->streams[id] = st;
    nghttp3_conn_set_stream_user_data(hc, id, st.get());
    return 0;
  }
  static int H3RecvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                          void* user, void* sud) {
    auto* s = static_cast<Session*>(user);
    auto* st = static_cast<H3StreamState*>(sud);
    if (!st || st->headersDone) return 0;
    nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    std::string_view nv(reinterpret_cast<const char*>(n.base), n.len);
    std::string_view vv(reinterpret_cast<const char*>(v.base), v.len);
    bool fits;
    if (s->server) {
      // Each field costs its name and value plus 32. For example, a 4-byte name with a 10-byte
      // value counts 46 against `MaxHeaderBytes`.
      st->headerBytes += n.len + v.len + 32;
      fits = st->headerBytes <= s->opts.MaxHeaderBytes;
      if (fits) st->request.push_back({std::string(nv), std::string(vv)});
    } else {
      fits = st->AddField(nv, vv, s->opts.MaxHeaderBytes);
    }
    if (!fits) {
      if (!st->err) st->err = base::New("http3: header too large");
      st->cv.NotifyAll();
      // Failing the callback makes nghttp3 report an error for this read; the stream keeps the
      // clearer "header too large" error.
      return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }
  static int H3EndHeaders(nghttp3_conn*, int64_t, int fin, void* user, void* sud) {
    auto* s = static_cast<Session*>(user);
    auto* st = static_cast<H3StreamState*>(sud);
    if (!st || st->headersDone) return 0;
    if (s->server) {
      st->headersDone = true;
      if (fin) st->recvEOF = true;
      // A complete server request head is queued for accepters, which wait on `cv`.
      s->accepted.push_back(s->streams[st->id]);
      s->cv.NotifyAll();
      return 0;
    }
    st->EndHead();
    if (fin) st->recvEOF = true;
    st->cv.NotifyAll();
    return 0;
  }
  static int H3EndStream(nghttp3_conn*, int64_t, void*, void* sud) {
    auto* st = static_cast<H3StreamState*>(sud);
    if (st) {
      st->recvEOF = true;
      st->cv.NotifyAll();
    }
    return 0;
  }
  static int H3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    int rv = ngtcp2_conn_shutdown_stream_read(s->qc, id, code);
    return rv == 0 || rv == NGTCP2_ERR_STREAM_NOT_FOUND ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  static int H3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    int rv = ngtcp2_conn_shutdown_stream_write(s->qc, id, code);
    return rv == 0 || rv == NGTCP2_ERR_STREAM_NOT_FOUND ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  static int H3Shutdown(nghttp3_conn*, int64_t, void* user) {
    static_cast<Session*>(user)->goaway = true;
    return 0;
  }
  // Gives nghttp3 views into the body chunks it has not yet been handed, starting `handed +
  // ackOff` bytes into `send`. Chunks stay in `send` until acknowledged, so these views remain
  // readable for retransmission.
  static nghttp3_ssize ReadData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void*,
                                void* sud) {
    auto* st = static_cast<H3StreamState*>(sud);
    size_t skip = st->handed + st->ackOff;
    size_t n = 0;
    for (size_t i = 0; i < st->send.size() && n < veccnt; ++i) {
      std::string& c = st->send[i];
      if (skip >= c.size()) {
        skip -= c.size();
        continue;
      }
      vec[n].base = reinterpret_cast<uint8_t*>(c.data() + skip);
      vec[n].len = c.size() - skip;
      st->handed += vec[n].len;
      skip = 0;
      ++n;
    }
    // End of stream is signalled only once every queued byte has been handed and `CloseWrite` was
    // called; `n` may be 0 then.
    if (st->handed == st->unacked && st->sendEOF) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return static_cast<nghttp3_ssize>(n);
    }
    // With nothing new to give, the stream is marked `blocked` until more body is written and it
    // is resumed.
    if (n == 0) {
      st->blocked = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};


// A request stream, on either side of a connection.
class H3Stream final : public Stream {
 public:
  // The base's mutex pointer aliases the session: it locks `s->mu` and keeps the session alive as
  // long as the stream holds it.
  H3Stream(std::shared_ptr<Session> s, std::shared_ptr<H3StreamState> st)
      : Stream(std::shared_ptr<base::Mutex>(s, &s->mu), st), s_(std::move(s)), st_(std::move(st)) {}
  ~H3Stream() override { (void)Close(); }

  base::IoResult Write(base::ConstBytes data) override;
  Error CloseWrite() override;
  transport::AddrPtr LocalAddr() const override { return s_->local; }
  transport::AddrPtr RemoteAddr() const override { return s_->remote; }
  int64_t ID() const override;

  // Server side: the request's fields, pseudo-headers included.
  const Headers& Request() const { return st_->request; }
  // Server side: sends the response head; the body is what is written.
  Error Respond(int status, const Headers& header = {});
  // Resets the stream with `code`.
  Error Abort(uint64_t code);
  using Stream::Abort;

 private:
  void Release(bool graceful) override;

  const std::shared_ptr<Session> s_;
  const std::shared_ptr<H3StreamState> st_;
};

}  // namespace h3
