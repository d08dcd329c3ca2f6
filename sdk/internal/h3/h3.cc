// HTTP/3 on ngtcp2 + nghttp3 + GnuTLS. Neither library does I/O nor is
// thread-safe: one pump task per connection makes every library call, under
// the session's mutex. A reader task only reads datagrams into the inbox.
// Stream calls only change their stream's state, mark it for the pump and
// wake it. Library callbacks (which run inside pump calls) only buffer and
// signal. Datagrams are sent by the pump with the mutex released.
//
// Flow control: the connection's receive offset is extended as bytes
// arrive (they are then held by their stream); a stream's only as its
// reader takes them. So a stalled reader stalls its own stream only.
//
// Send buffers: nghttp3 sends request bodies without copying, and QUIC
// retransmits from the same memory, so written bytes stay in a deque of
// chunks (which never move) until the peer acknowledges them.
#include "sdk/internal/h3/h3.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "sdk/base/format.h"
#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/transport/handshake.h"
#include "sdk/transport/netaddr.h"

namespace h3 {

using base::Error;
using base::Lock;

namespace {
constexpr size_t kMaxDatagram = 1500;
constexpr size_t kSendBatch = 32;
constexpr size_t kInboxLimit = 4096;
constexpr size_t kChunk = 16 * 1024;
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

base::TimePoint FromTs(ngtcp2_tstamp ts) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(ts)));
}

bool DeadlinePassed(base::TimePoint d) { return d != transport::kNoDeadline && std::chrono::steady_clock::now() >= d; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A socket address for the path ngtcp2 keeps; connections over something
// other than an IP socket get a stand-in (it only has to stay the same).
void ToSockaddr(const transport::AddrPtr& a, sockaddr_storage* ss, socklen_t* len, uint16_t fallbackPort) {
  std::memset(ss, 0, sizeof(*ss));
  if (a) {
    if (auto* ip = dynamic_cast<const transport::IPPortAddr*>(a.get())) {
      *len = ip->ToSockaddr(ss);
      return;
    }
    if (auto hp = transport::SplitHostPort(a->String())) {
      if (auto parsed = transport::ParseIP(hp->host)) {
        uint16_t port = static_cast<uint16_t>(std::atoi(hp->port.c_str()));
        *len = transport::IPPortAddr("udp", *parsed, port).ToSockaddr(ss);
        return;
      }
    }
  }
  auto* sin = reinterpret_cast<sockaddr_in*>(ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(fallbackPort);
  sin->sin_addr.s_addr = htonl(0x7f000001);
  *len = sizeof(sockaddr_in);
}

void Random(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

}  // namespace

std::string_view GetHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.Name.size() == name.size() && strncasecmp(h.Name.data(), name.data(), name.size()) == 0) return h.Value;
  }
  return {};
}

std::string StreamError::Message() const {
  const char* name = "";
  switch (code_) {
    case 0x100: name = " (H3_NO_ERROR)"; break;
    case 0x101: name = " (H3_GENERAL_PROTOCOL_ERROR)"; break;
    case 0x102: name = " (H3_INTERNAL_ERROR)"; break;
    case 0x10b: name = " (H3_REQUEST_REJECTED)"; break;
    case 0x10c: name = " (H3_REQUEST_CANCELLED)"; break;
    case 0x10f: name = " (H3_CONNECT_ERROR)"; break;
    default: break;
  }
  return base::Format("http3: stream reset by peer: code %#x%s", static_cast<unsigned long long>(code_), name);
}

struct Stream::State {
  int64_t id = -1;
  // The request (client: to send; server: as received).
  Headers request;
  bool endStream = false;  // client: no body
  // Response (client) as received, or to send (server).
  bool headersDone = false;
  int pendingStatus = 0;
  Headers pending;
  size_t headerBytes = 0;
  ResponseHead head;
  bool respond = false;  // server: head queued, not yet submitted
  bool responded = false;
  // Received body bytes not yet read.
  std::deque<std::string> recv;
  size_t recvOff = 0;
  size_t recvBuffered = 0;
  bool recvEOF = false;
  bool readClosed = false;
  uint64_t credit = 0;  // consumed bytes the pump still has to give back as window
  // Body bytes to send: handed to nghttp3 up to `handed`, freed on ack.
  std::deque<std::string> send;
  size_t ackOff = 0;      // acknowledged bytes of send.front()
  size_t unacked = 0;     // bytes in send past ackOff
  size_t handed = 0;      // bytes past ackOff given to nghttp3
  bool sendEOF = false;   // CloseWrite
  bool blocked = false;   // nghttp3 waits for resume
  bool resume = false;
  uint64_t resetCode = 0;
  bool reset = false;     // pump must reset the stream
  // Ends.
  Error err;
  bool closed = false;       // the stream is gone from the session
  bool closedLocal = false;  // Close was called
  base::TimePoint readDeadline{}, writeDeadline{};
  base::CondVar cv;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  bool server = false;
  Options opts;
  mutable base::Mutex mu;
  base::CondVar pumpCv;
  base::CondVar cv;  // handshake, accept and close waiters
  bool kick = false;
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
  std::map<int64_t, std::shared_ptr<Stream::State>> streams;
  std::deque<std::shared_ptr<Stream::State>> toOpen;  // client requests waiting for a stream
  std::set<std::shared_ptr<Stream::State>> dirty;
  std::deque<std::shared_ptr<Stream::State>> accepted;  // server: complete request heads
  base::Task pump;
  base::Task reader;
  transport::ConnPtr conn;  // client: the datagram connection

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
      if (!err) {
        closeRequested = true;
        kick = true;
        pumpCv.NotifyAll();
      }
    }
    pump.Join();
    if (conn) (void)conn->Close();
    reader.Join();
  }

  void Kick() {
    kick = true;
    pumpCv.NotifyOne();
  }
  void Mark(const std::shared_ptr<Stream::State>& st) {
    dirty.insert(st);
    Kick();
  }

  // Ends the connection (under mu): every stream fails with `e`.
  void Fail(Error e) {
    if (err) return;
    err = std::move(e);
    for (auto& [id, st] : streams) {
      if (!st->err) st->err = err;
      st->closed = true;
      st->cv.NotifyAll();
    }
    for (auto& st : toOpen) {
      if (!st->err) st->err = err;
      st->closed = true;
      st->cv.NotifyAll();
    }
    streams.clear();
    toOpen.clear();
    dirty.clear();
    pumpCv.NotifyAll();
    cv.NotifyAll();
  }

  Stream::State* StateOf(int64_t id) {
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
  void ServiceStream(const std::shared_ptr<Stream::State>& st);
  void OpenPending();
  int SubmitRequest(const std::shared_ptr<Stream::State>& st);
  Error NewClient(const ClientConfig& cfg);
  Error NewServer(const ServerConfig& cfg, const ngtcp2_pkt_hd& hd);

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
  static int HandshakeCompleted(ngtcp2_conn*, void* user) {
    auto* s = static_cast<Session*>(user);
    s->handshakeDone = true;
    s->cv.NotifyAll();
    if (!s->server && s->SetupHTTP3()) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  static int RecvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
    auto* s = static_cast<Session*>(user);
    if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION || !s->server || s->hc) return 0;
    return s->SetupHTTP3() ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
  }
  static int RecvStreamData(ngtcp2_conn* qc, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    if (!s->hc) return NGTCP2_ERR_CALLBACK_FAILURE;
    nghttp3_ssize n = nghttp3_conn_read_stream(s->hc, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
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
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (s->hc) {
      int rv = nghttp3_conn_close_stream(s->hc, id, code);
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (s->server && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(qc, 1);
    return 0;
  }
  static int QuicStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    if (Stream::State* st = s->StateOf(id)) {
      if (!st->recvEOF && !st->err) st->err = Error(std::make_shared<StreamError>(code));
      st->cv.NotifyAll();
    }
    if (s->hc && nghttp3_conn_shutdown_stream_read(s->hc, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  static int QuicStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* s = static_cast<Session*>(user);
    if (Stream::State* st = s->StateOf(id)) {
      // The peer reads no more: further writes fail.
      if (!st->err) st->err = Error(std::make_shared<StreamError>(code));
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
  static int ExtendStreams(ngtcp2_conn*, uint64_t, void* user) {
    static_cast<Session*>(user)->kick = true;
    return 0;
  }

  static int H3Acked(nghttp3_conn*, int64_t, uint64_t len, void*, void* sud) {
    auto* st = static_cast<Stream::State*>(sud);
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
    Stream::State* st = it->second.get();
    st->closed = true;
    if ((!st->recvEOF || code != NGHTTP3_H3_NO_ERROR) && !st->err && !st->readClosed) {
      st->err = Error(std::make_shared<StreamError>(code));
    }
    if (!st->err && st->unacked > 0 && code != NGHTTP3_H3_NO_ERROR) {
      st->err = Error(std::make_shared<StreamError>(code));
    }
    st->cv.NotifyAll();
    s->dirty.erase(it->second);
    s->streams.erase(it);
    return 0;
  }
  static int H3RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user, void* sud) {
    auto* s = static_cast<Session*>(user);
    ngtcp2_conn_extend_max_offset(s->qc, len);
    auto* st = static_cast<Stream::State*>(sud);
    if (!st || st->readClosed || st->closedLocal) {
      ngtcp2_conn_extend_max_stream_offset(s->qc, id, len);
      return 0;
    }
    st->recv.emplace_back(reinterpret_cast<const char*>(data), len);
    st->recvBuffered += len;
    st->cv.NotifyAll();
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
    if (!s->server || sud) return 0;
    auto st = std::make_shared<Stream::State>();
    st->id = id;
    s->streams[id] = st;
    nghttp3_conn_set_stream_user_data(hc, id, st.get());
    return 0;
  }
  static int H3RecvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                          void* user, void* sud) {
    auto* s = static_cast<Session*>(user);
    auto* st = static_cast<Stream::State*>(sud);
    if (!st || st->headersDone) return 0;
    nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    st->headerBytes += n.len + v.len + 32;
    if (st->headerBytes > s->opts.MaxHeaderBytes) {
      if (!st->err) st->err = base::New("http3: header too large");
      st->cv.NotifyAll();
      return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    std::string_view nv(reinterpret_cast<const char*>(n.base), n.len);
    std::string_view vv(reinterpret_cast<const char*>(v.base), v.len);
    if (s->server) {
      st->request.push_back({std::string(nv), std::string(vv)});
    } else if (nv == ":status") {
      int status = 0;
      for (char c : vv) status = status * 10 + (c - '0');  // nghttp3 checked it is three digits
      st->pendingStatus = status;
    } else if (!nv.empty() && nv[0] != ':') {
      st->pending.push_back({std::string(nv), std::string(vv)});
    }
    return 0;
  }
  static int H3EndHeaders(nghttp3_conn*, int64_t, int fin, void* user, void* sud) {
    auto* s = static_cast<Session*>(user);
    auto* st = static_cast<Stream::State*>(sud);
    if (!st || st->headersDone) return 0;
    if (s->server) {
      st->headersDone = true;
      if (fin) st->recvEOF = true;
      s->accepted.push_back(s->streams[st->id]);
      s->cv.NotifyAll();
      return 0;
    }
    if (st->pendingStatus >= 100 && st->pendingStatus < 200) {
      st->pending.clear();
      st->headerBytes = 0;
    } else {
      st->headersDone = true;
      st->head.Status = st->pendingStatus;
      st->head.Header = std::move(st->pending);
      st->pending.clear();
    }
    if (fin) st->recvEOF = true;
    st->cv.NotifyAll();
    return 0;
  }
  static int H3EndStream(nghttp3_conn*, int64_t, void*, void* sud) {
    auto* st = static_cast<Stream::State*>(sud);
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
  static nghttp3_ssize ReadData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void*,
                                void* sud) {
    auto* st = static_cast<Stream::State*>(sud);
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
    if (st->handed == st->unacked && st->sendEOF) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return static_cast<nghttp3_ssize>(n);
    }
    if (n == 0) {
      st->blocked = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};

int Session::VerifyCert(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* s = static_cast<Session*>(ref->user_data);
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  tls::CertVerificationContext ctx;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned char* p = certs[i].data;
    X509* x = d2i_X509(nullptr, &p, certs[i].size);
    if (!x) {
      s->verifyErr = base::New("http3: cannot parse the server's certificate");
      return -1;
    }
    ctx.PeerCertificates.emplace_back(x);
    X509_free(x);
  }
  if (ctx.PeerCertificates.empty()) {
    s->verifyErr = base::New("http3: server sent no certificate");
    return -1;
  }
  if (Error e = s->verifier->VerifyCertificate(ctx)) {
    s->verifyErr = e;
    return -1;
  }
  return 0;
}

Error Session::SetupTLS(const std::string& serverName, const std::string& certFile, const std::string& keyFile) {
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return base::New("http3: cannot allocate credentials");
  if (server) {
    int rv = gnutls_certificate_set_x509_key_file(cred, certFile.c_str(), keyFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv != 0) return base::Errorf("http3: certificate: %s", gnutls_strerror(rv));
    if (gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
      return base::New("http3: gnutls_init failed");
    }
    if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) return base::New("http3: TLS setup failed");
  } else {
    gnutls_certificate_set_verify_function(cred, VerifyCert);
    if (gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
      return base::New("http3: gnutls_init failed");
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) return base::New("http3: TLS setup failed");
  }
  if (gnutls_priority_set_direct(tls, kPriority, nullptr) != 0) return base::New("http3: TLS priority refused");
  if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred) != 0) return base::New("http3: TLS setup failed");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  unsigned alpnFlags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if (gnutls_alpn_set_protocols(tls, &alpn, 1, alpnFlags) != 0) return base::New("http3: ALPN setup failed");
  if (!server && !serverName.empty() && !transport::ParseIP(serverName)) {
    gnutls_server_name_set(tls, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
  }
  ref.get_conn = GetConn;
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  return nullptr;
}

Error Session::SetupHTTP3() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = H3Acked;
  cb.stream_close = H3StreamClose;
  cb.recv_data = H3RecvData;
  cb.deferred_consume = H3DeferredConsume;
  cb.begin_headers = H3BeginHeaders;
  cb.recv_header = H3RecvHeader;
  cb.end_headers = H3EndHeaders;
  cb.end_stream = H3EndStream;
  cb.stop_sending = H3StopSending;
  cb.reset_stream = H3ResetStream;
  cb.shutdown = H3Shutdown;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = opts.MaxHeaderBytes;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  int rv = server ? nghttp3_conn_server_new(&hc, &cb, &settings, nullptr, this)
                  : nghttp3_conn_client_new(&hc, &cb, &settings, nullptr, this);
  if (rv != 0) return base::Errorf("http3: %s", nghttp3_strerror(rv));
  if (server) {
    nghttp3_conn_set_max_client_streams_bidi(hc, opts.MaxStreams);
  }
  int64_t ctrl, enc, dec;
  if (ngtcp2_conn_open_uni_stream(qc, &ctrl, nullptr) != 0 || ngtcp2_conn_open_uni_stream(qc, &enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(qc, &dec, nullptr) != 0) {
    return base::New("http3: cannot open control streams");
  }
  if (nghttp3_conn_bind_control_stream(hc, ctrl) != 0 || nghttp3_conn_bind_qpack_streams(hc, enc, dec) != 0) {
    return base::New("http3: cannot bind control streams");
  }
  return nullptr;
}

namespace {
void FillCallbacks(ngtcp2_callbacks& cb, bool server) {
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Session::RandCb;
  cb.get_new_connection_id = Session::NewCid;
  cb.handshake_completed = Session::HandshakeCompleted;
  cb.recv_tx_key = Session::RecvTxKey;
  cb.recv_stream_data = Session::RecvStreamData;
  cb.acked_stream_data_offset = Session::AckedOffset;
  cb.stream_close = Session::QuicStreamClose;
  cb.stream_reset = Session::QuicStreamReset;
  cb.stream_stop_sending = Session::QuicStopSending;
  cb.extend_max_stream_data = Session::ExtendStreamData;
  cb.extend_max_local_streams_bidi = Session::ExtendStreams;
}

void FillParams(ngtcp2_transport_params& params, const Options& o, bool server) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = o.StreamWindow;
  params.initial_max_stream_data_bidi_remote = o.StreamWindow;
  params.initial_max_stream_data_uni = o.StreamWindow;
  params.initial_max_data = o.ConnWindow;
  params.initial_max_streams_bidi = server ? o.MaxStreams : 0;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(o.IdleTimeout).count());
}
}  // namespace

Error Session::NewClient(const ClientConfig& cfg) {
  server = false;
  opts = cfg.Opts;
  verifier = cfg.Verifier ? cfg.Verifier : std::make_shared<tls::StandardCertVerifier>(cfg.ServerName, cfg.Roots);
  if (Error e = SetupTLS(cfg.ServerName, "", "")) return e;
  socklen_t ll = 0, rl = 0;
  ToSockaddr(local, &localSa, &ll, 1);
  ToSockaddr(remote, &remoteSa, &rl, 2);
  path.local = {reinterpret_cast<sockaddr*>(&localSa), ll};
  path.remote = {reinterpret_cast<sockaddr*>(&remoteSa), rl};
  ngtcp2_cid dcid, scid;
  dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  Random(dcid.data, dcid.datalen);
  scid.datalen = 8;
  Random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.handshake_timeout = UINT64_MAX;  // bounded by the caller's context
  ngtcp2_transport_params params;
  FillParams(params, opts, false);
  ngtcp2_callbacks cb{};
  FillCallbacks(cb, false);
  int rv = ngtcp2_conn_client_new(&qc, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return base::Errorf("http3: %s", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(qc, tls);
  if (opts.KeepAlive > base::Duration::zero()) {
    ngtcp2_conn_set_keep_alive_timeout(
        qc, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(opts.KeepAlive).count()));
  }
  return nullptr;
}

Error Session::NewServer(const ServerConfig& cfg, const ngtcp2_pkt_hd& hd) {
  server = true;
  opts = cfg.Opts;
  if (Error e = SetupTLS("", cfg.CertFile, cfg.KeyFile)) return e;
  socklen_t ll = 0, rl = 0;
  ToSockaddr(local, &localSa, &ll, 1);
  ToSockaddr(remote, &remoteSa, &rl, 2);
  path.local = {reinterpret_cast<sockaddr*>(&localSa), ll};
  path.remote = {reinterpret_cast<sockaddr*>(&remoteSa), rl};
  ngtcp2_cid scid;
  scid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  Random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  ngtcp2_transport_params params;
  FillParams(params, opts, true);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  Random(params.stateless_reset_token, sizeof(params.stateless_reset_token));
  ngtcp2_callbacks cb{};
  FillCallbacks(cb, true);
  int rv = ngtcp2_conn_server_new(&qc, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return base::Errorf("http3: %s", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(qc, tls);
  return nullptr;
}

int Session::SubmitRequest(const std::shared_ptr<Stream::State>& st) {
  int64_t id;
  int rv = ngtcp2_conn_open_bidi_stream(qc, &id, st.get());
  if (rv != 0) return rv;
  std::vector<std::string> names;
  names.reserve(st->request.size());
  for (const auto& h : st->request) names.push_back(Lower(h.Name));
  std::vector<nghttp3_nv> nva;
  for (size_t i = 0; i < st->request.size(); ++i) {
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(names[i].data()),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(st->request[i].Value.data())),
                             names[i].size(), st->request[i].Value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_data_reader dr{ReadData};
  st->id = id;
  streams[id] = st;
  rv = nghttp3_conn_submit_request(hc, id, nva.data(), nva.size(), st->endStream ? nullptr : &dr, st.get());
  if (rv != 0) {
    streams.erase(id);
    st->err = base::Errorf("http3: request not sent: %s", nghttp3_strerror(rv));
    st->closed = true;
    st->cv.NotifyAll();
    ngtcp2_conn_shutdown_stream(qc, id, NGHTTP3_H3_INTERNAL_ERROR);
    return 0;
  }
  st->cv.NotifyAll();
  return 0;
}

void Session::OpenPending() {
  while (!toOpen.empty() && hc) {
    auto st = toOpen.front();
    if (st->closedLocal) {
      st->closed = true;
      toOpen.pop_front();
      continue;
    }
    int rv = SubmitRequest(st);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    toOpen.pop_front();
    if (rv != 0) {
      st->err = base::Errorf("http3: cannot open a stream: %s", ngtcp2_strerror(rv));
      st->closed = true;
      st->cv.NotifyAll();
    }
  }
}

void Session::ServiceStream(const std::shared_ptr<Stream::State>& st) {
  if (st->closed || st->id < 0) return;
  if (st->reset) {
    st->reset = false;
    ngtcp2_conn_shutdown_stream(qc, st->id, st->resetCode);
    return;
  }
  if (st->respond && !st->responded) {
    st->respond = false;
    st->responded = true;
    std::string status = std::to_string(st->head.Status);
    std::vector<std::string> names{":status"};
    std::vector<std::string> values{status};
    for (const auto& h : st->head.Header) {
      names.push_back(Lower(h.Name));
      values.push_back(h.Value);
    }
    std::vector<nghttp3_nv> nva;
    for (size_t i = 0; i < names.size(); ++i) {
      nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(names[i].data()),
                               reinterpret_cast<uint8_t*>(values[i].data()), names[i].size(), values[i].size(),
                               NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_data_reader dr{ReadData};
    int rv = nghttp3_conn_submit_response(hc, st->id, nva.data(), nva.size(), &dr);
    if (rv != 0 && !st->err) st->err = base::Errorf("http3: response not sent: %s", nghttp3_strerror(rv));
  }
  if (st->credit > 0) {
    ngtcp2_conn_extend_max_stream_offset(qc, st->id, st->credit);
    st->credit = 0;
  }
  if (st->resume && (st->responded || !server)) {
    st->resume = false;
    if (st->blocked) {
      st->blocked = false;
      nghttp3_conn_resume_stream(hc, st->id);
    }
  }
}

void Session::WritePackets(std::vector<std::string>& out) {
  ngtcp2_tstamp ts = Now();
  std::string buf(kMaxDatagram, '\0');
  for (;;) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize cnt = 0;
    if (hc && ngtcp2_conn_get_max_data_left(qc) > 0) {
      cnt = nghttp3_conn_writev_stream(hc, &sid, &fin, vec, std::size(vec));
      if (cnt < 0) {
        CloseWith(out, NGTCP2_ERR_CALLBACK_FAILURE, base::Errorf("http3: %s", nghttp3_strerror(static_cast<int>(cnt))));
        return;
      }
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(qc, &path, &pi, reinterpret_cast<uint8_t*>(buf.data()), buf.size(),
                                               &ndatalen, flags, sid, reinterpret_cast<const ngtcp2_vec*>(vec),
                                               static_cast<size_t>(cnt), ts);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(hc, sid);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(hc, sid);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (nghttp3_conn_add_write_offset(hc, sid, static_cast<size_t>(ndatalen)) != 0) {
            CloseWith(out, NGTCP2_ERR_CALLBACK_FAILURE, base::New("http3: internal error"));
            return;
          }
          continue;
        default:
          CloseWith(out, static_cast<int>(n), base::Errorf("http3: %s", ngtcp2_strerror(static_cast<int>(n))));
          return;
      }
    }
    if (ndatalen >= 0 && nghttp3_conn_add_write_offset(hc, sid, static_cast<size_t>(ndatalen)) != 0) {
      CloseWith(out, NGTCP2_ERR_CALLBACK_FAILURE, base::New("http3: internal error"));
      return;
    }
    if (n == 0) return;
    out.emplace_back(buf.data(), static_cast<size_t>(n));
    if (out.size() >= kSendBatch) {
      kick = true;  // more may be waiting
      return;
    }
  }
}

// Sends CONNECTION_CLOSE for `liberr` (0: application close H3_NO_ERROR)
// and ends the connection with `e`.
void Session::CloseWith(std::vector<std::string>& out, int liberr, Error e) {
  if (err) return;
  if (!ngtcp2_conn_is_in_closing_period(qc) && !ngtcp2_conn_is_in_draining_period(qc)) {
    ngtcp2_connection_close_error ccerr;
    if (liberr == 0) {
      ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    std::string buf(kMaxDatagram, '\0');
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(qc, &path, &pi, reinterpret_cast<uint8_t*>(buf.data()),
                                                        buf.size(), &ccerr, Now());
    if (n > 0) out.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  Fail(std::move(e));
}

void Session::Process(std::vector<std::string>& out) {
  if (closeRequested) {
    CloseWith(out, 0, base::ErrClosed);
    return;
  }
  while (!inbox.empty() && !err) {
    std::string pkt = std::move(inbox.front());
    inbox.pop_front();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(qc, &path, &pi, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), Now());
    if (rv == 0) continue;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error cce;
      ngtcp2_conn_get_connection_close_error(qc, &cce);
      const ngtcp2_connection_close_error* ce = &cce;
      if (ce->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && ce->error_code == NGHTTP3_H3_NO_ERROR) {
        Fail(base::New("http3: connection closed by peer"));
      } else {
        Fail(base::Errorf("http3: connection closed by peer: code %#x", static_cast<unsigned long long>(ce->error_code)));
      }
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      Fail(base::New("http3: connection dropped"));
      return;
    }
    Error e = verifyErr ? base::Errorf("http3: certificate refused: %w", verifyErr)
                        : base::Errorf("http3: %s", ngtcp2_strerror(rv));
    if (!verifyErr && rv == NGTCP2_ERR_CRYPTO) {
      e = base::Errorf("http3: TLS handshake failed: %s", ngtcp2_strerror(rv));
    }
    CloseWith(out, rv, e);
    return;
  }
  ngtcp2_tstamp now = Now();
  if (ngtcp2_conn_get_expiry(qc) <= now) {
    int rv = ngtcp2_conn_handle_expiry(qc, now);
    if (rv != 0) {
      Fail(rv == NGTCP2_ERR_IDLE_CLOSE ? base::New("http3: idle time-out")
                                       : base::Errorf("http3: %s", ngtcp2_strerror(rv)));
      return;
    }
  }
  if (!server) OpenPending();
  auto work = std::move(dirty);
  dirty.clear();
  for (auto& st : work) ServiceStream(st);
  WritePackets(out);
}

void Session::Pump() {
  std::vector<std::string> out;
  base::Budget budget;  // a busy connection shares its loop
  for (;;) {
    out.clear();
    {
      Lock lk(mu);
      for (;;) {
        if (err) break;
        if (kick || !inbox.empty()) break;
        ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(qc);
        if (exp == UINT64_MAX) {
          pumpCv.Wait(lk);
        } else if (exp <= Now() || !pumpCv.WaitUntil(lk, FromTs(exp))) {
          break;
        }
      }
      kick = false;
      if (!err) Process(out);
    }
    size_t sent = 0;
    for (const auto& d : out) {
      if (Error e = send(base::ConstBytes(reinterpret_cast<const uint8_t*>(d.data()), d.size()))) {
        Lock lk(mu);
        Fail(base::Errorf("http3: write: %w", e));
        break;
      }
      sent += d.size();
    }
    budget.Spend(sent);
    Lock lk(mu);
    if (err) {
      pumpExited = true;
      cv.NotifyAll();
      return;
    }
  }
}

void Session::ReadLoop() {
  std::vector<uint8_t> buf(64 * 1024);
  base::Budget budget;
  for (;;) {
    base::IoResult r = conn->Read(buf);
    {
      Lock lk(mu);
      if (err) return;
      if (r.err) {
        Fail(base::Errorf("http3: read: %w", r.err));
        return;
      }
      if (inbox.size() < kInboxLimit) inbox.emplace_back(reinterpret_cast<const char*>(buf.data()), r.n);
      Kick();
    }
    budget.Spend(r.n);
  }
}

// ---------------------------------------------------------------------------

ClientConn::~ClientConn() = default;

base::Result<std::shared_ptr<ClientConn>> Dial(const base::Context& ctx, transport::ConnPtr conn,
                                               const ClientConfig& cfg) {
  if (!conn) return base::Fail(base::New("http3: conn must not be nil"));
  if (Error e = ctx.Err()) return base::Fail(e);
  auto s = std::make_shared<Session>();
  s->local = conn->LocalAddr();
  s->remote = conn->RemoteAddr();
  s->conn = std::move(conn);
  Session* raw = s.get();
  s->send = [raw](base::ConstBytes d) -> Error { return raw->conn->Write(d).err; };
  if (Error e = s->NewClient(cfg)) return base::Fail(e);
  s->kick = true;
  if (!s->pump.Start([raw] { raw->Pump(); }) || !s->reader.Start([raw] { raw->ReadLoop(); })) {
    Lock lk(s->mu);
    s->Fail(base::New("http3: cannot start a task"));
    return base::Fail(s->err);
  }
  auto ended = std::make_shared<bool>(false);
  std::weak_ptr<Session> weak = s;
  auto stop = ctx.AfterFunc([weak, ended] {
    auto c = weak.lock();
    if (!c) return;
    Lock lk(c->mu);
    *ended = true;
    c->cv.NotifyAll();
  });
  Error failed;
  {
    Lock lk(s->mu);
    s->cv.Wait(lk, [&] { return (s->handshakeDone && s->hc) || s->err || *ended; });
    if (s->err) failed = s->err;
    else if (!s->handshakeDone || !s->hc) failed = ctx.Err() ? ctx.Err() : base::ErrCanceled;
  }
  stop.Stop();
  if (failed) {
    s->Shutdown();
    return base::Fail(failed);
  }
  return std::shared_ptr<ClientConn>(new ClientConn(std::move(s)));
}

base::Result<std::shared_ptr<ClientConn>> DialAddr(const base::Context& ctx, transport::PacketDialer& dialer,
                                                   std::string_view addr, const ClientConfig& cfg) {
  auto c = dialer.DialPacket(ctx, addr);
  if (!c) return base::Fail(c.error());
  return Dial(ctx, std::move(*c), cfg);
}

base::Result<std::unique_ptr<Stream>> ClientConn::OpenStream(const Headers& request, bool endStream) {
  auto st = std::make_shared<Stream::State>();
  st->request = request;
  st->endStream = endStream;
  st->sendEOF = endStream;
  Lock lk(s_->mu);
  if (s_->err) return base::Fail(s_->err);
  if (s_->goaway) return base::Fail(base::New("http3: server sent GOAWAY"));
  s_->toOpen.push_back(st);
  s_->Kick();
  return std::unique_ptr<Stream>(new Stream(s_, st));
}

bool ClientConn::CanTakeNewRequest() const {
  Lock lk(s_->mu);
  return !s_->err && !s_->goaway && !s_->closeRequested;
}

Error ClientConn::Err() const {
  Lock lk(s_->mu);
  return s_->err;
}

Error ClientConn::Close() {
  // Also after a failure: the tasks end and the datagram connection closes.
  s_->Shutdown();
  return nullptr;
}

transport::AddrPtr ClientConn::LocalAddr() const { return s_->local; }
transport::AddrPtr ClientConn::RemoteAddr() const { return s_->remote; }

// ---------------------------------------------------------------------------

ServerConn::~ServerConn() {
  if (s_) s_->Shutdown();
}

base::Result<std::unique_ptr<ServerConn>> ServerConn::New(const ServerConfig& cfg, base::ConstBytes first,
                                                          transport::AddrPtr local, transport::AddrPtr remote,
                                                          std::function<Error(base::ConstBytes)> send) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) return base::Fail(base::New("http3: not an Initial packet"));
  auto s = std::make_shared<Session>();
  s->local = std::move(local);
  s->remote = std::move(remote);
  s->send = std::move(send);
  if (Error e = s->NewServer(cfg, hd)) return base::Fail(e);
  s->inbox.emplace_back(reinterpret_cast<const char*>(first.data()), first.size());
  s->kick = true;
  Session* raw = s.get();
  if (!s->pump.Start([raw] { raw->Pump(); })) return base::Fail(base::New("http3: cannot start a task"));
  return std::unique_ptr<ServerConn>(new ServerConn(std::move(s)));
}

std::string ServerConn::InitialDCID(base::ConstBytes d) {
  ngtcp2_pkt_hd hd;
  if (d.empty() || ngtcp2_accept(&hd, d.data(), d.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return {};
  return std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
}

void ServerConn::Deliver(base::ConstBytes d) {
  Lock lk(s_->mu);
  if (s_->err || s_->inbox.size() >= kInboxLimit) return;
  s_->inbox.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
  s_->Kick();
}

base::Result<std::unique_ptr<Stream>> ServerConn::Accept() {
  Lock lk(s_->mu);
  s_->cv.Wait(lk, [&] { return !s_->accepted.empty() || s_->err; });
  if (s_->accepted.empty()) return base::Fail(s_->err);
  auto st = std::move(s_->accepted.front());
  s_->accepted.pop_front();
  return std::unique_ptr<Stream>(new Stream(s_, st));
}

bool ServerConn::Done() const {
  Lock lk(s_->mu);
  return s_->pumpExited;
}

Error ServerConn::Close() {
  s_->Shutdown();
  return nullptr;
}

// ---------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Session> s, std::shared_ptr<State> st) : s_(std::move(s)), st_(std::move(st)) {}

Stream::~Stream() { (void)Close(); }

int64_t Stream::ID() const {
  Lock lk(s_->mu);
  return st_->id;
}

size_t Stream::Buffered() const {
  Lock lk(s_->mu);
  return st_->recvBuffered;
}

const Headers& Stream::Request() const { return st_->request; }

Error Stream::Respond(int status, const Headers& header) {
  Lock lk(s_->mu);
  if (st_->closedLocal) return base::ErrClosed;
  if (st_->err) return st_->err;
  if (st_->respond || st_->responded) return base::New("http3: response already sent");
  st_->head.Status = status;
  st_->head.Header = header;
  st_->respond = true;
  st_->resume = true;
  s_->Mark(st_);
  return nullptr;
}

base::Result<ResponseHead> Stream::AwaitResponse(const base::Context& ctx) {
  auto ended = std::make_shared<bool>(false);
  std::shared_ptr<State> st = st_;
  std::weak_ptr<Session> weak = s_;
  auto stop = ctx.AfterFunc([weak, st, ended] {
    auto c = weak.lock();
    if (!c) return;
    Lock lk(c->mu);
    *ended = true;
    st->cv.NotifyAll();
  });
  Error err;
  std::optional<ResponseHead> head;
  {
    Lock lk(s_->mu);
    st->cv.Wait(lk, [&] { return st->headersDone || st->err || st->closedLocal || *ended; });
    if (st->headersDone) {
      head = st->head;
    } else {
      err = st->closedLocal ? base::ErrClosed : st->err;
    }
  }
  // Stop waits for a running callback, which takes the lock.
  stop.Stop();
  if (head) return std::move(*head);
  if (!err) {
    err = ctx.Err() ? ctx.Err() : base::ErrCanceled;
    (void)Close();
  }
  return base::Fail(err);
}

base::IoResult Stream::Read(base::Bytes buf) {
  State* st = st_.get();
  Lock lk(s_->mu);
  for (;;) {
    if (st->closedLocal) return {0, base::ErrClosed};
    if (st->recvBuffered > 0) break;
    if (st->readClosed || st->recvEOF) return {0, base::ErrEOF};
    if (st->err) return {0, st->err};
    if (buf.empty()) return {0, nullptr};
    if (DeadlinePassed(st->readDeadline)) return {0, base::ErrDeadlineExceeded};
    if (st->readDeadline != transport::kNoDeadline) {
      st->cv.WaitUntil(lk, st->readDeadline);
    } else {
      st->cv.Wait(lk);
    }
  }
  size_t n = 0;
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
  if (!st->closed) {
    st->credit += n;
    s_->Mark(st_);
  }
  return {n, nullptr};
}

base::IoResult Stream::Write(base::ConstBytes data) {
  State* st = st_.get();
  Lock lk(s_->mu);
  size_t done = 0;
  while (done < data.size()) {
    if (st->closedLocal) return {done, base::ErrClosed};
    if (st->sendEOF) return {done, base::New("http3: write after end of body")};
    if (st->err) return {done, st->err};
    if (st->closed) return {done, base::New("http3: stream closed")};
    if (DeadlinePassed(st->writeDeadline)) return {done, base::ErrDeadlineExceeded};
    if (st->unacked >= s_->opts.SendBuffer) {
      if (st->writeDeadline != transport::kNoDeadline) {
        st->cv.WaitUntil(lk, st->writeDeadline);
      } else {
        st->cv.Wait(lk);
      }
      continue;
    }
    size_t k = std::min({s_->opts.SendBuffer - st->unacked, data.size() - done, kChunk});
    st->send.emplace_back(reinterpret_cast<const char*>(data.data() + done), k);
    st->unacked += k;
    done += k;
    st->resume = true;
    s_->Mark(st_);
  }
  return {done, nullptr};
}

Error Stream::CloseWrite() {
  State* st = st_.get();
  Lock lk(s_->mu);
  if (st->closedLocal) return base::ErrClosed;
  if (st->sendEOF) return nullptr;
  st->sendEOF = true;
  if (st->closed) return st->err;
  st->resume = true;
  s_->Mark(st_);
  return nullptr;
}

Error Stream::CloseRead() {
  State* st = st_.get();
  Lock lk(s_->mu);
  if (st->closedLocal) return base::ErrClosed;
  st->readClosed = true;
  if (st->recvBuffered > 0 && !st->closed) {
    st->credit += st->recvBuffered;
    s_->Mark(st_);
  }
  st->recv.clear();
  st->recvOff = 0;
  st->recvBuffered = 0;
  st->cv.NotifyAll();
  return nullptr;
}

Error Stream::Abort(uint64_t code) {
  State* st = st_.get();
  Lock lk(s_->mu);
  if (st->closed) return nullptr;
  st->reset = true;
  st->resetCode = code;
  s_->Mark(st_);
  return nullptr;
}

Error Stream::Close() {
  State* st = st_.get();
  Lock lk(s_->mu);
  if (st->closedLocal) return base::ErrClosed;
  st->closedLocal = true;
  st->recv.clear();
  st->recvOff = 0;
  st->recvBuffered = 0;
  if (!st->closed && !s_->err && st->id >= 0) {
    if (st->recvEOF && !st->err) {
      // The peer is done: finish our side after what is queued.
      if (!st->sendEOF) {
        st->sendEOF = true;
        st->resume = true;
      }
    } else {
      st->reset = true;
      st->resetCode = NGHTTP3_H3_REQUEST_CANCELLED;
    }
    s_->Mark(st_);
  }
  st->cv.NotifyAll();
  return nullptr;
}

transport::AddrPtr Stream::LocalAddr() const { return s_->local; }
transport::AddrPtr Stream::RemoteAddr() const { return s_->remote; }

Error Stream::SetDeadline(base::TimePoint t) {
  Lock lk(s_->mu);
  st_->readDeadline = t;
  st_->writeDeadline = t;
  st_->cv.NotifyAll();
  return nullptr;
}

Error Stream::SetReadDeadline(base::TimePoint t) {
  Lock lk(s_->mu);
  st_->readDeadline = t;
  st_->cv.NotifyAll();
  return nullptr;
}

Error Stream::SetWriteDeadline(base::TimePoint t) {
  Lock lk(s_->mu);
  st_->writeDeadline = t;
  st_->cv.NotifyAll();
  return nullptr;
}

// ---------------------------------------------------------------------------

base::Result<ConnectResult> Connect(const base::Context& ctx, ClientConn& conn, std::string_view authority,
                                    const Headers& extra) {
  if (Error e = ctx.Err()) return base::Fail(e);
  Headers h = {{":method", "CONNECT"}, {":authority", std::string(authority)}};
  h.insert(h.end(), extra.begin(), extra.end());
  auto opened = conn.OpenStream(h, false);
  if (!opened) return base::Fail(opened.error());
  auto head = (*opened)->AwaitResponse(ctx);
  if (!head) return base::Fail(head.error());
  return ConnectResult{std::move(*opened), std::move(*head)};
}

base::Result<Response> RoundTrip(const base::Context& ctx, ClientConn& conn, const Request& req,
                                 size_t maxBodyBytes) {
  if (Error e = ctx.Err()) return base::Fail(e);
  Headers h = {{":method", req.Method}, {":scheme", req.Scheme}, {":authority", req.Authority}, {":path", req.Path}};
  h.insert(h.end(), req.Header.begin(), req.Header.end());
  if (!req.Body.empty() && GetHeader(req.Header, "content-length").empty()) {
    h.push_back({"content-length", std::to_string(req.Body.size())});
  }
  auto opened = conn.OpenStream(h, req.Body.empty());
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<Stream> s = std::move(*opened);
  transport::ContextInterrupt stop(ctx, s.get());
  auto ctxErr = [&](Error e) -> Error {
    if (Error c = ctx.Err(); c && base::Is(e, base::ErrDeadlineExceeded)) return c;
    return e;
  };
  if (!req.Body.empty()) {
    base::IoResult w = s->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(req.Body.data()), req.Body.size()));
    if (!w.err) w.err = s->CloseWrite();
    if (w.err) {
      stop.Stop();
      return base::Fail(ctxErr(w.err));
    }
  }
  auto head = s->AwaitResponse(ctx);
  if (!head) {
    stop.Stop();
    return base::Fail(head.error());
  }
  Response resp{head->Status, std::move(head->Header), {}};
  uint8_t buf[16 * 1024];
  for (;;) {
    base::IoResult r = s->Read(buf);
    resp.Body.append(reinterpret_cast<const char*>(buf), r.n);
    if (resp.Body.size() > maxBodyBytes) {
      stop.Stop();
      return base::Fail(base::New("http3: response body too large"));
    }
    if (base::Is(r.err, base::ErrEOF)) break;
    if (r.err) {
      stop.Stop();
      return base::Fail(ctxErr(r.err));
    }
  }
  stop.Stop();
  return resp;
}

}  // namespace h3
