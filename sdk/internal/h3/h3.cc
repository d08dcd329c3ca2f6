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
#include "sdk/internal/h3/session.h"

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
#include "sdk/transport/netaddr.h"

namespace h3 {

using base::Error;
using base::Lock;

namespace {
// Size of the buffer that each ngtcp2 write call fills, so every datagram the pump sends is at
// most this many bytes.
constexpr size_t kMaxDatagram = 1500;
// WritePackets stops after this many datagrams and sets kick, so the pump sends the batch with the
// mutex released and then runs another round without waiting.
constexpr size_t kSendBatch = 32;
// Write copies caller bytes into send-deque entries of at most this size. For example, a
// 40000-byte write with room in the send buffer becomes entries of 16384, 16384 and 7232 bytes.
constexpr size_t kChunk = 16 * 1024;
// GnuTLS priority string: allows only TLS 1.3, the listed AEAD ciphers and the listed key-exchange
// groups, and turns off TLS 1.3 compatibility mode.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 timestamps are nanoseconds on the steady clock. Every timestamp handed to ngtcp2 here
// comes from this function, so they all share one origin.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Converts an ngtcp2 expiry back into a base::TimePoint by using the same nanosecond count as time
// since the epoch, so the pump can pass it to pumpCv.WaitUntil.
base::TimePoint FromTs(ngtcp2_tstamp ts) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(ts)));
}


// A socket address for the path ngtcp2 keeps; connections over something
// other than an IP socket get a stand-in (it only has to stay the same).
void ToSockaddr(const transport::AddrPtr& a, sockaddr_storage* ss, socklen_t* len, uint16_t fallbackPort) {
  // The whole storage is zeroed first, so bytes past the written address are zero.
  std::memset(ss, 0, sizeof(*ss));
  if (a) {
    // IP addresses convert directly and fill in *len.
    if (auto* ip = dynamic_cast<const transport::IPPortAddr*>(a.get())) {
      *len = ip->ToSockaddr(ss);
      return;
    }
    // Other address types are tried through their "host:port" string. atoi yields 0 for a port
    // that is not numeric, and the cast keeps only the low 16 bits of a larger value.
    if (auto hp = transport::SplitHostPort(a->String())) {
      if (auto parsed = transport::ParseIP(hp->host)) {
        uint16_t port = static_cast<uint16_t>(std::atoi(hp->port.c_str()));
        *len = transport::IPPortAddr("udp", *parsed, port).ToSockaddr(ss);
        return;
      }
    }
  }
  // With no usable IP, the result is an IPv4 address carrying fallbackPort. Callers pass 1 for the
  // local end and 2 for the remote end, so the two ends still differ.
  auto* sin = reinterpret_cast<sockaddr_in*>(ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(fallbackPort);
  sin->sin_addr.s_addr = htonl(0x7f000001);
  *len = sizeof(sockaddr_in);
}

}  // namespace

// Fills p with n bytes from GnuTLS's random generator; used for connection IDs and the stateless
// reset token.
void Random(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Wraps the peer's reset code in a StreamError. Known HTTP/3 codes get their name appended: 0x10c
// gives "code 0x10c (H3_REQUEST_CANCELLED)", while an unlisted code such as 0x42 gives just "code
// 0x42".
Error streamError(uint64_t code) {
  const char* name = "";
  switch (code) {
    case 0x100: name = " (H3_NO_ERROR)"; break;
    case 0x101: name = " (H3_GENERAL_PROTOCOL_ERROR)"; break;
    case 0x102: name = " (H3_INTERNAL_ERROR)"; break;
    case 0x10b: name = " (H3_REQUEST_REJECTED)"; break;
    case 0x10c: name = " (H3_REQUEST_CANCELLED)"; break;
    case 0x10f: name = " (H3_CONNECT_ERROR)"; break;
    default: break;
  }
  return Error(std::make_shared<StreamError>(
      code, base::Format("http3: stream reset by peer: code %#x%s", static_cast<unsigned long long>(code), name)));
}

// GnuTLS verify callback installed by SetupTLS on client credentials. The session pointer is the
// ngtcp2_crypto_conn_ref whose user_data is the Session. Each DER certificate is parsed in the
// peer's order. On any failure the reason goes to verifyErr and -1 aborts the handshake, so
// Process can report the verifier's reason instead of a bare crypto error.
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
  // An empty chain is refused here, before the verifier is consulted.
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

// Builds the GnuTLS session for either side: a server loads its PEM key pair, a client installs
// VerifyCert. ngtcp2's crypto configure runs right after gnutls_init and before the priority,
// credentials and ALPN are set. Any failing step returns an error, leaving whatever was allocated
// for the caller's cleanup.
Error Session::SetupTLS(const std::string& serverName, const std::string& certFile, const std::string& keyFile) {
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return base::New("http3: cannot allocate credentials");
  if (server) {
    int rv = gnutls_certificate_set_x509_key_file(cred, certFile.c_str(), keyFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv != 0) return base::Errorf("http3: certificate: %s", gnutls_strerror(rv));
    // GNUTLS_NO_END_OF_EARLY_DATA matches QUIC, where TLS sends no EndOfEarlyData message. Only
    // the server enables early data.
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
  // The single ALPN value "h3", two bytes long.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  // MANDATORY makes the handshake fail when the peer does not agree on "h3"; a server also prefers
  // its own list.
  unsigned alpnFlags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if (gnutls_alpn_set_protocols(tls, &alpn, 1, alpnFlags) != 0) return base::New("http3: ALPN setup failed");
  // SNI is sent only for a non-empty name that does not parse as an IP literal.
  if (!server && !serverName.empty() && !transport::ParseIP(serverName)) {
    gnutls_server_name_set(tls, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
  }
  // ref links the TLS session to this Session. VerifyCert reads user_data from it, and ngtcp2's
  // crypto callbacks use get_conn to reach the QUIC connection.
  ref.get_conn = GetConn;
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  return nullptr;
}

// Creates the nghttp3 connection, with callbacks that receive this Session as user data, then
// opens the three unidirectional QUIC streams HTTP/3 needs and binds them as control, QPACK
// encoder and QPACK decoder. It needs qc to exist already. Any failure returns an error and leaves
// hc as it was set.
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
  // Header blocks larger than Options::MaxHeaderBytes are refused by nghttp3.
  settings.max_field_section_size = opts.MaxHeaderBytes;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  int rv = server ? nghttp3_conn_server_new(&hc, &cb, &settings, nullptr, this)
                  : nghttp3_conn_client_new(&hc, &cb, &settings, nullptr, this);
  if (rv != 0) return base::Errorf("http3: %s", nghttp3_strerror(rv));
  if (server) {
    // A server caps client-opened request streams at the same MaxStreams it advertises in its
    // transport parameters.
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
// Uses ngtcp2's GnuTLS crypto helpers for packet protection. A server handles the client's
// Initial; a client produces its Initial and handles Retry. The remaining hooks route connection
// events into Session's static callbacks.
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

// Both directions of a bidirectional stream and every unidirectional stream get StreamWindow; the
// connection as a whole gets ConnWindow.
void FillParams(ngtcp2_transport_params& params, const Options& o, bool server) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = o.StreamWindow;
  params.initial_max_stream_data_bidi_remote = o.StreamWindow;
  params.initial_max_stream_data_uni = o.StreamWindow;
  params.initial_max_data = o.ConnWindow;
  // A client lets the peer open no bidirectional streams; a server admits up to MaxStreams
  // requests.
  params.initial_max_streams_bidi = server ? o.MaxStreams : 0;
  // Three incoming unidirectional streams: the peer's control, QPACK encoder and QPACK decoder
  // streams.
  params.initial_max_streams_uni = 3;
  // ngtcp2 durations are nanoseconds, so 30 s becomes 30000000000.
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(o.IdleTimeout).count());
}
}  // namespace

// Prepares the client side. local and remote must already be set, as Dial does. When no Verifier
// is given, a StandardCertVerifier is built for ServerName and Roots. The destination connection
// ID is random with the minimum Initial length, and the source ID is 8 random bytes.
Error Session::NewClient(const ClientConfig& cfg) {
  server = false;
  opts = cfg.Opts;
  verifier = cfg.Verifier ? cfg.Verifier : std::make_shared<tls::StandardCertVerifier>(cfg.ServerName, cfg.Roots);
  if (Error e = SetupTLS(cfg.ServerName, "", "")) return e;
  socklen_t ll = 0, rl = 0;
  // Fallback ports 1 and 2 keep the two path ends distinct when neither is an IP address.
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
  // The QUIC handshake runs through the GnuTLS session built by SetupTLS.
  ngtcp2_conn_set_tls_native_handle(qc, tls);
  // A zero or negative KeepAlive leaves ngtcp2 without a keep-alive timer.
  if (opts.KeepAlive > base::Duration::zero()) {
    ngtcp2_conn_set_keep_alive_timeout(
        qc, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(opts.KeepAlive).count()));
  }
  return nullptr;
}

// Prepares the server side from the header of the client's first packet: the client's source ID
// becomes our destination ID, and hd.version is the version used.
Error Session::NewServer(const std::string& certFile, const std::string& keyFile, const Options& o,
                         const ngtcp2_pkt_hd& hd) {
  server = true;
  opts = o;
  if (Error e = SetupTLS("", certFile, keyFile)) return e;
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
  // The server reports the destination ID the client first chose, as original_dcid.
  params.original_dcid = hd.dcid;
  // A fresh random stateless reset token is sent with the transport parameters.
  params.stateless_reset_token_present = 1;
  Random(params.stateless_reset_token, sizeof(params.stateless_reset_token));
  ngtcp2_callbacks cb{};
  FillCallbacks(cb, true);
  int rv = ngtcp2_conn_server_new(&qc, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return base::Errorf("http3: %s", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(qc, tls);
  return nullptr;
}

// Opens a QUIC bidirectional stream with st as its user data and submits the request headers. With
// endStream no data reader is given, so the headers end the request. A stream-ID-blocked or other
// open error goes back to OpenPending. A submit failure after the stream opened removes it from
// streams, fails st and shuts the QUIC stream down. It returns 0 then, so OpenPending drops the
// request instead of retrying it.
int Session::SubmitRequest(const std::shared_ptr<H3StreamState>& st) {
  int64_t id;
  int rv = ngtcp2_conn_open_bidi_stream(qc, &id, st.get());
  if (rv != 0) return rv;
  std::vector<nghttp3_nv> nva = httpstream::NameValues<nghttp3_nv>(st->request);
  nghttp3_data_reader dr{ReadData};
  st->id = id;
  // The stream is registered before the submit, so later library callbacks can find its state by
  // id.
  streams[id] = st;
  rv = nghttp3_conn_submit_request(hc, id, nva.data(), nva.size(), st->endStream ? nullptr : &dr, st.get());
  if (rv != 0) {
    streams.erase(id);
    st->Fail(base::Errorf("http3: request not sent: %s", nghttp3_strerror(rv)));
    ngtcp2_conn_shutdown_stream(qc, id, NGHTTP3_H3_INTERNAL_ERROR);
    return 0;
  }
  // Wakes anything waiting on the stream's state, which now has its id.
  st->cv.NotifyAll();
  return 0;
}

// Opens queued requests in order while HTTP/3 is set up. A request the caller already closed is
// marked closed and dropped without touching the network. A stream-ID-blocked result leaves that
// request, and all after it, queued for a later round. Any other open error fails that request
// only.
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
      st->Fail(base::Errorf("http3: cannot open a stream: %s", ngtcp2_strerror(rv)));
    }
  }
}

// Applies what stream calls asked for, for one opened stream. A pending reset shuts the stream
// down with resetCode and skips everything else this round. Otherwise the response is submitted at
// most once, owed receive credit is returned, and a blocked stream is resumed.
void Session::ServiceStream(const std::shared_ptr<H3StreamState>& st) {
  if (st->closed || st->id < 0) return;
  if (st->reset) {
    st->reset = false;
    ngtcp2_conn_shutdown_stream(qc, st->id, st->resetCode);
    return;
  }
  if (st->respond && !st->responded) {
    st->respond = false;
    st->responded = true;
    // ":status" is placed first, ahead of the caller's header fields.
    Headers fields{{":status", std::to_string(st->response.Status)}};
    fields.insert(fields.end(), st->response.Header.begin(), st->response.Header.end());
    std::vector<nghttp3_nv> nva = httpstream::NameValues<nghttp3_nv>(fields);
    nghttp3_data_reader dr{ReadData};
    // A response always gets a data reader, so its body comes from the stream's send deque.
    int rv = nghttp3_conn_submit_response(hc, st->id, nva.data(), nva.size(), &dr);
    if (rv != 0 && !st->err) st->err = base::Errorf("http3: response not sent: %s", nghttp3_strerror(rv));
  }
  // owed counts bytes the stream's reader took since the last round. If a reader took 10000 bytes,
  // the stream window grows by 10000 here. A reader that stops leaves its stream's window where it
  // is.
  if (st->owed > 0) {
    ngtcp2_conn_extend_max_stream_offset(qc, st->id, st->owed);
    st->owed = 0;
  }
  // On a server, resume stays set until the response has been submitted, so an early Write does
  // not resume a stream that has no response yet.
  if (st->resume && (st->responded || !server)) {
    st->resume = false;
    // Only a stream marked blocked is resumed in nghttp3.
    if (st->blocked) {
      st->blocked = false;
      nghttp3_conn_resume_stream(hc, st->id);
    }
  }
}

// Builds outgoing datagrams into out. Each pass asks nghttp3 for the next stream data and hands it
// to ngtcp2, which may also add ACKs and control frames. WRITE_MORE lets ngtcp2 return
// NGTCP2_ERR_WRITE_MORE to fill the same packet with more stream data. The loop ends when ngtcp2
// writes nothing, on a fatal error (after CloseWith), or at kSendBatch datagrams.
void Session::WritePackets(std::vector<std::string>& out) {
  ngtcp2_tstamp ts = Now();
  std::string buf(kMaxDatagram, '\0');
  for (;;) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize cnt = 0;
    // With no connection credit left, no stream data is offered; sid stays -1 and cnt 0, so ngtcp2
    // writes only frames that are not stream data.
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
        // nghttp3 stops offering this stream until it is resumed, and the loop moves on to other
        // streams.
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(hc, sid);
          continue;
        // The stream's write side is closed in QUIC; nghttp3 is told so it stops offering data
        // there.
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(hc, sid);
          continue;
        // ngtcp2 accepted ndatalen bytes into a packet that still has room. nghttp3 learns of
        // them, and the loop adds more to the same packet.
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
    // ndatalen stays -1 when no stream bytes were taken; accepted bytes must be reported, or
    // nghttp3 would offer them again.
    if (ndatalen >= 0 && nghttp3_conn_add_write_offset(hc, sid, static_cast<size_t>(ndatalen)) != 0) {
      CloseWith(out, NGTCP2_ERR_CALLBACK_FAILURE, base::New("http3: internal error"));
      return;
    }
    // Zero means ngtcp2 has nothing more to send now.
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
  // Runs only once: after the session has failed, later calls do nothing. No CONNECTION_CLOSE is
  // written while the connection is already closing or draining, but the session still fails with
  // e.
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

// One pump round, called with the mutex held. Order: a requested close; queued datagrams; timers;
// queued requests (client only); marked streams; then outgoing packets. Any read error ends the
// round and leaves the rest of the inbox unread.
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
    // The peer ended the connection; no CONNECTION_CLOSE of our own is sent.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error cce;
      ngtcp2_conn_get_connection_close_error(qc, &cce);
      const ngtcp2_connection_close_error* ce = &cce;
      // An application close with H3_NO_ERROR is reported plainly; any other close carries the
      // peer's code.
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
    // verifyErr was set by VerifyCert during ngtcp2_conn_read_pkt, so the verifier's reason takes
    // precedence over ngtcp2's error text.
    Error e = verifyErr ? base::Errorf("http3: certificate refused: %w", verifyErr)
                        : base::Errorf("http3: %s", ngtcp2_strerror(rv));
    if (!verifyErr && rv == NGTCP2_ERR_CRYPTO) {
      e = base::Errorf("http3: TLS handshake failed: %s", ngtcp2_strerror(rv));
    }
    // rv goes to CloseWith as a library error, and the CONNECTION_CLOSE carries the transport
    // error ngtcp2 derives from it.
    CloseWith(out, rv, e);
    return;
  }
  ngtcp2_tstamp now = Now();
  // Timers such as retransmission, idle and keep-alive are handled only once due; an idle time-out
  // ends the session without sending a close.
  if (ngtcp2_conn_get_expiry(qc) <= now) {
    int rv = ngtcp2_conn_handle_expiry(qc, now);
    if (rv != 0) {
      Fail(rv == NGTCP2_ERR_IDLE_CLOSE ? base::New("http3: idle time-out")
                                       : base::Errorf("http3: %s", ngtcp2_strerror(rv)));
      return;
    }
  }
  if (!server) OpenPending();
  // The marked set is taken whole, so streams marked again later this round wait in a fresh set
  // for the next round.
  auto work = std::move(dirty);
  dirty.clear();
  for (auto& st : work) ServiceStream(st);
  WritePackets(out);
}

// Body of the pump task. It sleeps on pumpCv until it is kicked, a datagram arrives, ngtcp2's
// timer expires or the session fails. It then runs Process under the mutex and sends the datagrams
// with the mutex released. It exits only after err is set, setting pumpExited and notifying cv.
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
        // UINT64_MAX means no timer is pending, so only a signal can wake the pump.
        if (exp == UINT64_MAX) {
          pumpCv.Wait(lk);
        } else if (exp <= Now() || !pumpCv.WaitUntil(lk, FromTs(exp))) {
          break;
        }
      }
      // kick is cleared before Process, so a kick set during Process, such as at the batch limit,
      // starts another round at once.
      kick = false;
      if (!err) Process(out);
    }
    size_t sent = 0;
    for (const auto& d : out) {
      // A send error fails the session and drops the rest of this batch.
      if (Error e = send(base::ConstBytes(reinterpret_cast<const uint8_t*>(d.data()), d.size()))) {
        Lock lk(mu);
        Fail(base::Errorf("http3: write: %w", e));
        break;
      }
      sent += d.size();
    }
    budget.Spend(sent);
    Lock lk(mu);
    // Exit is checked after the datagrams are sent, so a final CONNECTION_CLOSE from CloseWith
    // still goes out.
    if (err) {
      pumpExited = true;
      cv.NotifyAll();
      return;
    }
  }
}

// Body of the reader task. It reads one datagram at a time into a 64 KiB buffer without the mutex,
// then appends it to the inbox and kicks the pump. When the inbox already holds kInboxLimit
// datagrams, the new one is dropped, as on network loss. A read error fails the session.
void Session::ReadLoop() {
  std::vector<uint8_t> buf(64 * 1024);
  base::Budget budget;
  for (;;) {
    base::IoResult r = conn->Read(buf);
    {
      Lock lk(mu);
      // Once the session has failed the task ends, discarding what it just read.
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

// Builds the Session and starts its two tasks, then waits until the handshake is done and HTTP/3
// is set up, the session fails, or ctx ends. On failure the session is shut down and the error
// returned.
base::Result<std::shared_ptr<ClientConn>> Dial(const base::Context& ctx, transport::ConnPtr conn,
                                               const ClientConfig& cfg) {
  // A null conn is refused before ctx is checked.
  if (!conn) return base::Fail(base::New("http3: conn must not be nil"));
  if (Error e = ctx.Err()) return base::Fail(e);
  auto s = std::make_shared<Session>();
  s->local = conn->LocalAddr();
  s->remote = conn->RemoteAddr();
  s->conn = std::move(conn);
  Session* raw = s.get();
  // Each datagram goes out as one Write on the connected datagram connection.
  s->send = [raw](base::ConstBytes d) -> Error { return raw->conn->Write(d).err; };
  if (Error e = s->NewClient(cfg)) return base::Fail(e);
  // kick makes the pump's first round run without waiting, which writes the client's Initial
  // packet.
  s->kick = true;
  // If either task cannot start, the session is failed so any started task sees err.
  if (!s->pump.Start([raw] { raw->Pump(); }) || !s->reader.Start([raw] { raw->ReadLoop(); })) {
    Lock lk(s->mu);
    s->Fail(base::New("http3: cannot start a task"));
    return base::Fail(s->err);
  }
  auto ended = std::make_shared<bool>(false);
  std::weak_ptr<Session> weak = s;
  // The context callback holds only a weak reference and a shared flag, so it neither keeps the
  // session alive nor touches freed state.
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
  // Unregisters the context callback once waiting is over.
  stop.Stop();
  if (failed) {
    s->Shutdown();
    return base::Fail(failed);
  }
  return std::shared_ptr<ClientConn>(new ClientConn(std::move(s)));
}

base::Result<std::shared_ptr<ClientConn>> DialAddr(const base::Context& ctx, transport::PacketDialer& dialer,
                                                   std::string_view addr, const ClientConfig& cfg) {
  // Dialing errors are returned as they are; otherwise Dial takes over the new connection.
  auto c = dialer.DialPacket(ctx, addr);
  if (!c) return base::Fail(c.error());
  return Dial(ctx, std::move(*c), cfg);
}

// Builds the stream state outside the lock and queues it for the pump, which opens it on its next
// round. It fails at once if the connection has failed or a GOAWAY arrived. With endStream,
// sendEOF is set too, so a later Write is refused.
base::Result<std::unique_ptr<Stream>> ClientConn::OpenStream(const Headers& request, bool endStream) {
  auto st = s_->NewState();
  st->request = request;
  st->endStream = endStream;
  st->sendEOF = endStream;
  Lock lk(s_->mu);
  if (s_->err) return base::Fail(s_->err);
  if (s_->goaway) return base::Fail(base::New("http3: server sent GOAWAY"));
  s_->toOpen.push_back(st);
  s_->Kick();
  return std::unique_ptr<Stream>(new H3Stream(s_, st));
}

bool ClientConn::CanTakeNewRequest() const {
  Lock lk(s_->mu);
  // False after a failure, a GOAWAY or a requested close.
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

int64_t H3Stream::ID() const {
  // Stays -1 until the pump opens the stream.
  Lock lk(s_->mu);
  return st_->id;
}

// Records the single allowed response and marks the stream. resume lets queued body bytes flow
// once the pump has submitted the headers. A second call, or a call after local close or a stream
// error, is refused.
Error H3Stream::Respond(int status, const Headers& header) {
  Lock lk(s_->mu);
  if (st_->closedLocal) return base::ErrClosed;
  if (st_->err) return st_->err;
  if (st_->respond || st_->responded) return base::New("http3: response already sent");
  st_->response.Status = status;
  st_->response.Header = header;
  st_->respond = true;
  st_->resume = true;
  s_->Mark(st_);
  return nullptr;
}

// Copies data into the send deque in chunks and marks the stream after each one. It blocks while
// unacknowledged bytes reach SendBuffer. With a 262144-byte SendBuffer, 256000 bytes unacked and a
// 20000-byte write, the first chunk is 6144 bytes, then Write waits for acknowledgements. Every
// check is repeated after a wait, since the lock is released; an error returns the count queued so
// far.
base::IoResult H3Stream::Write(base::ConstBytes data) {
  H3StreamState* st = st_.get();
  Lock lk(s_->mu);
  size_t done = 0;
  while (done < data.size()) {
    if (st->closedLocal) return {done, base::ErrClosed};
    if (st->sendEOF) return {done, base::New("http3: write after end of body")};
    if (st->err) return {done, st->err};
    if (st->closed) return {done, base::New("http3: stream closed")};
    if (httpstream::DeadlinePassed(st->writeDeadline)) return {done, base::ErrDeadlineExceeded};
    if (st->unacked >= s_->opts.SendBuffer) {
      st->Wait(lk, st->writeDeadline);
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

// Marks the end of the request body; a second call returns nil. Once the stream is closed only its
// error is returned. Otherwise the pump is woken so the end can follow the bytes already queued.
Error H3Stream::CloseWrite() {
  H3StreamState* st = st_.get();
  Lock lk(s_->mu);
  if (st->closedLocal) return base::ErrClosed;
  if (st->sendEOF) return nullptr;
  st->sendEOF = true;
  if (st->closed) return st->err;
  st->resume = true;
  s_->Mark(st_);
  return nullptr;
}

// The pump shuts the stream down with code on its next round. A closed stream is left alone.
Error H3Stream::Abort(uint64_t code) {
  Lock lk(s_->mu);
  if (st_->closed) return nullptr;
  st_->reset = true;
  st_->resetCode = code;
  s_->Mark(st_);
  return nullptr;
}

// Does nothing after a session failure or for a stream never opened. Otherwise it either ends our
// side after the queued bytes or resets with H3_REQUEST_CANCELLED.
void H3Stream::Release(bool graceful) {
  if (s_->err || st_->id < 0) return;
  if (graceful) {
    // The peer is done: finish our side after what is queued.
    if (!st_->sendEOF) {
      st_->sendEOF = true;
      st_->resume = true;
    }
  } else {
    st_->reset = true;
    st_->resetCode = NGHTTP3_H3_REQUEST_CANCELLED;
  }
  s_->Mark(st_);
}

// ---------------------------------------------------------------------------

base::Result<ConnectResult> Connect(const base::Context& ctx, ClientConn& conn, std::string_view authority,
                                    const Headers& extra) {
  // The CONNECT request carries only :method and :authority before the extra fields. The body
  // stays open for the tunnel, and the call waits for the response head.
  if (Error e = ctx.Err()) return base::Fail(e);
  Headers h = {{":method", "CONNECT"}, {":authority", std::string(authority)}};
  h.insert(h.end(), extra.begin(), extra.end());
  auto opened = conn.OpenStream(h, false);
  if (!opened) return base::Fail(opened.error());
  auto head = (*opened)->AwaitResponse(ctx);
  if (!head) return base::Fail(head.error());
  return ConnectResult{std::move(*opened), std::move(*head)};
}

// Delegates to the shared HTTP stream round trip, with OpenStream as the way to start each request
// and "http3" as its label.
base::Result<Response> RoundTrip(const base::Context& ctx, ClientConn& conn, const Request& req,
                                 size_t maxBodyBytes) {
  return httpstream::RoundTrip(
      ctx, [&conn](const Headers& h, bool endStream) { return conn.OpenStream(h, endStream); }, req, maxBodyBytes,
      "http3");
}

}  // namespace h3
