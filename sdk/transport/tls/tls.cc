#include "sdk/transport/tls/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <unordered_map>

#include "sdk/base/format.h"
#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/transport/handshake.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/wrapper.h"

namespace tls {

// Session cache: sessions by server name and address, newest first, at
// most `capacity` of them.

struct ClientSessionCache::Impl {
  struct Entry {
    SSL_SESSION* session;
    std::list<std::string>::iterator pos;
  };
  base::ShortMutex mu;
  size_t capacity;
  std::list<std::string> order;  // newest first
  std::unordered_map<std::string, Entry> byKey;

  ~Impl() {
    for (auto& [k, e] : byKey) SSL_SESSION_free(e.session);
  }

  // A new reference to the session for `key`, or null. Single-use sessions
  // (TLS 1.3 tickets) are removed.
  SSL_SESSION* Take(const std::string& key) {
    std::lock_guard<base::ShortMutex> lk(mu);
    auto it = byKey.find(key);
    if (it == byKey.end()) return nullptr;
    SSL_SESSION* s = it->second.session;
    if (SSL_SESSION_is_resumable(s) != 1) {
      erase(it, true);
      return nullptr;
    }
    // A TLS 1.3 ticket is meant for one connection only; older sessions may
    // be resumed again.
    if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
      erase(it, false);
      return s;
    }
    SSL_SESSION_up_ref(s);
    order.splice(order.begin(), order, it->second.pos);
    return s;
  }

  // Keeps `s` (takes over the caller's reference) as the newest for `key`.
  void Put(const std::string& key, SSL_SESSION* s) {
    std::lock_guard<base::ShortMutex> lk(mu);
    auto it = byKey.find(key);
    if (it != byKey.end()) erase(it, true);
    order.push_front(key);
    byKey.emplace(key, Entry{s, order.begin()});
    while (byKey.size() > capacity) erase(byKey.find(order.back()), true);
  }

  void erase(std::unordered_map<std::string, Entry>::iterator it, bool free) {
    if (free) SSL_SESSION_free(it->second.session);
    order.erase(it->second.pos);
    byKey.erase(it);
  }
};

ClientSessionCache::ClientSessionCache(size_t capacity) : impl_(std::make_unique<Impl>()) {
  impl_->capacity = std::max<size_t>(capacity, 1);
}

ClientSessionCache::~ClientSessionCache() = default;

struct SessionCacheAccess {
  static ClientSessionCache::Impl& of(ClientSessionCache& c) { return *c.impl_; }
};

namespace {

// The largest plaintext of one TLS record: writes are cut into pieces of
// this size so that a large write never sits whole in the output buffer.
constexpr size_t kMaxPlaintext = 16384;
// Room for a whole record with its header and expansion.
constexpr size_t kRecordBuffer = 16384 + 2048;
// How long Close may wait to hand close_notify to the inner connection.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

const base::Error errShutdown = base::New("tls: protocol is shutdown");
const base::Error errNoCloseNotify = base::New("tls: close_notify not sent: the connection has failed");

// The reason of the oldest OpenSSL error queued on this thread; clears the queue.
std::string takeOpenSSLError() {
  unsigned long e = ERR_get_error();
  std::string reason;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    reason = r ? r : base::Format("error %#x", static_cast<uint64_t>(e));
  }
  ERR_clear_error();
  return reason;
}

base::Error sslError(const std::string& reason) {
  return base::New("tls: " + (reason.empty() ? std::string("internal error") : reason));
}

// Host without the brackets of an IPv6 literal.
std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool isIPLiteral(std::string_view host) { return transport::ParseIP(unbracket(host)).has_value(); }

// The name to send as SNI: none for IP literals, which RFC 6066 does not
// allow there, and without a trailing dot.
std::string sniName(std::string_view name) {
  if (name.empty() || isIPLiteral(name)) return "";
  if (name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::string normalizeHost(std::string_view host) {
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The system's trust store, loaded on first use and shared read-only.
X509_STORE* systemRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    ERR_clear_error();
    return s;
  }();
  return store;
}

int verifyCallback(X509_STORE_CTX* sctx, void* arg);
int newSessionCallback(SSL* ssl, SSL_SESSION* session);

// One client context for the process: everything that differs between
// connections is set on the connection, and the callbacks find their
// connection through ex-data.
struct Globals {
  SSL_CTX* ctx = nullptr;
  int connIndex = -1;
  std::string err;
};

const Globals& globals() {
  static const Globals g = [] {
    Globals g;
    g.connIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || g.connIndex < 0) {
      g.err = takeOpenSSLError();
      if (ctx) SSL_CTX_free(ctx);
      return g;
    }
    // Our verifier replaces OpenSSL's chain check entirely.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, nullptr);
    // Sessions live only in the caller's ClientSessionCache, if any.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, newSessionCallback);
    // Renegotiation would let a write need a read; the pump below relies on
    // writes never waiting for the peer.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    g.ctx = ctx;
    return g;
  }();
  return g;
}

// A TLS client connection over an inner StreamConn, driven through memory
// BIOs: OpenSSL only ever sees bytes we hand it, and all transport I/O
// happens outside the lock around the SSL object, so a reader blocked on the
// inner connection never holds up a writer.
//
// Locks, in the order they may be taken: rdMu_ (one reader at a time; the
// read buffer), wrMu_ (the order of bytes going to the inner connection; the
// write buffer), sslMu_ (the SSL object and both BIOs; never held during
// transport I/O).
class streamConn final : public transport::StreamConnWrapper, public Conn {
 public:
  explicit streamConn(transport::StreamConnPtr inner) : StreamConnWrapper(std::move(inner)) {
    rdbuf_.resize(kRecordBuffer);
    wrbuf_.resize(kRecordBuffer);
  }

  ~streamConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees both BIOs
  }

  base::Error init(const ClientConfig& config, std::shared_ptr<const CertVerifier> verifier);
  base::Error handshake(const base::Context& ctx);
  void closeInner() { (void)inner_->Close(); }

  // Addresses, deadlines and CloseRead are the inner connection's.
  base::IoResult Read(base::Bytes buf) override;
  base::IoResult Write(base::ConstBytes data) override;
  base::Error Close() override;
  base::Error CloseWrite() override;
  const tls::ConnectionState& ConnectionState() const override { return state_; }

  // Called by OpenSSL during the handshake, on the handshaking thread.
  int verifyPeer(X509_STORE_CTX* sctx);
  int keepSession(SSL_SESSION* session);

 private:
  struct Step {
    int ret = 0;
    int err = SSL_ERROR_NONE;
    std::string reason;
  };
  // Runs one SSL call under sslMu_ and classifies its result. `lowest` is
  // the smallest return value that still means success (SSL_shutdown
  // returns 0 once close_notify is queued; the other calls return 1).
  template <class Fn>
  Step run(Fn&& fn, int lowest = 1);
  // Reads once from the inner connection into the input BIO. The inner
  // connection's end becomes the BIO's end; a second end is an error.
  base::Error fill();
  // Queues close_notify and hands it to the inner connection. wrMu_ held.
  base::Error sendCloseNotifyLocked();
  // Hands everything in the output BIO to the inner connection. wrMu_ held.
  base::Error drainLocked();
  // Sends queued output. With `wait` false it leaves the work to a thread
  // already sending, which looks again after it lets go.
  base::Error flushOutput(bool wait);
  // The verifier's decision on `chain` (leaf first).
  base::Error verifyChain(STACK_OF(X509) * chain, X509* leaf);
  void captureState();

  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  base::Mutex rdMu_, wrMu_;  // held across I/O: a waiting fiber parks
  // Held over OpenSSL calls on the memory BIOs: record crypto, and during
  // the handshake the verifier and the session cache, which are caller
  // code. A waiting fiber parks rather than holding up its loop.
  base::Mutex sslMu_;
  std::vector<uint8_t> rdbuf_;  // rdMu_
  std::vector<uint8_t> wrbuf_;  // wrMu_
  bool innerEOF_ = false;       // rdMu_
  base::Error readErr_;         // rdMu_: the stream's end or a fatal error
  base::Error writeErr_;        // wrMu_: the output is broken
  bool writeShut_ = false;      // wrMu_: no more application data goes out
  base::Error closeNotifyErr_;  // wrMu_: how sending close_notify went
  bool fatal_ = false;          // sslMu_: OpenSSL reported a fatal error
  std::atomic<bool> closed_{false};

  std::string sni_;
  std::shared_ptr<const CertVerifier> verifier_;
  std::shared_ptr<ClientSessionCache> cache_;
  std::string cacheKey_;
  base::Error verifyErr_;  // set by the verification callback
  tls::ConnectionState state_;
};

template <class Fn>
streamConn::Step streamConn::run(Fn&& fn, int lowest) {
  Step s;
  std::lock_guard<base::Mutex> lk(sslMu_);
  // OpenSSL's error queue belongs to the thread, which other fibers share
  // once this one parks: it is read here, before anything can park (the
  // memory BIOs never wait).
  ERR_clear_error();
  s.ret = fn();
  if (s.ret < lowest) {
    s.err = SSL_get_error(ssl_, s.ret);
    if (s.err == SSL_ERROR_SSL || s.err == SSL_ERROR_SYSCALL) {
      fatal_ = true;
      s.reason = takeOpenSSLError();
    }
  }
  return s;
}

// The first use reads OpenSSL's configuration and the CA bundle from disk
// (about 0.1 s): a fiber has that done on a helper thread, before any
// OpenSSL call of its own, so that no loop thread waits for files. Fibers
// that come meanwhile start helpers of their own, which wait for the first.
void loadOffLoop() {
  static std::atomic<bool> loaded{false};
  if (loaded.load(std::memory_order_acquire)) return;
  auto load = [] {
    (void)globals();
    (void)systemRoots();
  };
  base::Event done;
  if (base::InFiber() && base::GoBlocking([&] {
        load();
        done.Notify();
      })) {
    done.Wait();
  } else {
    load();
  }
  loaded.store(true, std::memory_order_release);
}

base::Error streamConn::init(const ClientConfig& config, std::shared_ptr<const CertVerifier> verifier) {
  loadOffLoop();
  const Globals& g = globals();
  if (g.ctx == nullptr) return sslError("cannot create client context: " + g.err);
  ssl_ = SSL_new(g.ctx);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || rbio_ == nullptr || wbio_ == nullptr) {
    if (rbio_) BIO_free(rbio_);
    if (wbio_) BIO_free(wbio_);
    rbio_ = wbio_ = nullptr;
    return sslError(takeOpenSSLError());
  }
  // An empty input BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_connect_state(ssl_);
  SSL_set_ex_data(ssl_, g.connIndex, this);
  verifier_ = std::move(verifier);

  sni_ = sniName(config.ServerName);
  if (!sni_.empty() && SSL_set_tlsext_host_name(ssl_, sni_.c_str()) != 1) {
    ERR_clear_error();
    return base::Errorf("tls: invalid server name %q", sni_);
  }
  if (!config.NextProtos.empty()) {
    std::vector<unsigned char> wire;
    for (const std::string& p : config.NextProtos) {
      if (p.empty() || p.size() > 255) return base::New("tls: invalid NextProtos value");
      wire.push_back(static_cast<unsigned char>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    if (SSL_set_alpn_protos(ssl_, wire.data(), static_cast<unsigned int>(wire.size())) != 0) {
      return sslError(takeOpenSSLError());
    }
  }
  if (config.SessionCache) {
    cache_ = config.SessionCache;
    // The same name at another address (or port) is another server.
    transport::AddrPtr remote = inner_->RemoteAddr();
    cacheKey_ = config.ServerName + " " + (remote ? remote->String() : std::string());
    if (SSL_SESSION* s = SessionCacheAccess::of(*cache_).Take(cacheKey_)) {
      SSL_set_session(ssl_, s);
      SSL_SESSION_free(s);
      ERR_clear_error();
    }
  }
  return base::Error();
}

base::Error streamConn::fill() {
  if (innerEOF_) return base::ErrUnexpectedEOF;
  base::IoResult r = inner_->Read(rdbuf_);
  if (r.n > 0) {
    std::lock_guard<base::Mutex> lk(sslMu_);
    BIO_write(rbio_, rdbuf_.data(), static_cast<int>(r.n));
    return base::Error();
  }
  if (r.err && !base::Is(r.err, base::ErrEOF)) return r.err;
  innerEOF_ = true;
  std::lock_guard<base::Mutex> lk(sslMu_);
  BIO_set_mem_eof_return(rbio_, 0);
  return base::Error();
}

base::Error streamConn::drainLocked() {
  for (;;) {
    int n;
    {
      std::lock_guard<base::Mutex> lk(sslMu_);
      n = BIO_read(wbio_, wrbuf_.data(), static_cast<int>(wrbuf_.size()));
    }
    if (n <= 0) return base::Error();
    base::IoResult r = inner_->Write(base::ConstBytes(wrbuf_.data(), static_cast<size_t>(n)));
    if (r.err) return r.err;
  }
}

base::Error streamConn::flushOutput(bool wait) {
  for (;;) {
    std::unique_lock<base::Mutex> wl(wrMu_, std::defer_lock);
    if (wait) {
      wl.lock();
    } else if (!wl.try_lock()) {
      return base::Error();
    }
    if (!writeErr_) writeErr_ = drainLocked();
    base::Error err = writeErr_;
    wl.unlock();
    if (err) return err;
    {
      std::lock_guard<base::Mutex> lk(sslMu_);
      if (BIO_ctrl_pending(wbio_) == 0) return base::Error();
    }
    wait = false;
  }
}

base::Error streamConn::verifyChain(STACK_OF(X509) * chain, X509* leaf) {
  CertVerificationContext vc;
  if (chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) vc.PeerCertificates.emplace_back(sk_X509_value(chain, i));
  } else if (leaf != nullptr) {
    vc.PeerCertificates.emplace_back(leaf);
  }
  // The verifier is caller code running inside an OpenSSL callback: nothing
  // may be thrown through it.
  try {
    return verifier_->VerifyCertificate(vc);
  } catch (const std::exception& e) {
    return base::Errorf("tls: certificate verifier failed: %s", e.what());
  } catch (...) {
    return base::New("tls: certificate verifier failed");
  }
}

int streamConn::verifyPeer(X509_STORE_CTX* sctx) {
  base::Error err = verifyChain(X509_STORE_CTX_get0_untrusted(sctx), X509_STORE_CTX_get0_cert(sctx));
  if (!err) return 1;
  verifyErr_ = err;
  int code = X509_V_ERR_APPLICATION_VERIFICATION;
  if (const auto* ce = base::As<CertificateError>(err); ce != nullptr && ce->Code() != 0) code = ce->Code();
  X509_STORE_CTX_set_error(sctx, code);
  return 0;
}

int streamConn::keepSession(SSL_SESSION* session) {
  if (!cache_) return 0;
  SessionCacheAccess::of(*cache_).Put(cacheKey_, session);
  return 1;
}

base::Error streamConn::handshake(const base::Context& ctx) {
  base::Error err = transport::RunHandshake(ctx, *inner_, [this]() -> base::Error {
    for (;;) {
      Step s = run([&] { return SSL_do_handshake(ssl_); });
      // Output goes out even on failure: it may be the alert that tells the
      // server why.
      base::Error ferr = flushOutput(true);
      if (s.ret == 1) return ferr;
      if (s.err == SSL_ERROR_WANT_READ && !ferr) {
        if (base::Error e = fill()) return e;
        continue;
      }
      if (verifyErr_) return verifyErr_;
      if (ferr) return ferr;
      if (innerEOF_) return base::ErrUnexpectedEOF;
      return sslError(s.reason);
    }
  });
  if (err) return err;

  // OpenSSL skips the verification callback when it resumes a session; the
  // verifier decides here instead, over the chain of the original handshake,
  // before any application data has been exchanged.
  if (SSL_session_reused(ssl_)) {
    if (base::Error e = verifyChain(SSL_get_peer_cert_chain(ssl_), SSL_get0_peer_certificate(ssl_))) return e;
  }
  captureState();
  return base::Error();
}

void streamConn::captureState() {
  state_.Version = static_cast<uint16_t>(SSL_version(ssl_));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) state_.CipherSuite = SSL_CIPHER_get_protocol_id(c);
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpnLen);
  if (alpn != nullptr) state_.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  state_.DidResume = SSL_session_reused(ssl_) == 1;
  state_.ServerName = sni_;
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) state_.PeerCertificates.emplace_back(sk_X509_value(chain, i));
  }
}

base::IoResult streamConn::Read(base::Bytes buf) {
  if (buf.empty()) return {};
  std::lock_guard<base::Mutex> rl(rdMu_);
  for (;;) {
    if (closed_) return {0, base::ErrClosed};
    if (readErr_) return {0, readErr_};
    size_t got = 0;
    Step s = run([&] { return SSL_read_ex(ssl_, buf.data(), buf.size(), &got); });
    bool pending;
    {
      std::lock_guard<base::Mutex> lk(sslMu_);
      pending = BIO_ctrl_pending(wbio_) > 0;
    }
    // Reading can produce output (a key update answer, an alert).
    if (pending) (void)flushOutput(false);
    if (s.ret == 1) return {got, base::Error()};
    switch (s.err) {
      case SSL_ERROR_WANT_READ:
        // Not sticky: after a deadline the caller may extend it and read on.
        if (base::Error e = fill()) return {0, e};
        continue;
      case SSL_ERROR_ZERO_RETURN:
        readErr_ = base::ErrEOF;
        break;
      default:
        readErr_ = innerEOF_ ? base::ErrUnexpectedEOF : sslError(s.reason);
        break;
    }
  }
}

base::IoResult streamConn::Write(base::ConstBytes data) {
  size_t done = 0;
  {
    std::lock_guard<base::Mutex> wl(wrMu_);
    while (done < data.size()) {
      if (closed_) return {done, base::ErrClosed};
      if (writeShut_) return {done, errShutdown};
      if (writeErr_) return {done, writeErr_};
      size_t n = std::min(kMaxPlaintext, data.size() - done);
      size_t wrote = 0;
      Step s = run([&] { return SSL_write_ex(ssl_, data.data() + done, n, &wrote); });
      if (s.ret != 1) {
        writeErr_ = sslError(s.reason);
        return {done, writeErr_};
      }
      // A record cut short on the wire breaks the stream for good.
      if (base::Error e = drainLocked()) {
        writeErr_ = e;
        return {done, e};
      }
      done += wrote;
    }
  }
  // A reader may have queued output while we held the lock.
  (void)flushOutput(false);
  return {done, base::Error()};
}

base::Error streamConn::sendCloseNotifyLocked() {
  if (writeErr_) return writeErr_;
  Step s = run([&] { return fatal_ ? -1 : SSL_shutdown(ssl_); }, 0);
  if (s.ret < 0) {
    writeErr_ = s.reason.empty() ? errNoCloseNotify : sslError(s.reason);
    return writeErr_;
  }
  writeErr_ = drainLocked();
  return writeErr_;
}

base::Error streamConn::CloseWrite() {
  base::Error tlsErr;
  {
    std::lock_guard<base::Mutex> wl(wrMu_);
    if (!writeShut_) {
      writeShut_ = true;
      closeNotifyErr_ = sendCloseNotifyLocked();
    }
    tlsErr = closeNotifyErr_;
  }
  return base::Join({tlsErr, inner_->CloseWrite()});
}

base::Error streamConn::Close() {
  if (closed_.exchange(true)) return base::ErrClosed;
  // close_notify tells the server the stream ended here rather than being
  // cut; skipped when a write is in progress, which Close interrupts.
  std::unique_lock<base::Mutex> wl(wrMu_, std::try_to_lock);
  if (wl.owns_lock() && !writeShut_ && !writeErr_) {
    writeShut_ = true;
    (void)inner_->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseNotifyTimeout);
    (void)sendCloseNotifyLocked();
  }
  if (wl.owns_lock()) wl.unlock();
  return inner_->Close();
}

int verifyCallback(X509_STORE_CTX* sctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* c = ssl ? static_cast<streamConn*>(SSL_get_ex_data(ssl, globals().connIndex)) : nullptr;
  if (c == nullptr) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return c->verifyPeer(sctx);
}

int newSessionCallback(SSL* ssl, SSL_SESSION* session) {
  auto* c = static_cast<streamConn*>(SSL_get_ex_data(ssl, globals().connIndex));
  return c ? c->keepSession(session) : 0;
}

}  // namespace

// Certificates and pools.

Certificate::Certificate(X509* x) {
  X509_up_ref(x);
  x_.reset(x, X509_free);
}

base::Result<std::vector<Certificate>> Certificate::ParsePEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) return base::Fail(sslError(takeOpenSSLError()));
  std::vector<Certificate> out;
  ERR_clear_error();
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(x);
    X509_free(x);
  }
  unsigned long e = ERR_peek_last_error();
  bool cleanEnd = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  if (e != 0 && !cleanEnd) return base::Fail(base::New("tls: invalid PEM certificate: " + takeOpenSSLError()));
  ERR_clear_error();
  if (out.empty()) return base::Fail(base::New("tls: no certificate in PEM text"));
  return out;
}

std::vector<uint8_t> Certificate::Raw() const {
  int n = i2d_X509(x_.get(), nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x_.get(), &p);
  return out;
}

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() { X509_STORE_free(store_); }

void CertPool::AddCert(const Certificate& cert) {
  X509_STORE_add_cert(store_, cert.native());
  ERR_clear_error();
}

base::Error CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto certs = Certificate::ParsePEM(pem);
  if (!certs) return certs.error();
  for (const Certificate& c : *certs) AddCert(c);
  return base::Error();
}

std::string CertificateError::Message() const {
  return base::Format("tls: failed to verify certificate for %q: %s", name_, reason_);
}

StandardCertVerifier::StandardCertVerifier(std::string certificateName, std::shared_ptr<const CertPool> roots)
    : CertificateName(std::move(certificateName)), Roots(std::move(roots)) {
  if (!Roots) loadOffLoop();
}

base::Error StandardCertVerifier::VerifyCertificate(const CertVerificationContext& context) const {
  if (context.PeerCertificates.empty()) {
    return base::Error(std::make_shared<CertificateError>(CertificateName, 0, "no certificates"));
  }
  // An empty name would match nothing, and skipping the name check would
  // accept any certificate a trusted root ever issued.
  if (CertificateName.empty()) {
    return base::Error(std::make_shared<CertificateError>(CertificateName, 0, "no name to verify against"));
  }
  X509_STORE* store = Roots ? Roots->native() : systemRoots();
  if (store == nullptr) return base::New("tls: system trust store unavailable");

  auto freeStack = [](STACK_OF(X509) * sk) { sk_X509_free(sk); };
  std::unique_ptr<STACK_OF(X509), decltype(freeStack)> inter(sk_X509_new_null(), freeStack);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> v(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!inter || !v) return sslError(takeOpenSSLError());
  for (size_t i = 1; i < context.PeerCertificates.size(); ++i) {
    sk_X509_push(inter.get(), context.PeerCertificates[i].native());
  }
  X509* leaf = context.PeerCertificates[0].native();
  if (X509_STORE_CTX_init(v.get(), store, leaf, inter.get()) != 1) return sslError(takeOpenSSLError());
  // The default rules for a TLS server certificate (key usage, purpose).
  X509_STORE_CTX_set_default(v.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(v.get());
  std::string name(unbracket(CertificateName));
  int set = isIPLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (set != 1) {
    ERR_clear_error();
    return base::Error(std::make_shared<CertificateError>(CertificateName, 0, "invalid certificate name"));
  }
  if (X509_verify_cert(v.get()) == 1) return base::Error();
  int code = X509_STORE_CTX_get_error(v.get());
  ERR_clear_error();
  return base::Error(std::make_shared<CertificateError>(CertificateName, code, X509_verify_cert_error_string(code)));
}

// Options.

ClientOption WithSNI(std::string name) {
  return [name = std::move(name)](std::string_view, ClientConfig& c) { c.ServerName = name; };
}

ClientOption WithCertVerifier(std::shared_ptr<const CertVerifier> verifier) {
  return [verifier = std::move(verifier)](std::string_view, ClientConfig& c) { c.CertVerifier = verifier; };
}

ClientOption WithALPN(std::vector<std::string> protocols) {
  return [protocols = std::move(protocols)](std::string_view, ClientConfig& c) { c.NextProtos = protocols; };
}

ClientOption WithSessionCache(std::shared_ptr<ClientSessionCache> cache) {
  return [cache = std::move(cache)](std::string_view, ClientConfig& c) { c.SessionCache = cache; };
}

const ConnectionState* GetConnectionState(const transport::StreamConn* conn) {
  const auto* c = dynamic_cast<const Conn*>(conn);  // a cross-cast: Conn is a mixin
  return c ? &c->ConnectionState() : nullptr;
}

// Handshake entry points.

base::Result<transport::StreamConnPtr> WrapConnWithConfig(const base::Context& ctx, transport::StreamConnPtr conn,
                                                          const ClientConfig& config) {
  if (!conn) return base::Fail(base::New("argument conn must not be nil"));
  std::shared_ptr<const CertVerifier> verifier = config.CertVerifier;
  if (!verifier) verifier = std::make_shared<StandardCertVerifier>(config.ServerName);
  auto c = std::make_unique<streamConn>(std::move(conn));
  base::Error err = c->init(config, std::move(verifier));
  if (!err) err = c->handshake(ctx);
  if (err) {
    c->closeInner();
    return base::Fail(err);
  }
  return transport::StreamConnPtr(std::move(c));
}

base::Result<transport::StreamConnPtr> WrapConn(const base::Context& ctx, transport::StreamConnPtr conn,
                                                std::string_view serverName,
                                                const std::vector<ClientOption>& options) {
  ClientConfig config;
  config.ServerName = std::string(serverName);
  std::string host = normalizeHost(serverName);
  for (const ClientOption& opt : options) {
    if (opt) opt(host, config);
  }
  // The certificate is checked against the host being dialed, whatever
  // server name an option chose to send.
  if (!config.CertVerifier) config.CertVerifier = std::make_shared<StandardCertVerifier>(std::string(serverName));
  return WrapConnWithConfig(ctx, std::move(conn), config);
}

base::Result<transport::StreamConnPtr> StreamDialer::DialStream(const base::Context& ctx,
                                                                std::string_view remoteAddr) {
  auto hp = transport::SplitHostPort(remoteAddr);
  if (!hp) return base::Fail(base::Errorf("invalid address: %w", hp.error()));
  auto conn = dialer_->DialStream(ctx, remoteAddr);
  if (!conn) return base::Fail(conn.error());
  // WrapConn closes the inner connection itself when the handshake fails.
  return WrapConn(ctx, std::move(*conn), hp->host, options_);
}

base::Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamDialerPtr baseDialer,
                                                            std::vector<ClientOption> options) {
  if (!baseDialer) return base::Fail(base::New("base dialer must not be nil"));
  return std::make_shared<StreamDialer>(std::move(baseDialer), std::move(options));
}

}  // namespace tls
