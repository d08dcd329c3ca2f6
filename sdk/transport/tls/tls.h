// TLS client transport: a StreamDialer whose connections are TLS client
// connections over the connections of an inner dialer, and the handshake
// itself over any StreamConn.
//
// The server name sent in the handshake (SNI) and the name the server
// certificate is checked against are chosen independently: by default both
// are the dialed host; `WithSNI` changes the first, `WithCertVerifier` the
// second (or the whole check).
//
// Built on OpenSSL 3. Certificate checking is ours, not OpenSSL's: the
// configured `CertVerifier` decides on every handshake, resumed ones
// included, before any application data is exchanged.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/transport/transport.h"

namespace tls {

// A parsed X.509 certificate. Cheap to copy (shared, immutable).
class Certificate {
 public:
  // Takes a new reference to `x` (which stays owned by the caller).
  explicit Certificate(X509* x);
  // The certificates of a PEM text, in order. Fails when there is none or
  // one does not parse.
  static base::Result<std::vector<Certificate>> ParsePEM(std::string_view pem);

  // The DER encoding.
  std::vector<uint8_t> Raw() const;
  // For OpenSSL calls; valid while this object (or a copy) lives.
  X509* native() const { return x_.get(); }

 private:
  std::shared_ptr<X509> x_;
};

// A set of trusted root certificates. Thread-safe; typically shared.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  void AddCert(const Certificate& cert);
  // Adds every certificate of a PEM text; fails when none could be added.
  base::Error AppendCertsFromPEM(std::string_view pem);
  X509_STORE* native() const { return store_; }

 private:
  X509_STORE* store_;
};

// What a CertVerifier sees of a handshake.
struct CertVerificationContext {
  // The server's chain as sent, leaf first. On a resumed handshake, the
  // chain of the original full handshake.
  std::vector<Certificate> PeerCertificates;
};

// Decides whether the server's certificates are accepted. Called during the
// handshake on the handshaking thread; must be thread-safe when shared.
class CertVerifier {
 public:
  virtual ~CertVerifier() = default;
  // Success accepts the server; any error fails the handshake with it.
  virtual base::Error VerifyCertificate(const CertVerificationContext& context) const = 0;
};

// Error of StandardCertVerifier: the X.509 chain did not verify.
class CertificateError final : public base::ErrorValue {
 public:
  CertificateError(std::string name, int code, std::string reason)
      : name_(std::move(name)), code_(code), reason_(std::move(reason)) {}
  std::string Message() const override;
  // The OpenSSL X509_V_ERR_* code (0 when the chain was not looked at).
  int Code() const { return code_; }

 private:
  std::string name_;
  int code_;
  std::string reason_;
};

// The usual check: the chain leads from the leaf, through the intermediates
// the server sent, to a trusted root, every certificate is valid now, the
// leaf may serve TLS, and it is valid for `CertificateName` (a host name, or
// an IP address matched against the certificate's IP addresses).
class StandardCertVerifier final : public CertVerifier {
 public:
  // With the system's store, loads it now if nobody has (off the loop when
  // called on a fiber), so that verifying never reads files.
  StandardCertVerifier(std::string certificateName, std::shared_ptr<const CertPool> roots = nullptr);
  base::Error VerifyCertificate(const CertVerificationContext& context) const override;

  const std::string CertificateName;
  // Trusted roots; null means the system's trust store (loaded once per
  // process and shared).
  const std::shared_ptr<const CertPool> Roots;
};

// Sessions kept for resumption, by server name and address. Thread-safe;
// share one between the connections that should resume each other's
// sessions. A resumed handshake still runs the connection's CertVerifier
// over the chain of the original handshake, so a session never lets a
// server past a verifier that would reject it.
class ClientSessionCache {
 public:
  // Keeps at most `capacity` sessions, dropping the least recently used.
  explicit ClientSessionCache(size_t capacity = 64);
  ~ClientSessionCache();
  ClientSessionCache(const ClientSessionCache&) = delete;
  ClientSessionCache& operator=(const ClientSessionCache&) = delete;

 private:
  friend struct SessionCacheAccess;  // the handshake takes and keeps sessions
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ClientConfig {
  // Sent as server-name indication; empty, or an IP literal, sends none.
  std::string ServerName;
  // ALPN protocol names offered, in order; empty offers none.
  std::vector<std::string> NextProtos;
  // Sessions for resumption; null disables resumption.
  std::shared_ptr<ClientSessionCache> SessionCache;
  // Decides on the server's certificates; null means a StandardCertVerifier
  // for the name being dialed, with the system roots.
  std::shared_ptr<const tls::CertVerifier> CertVerifier;
};

// Changes a ClientConfig; receives the connection's host in lower case.
using ClientOption = std::function<void(std::string_view normalizedHost, ClientConfig&)>;

// Sends `name` as server-name indication (empty: none). The certificate is
// still checked against the dialed host unless a verifier says otherwise.
ClientOption WithSNI(std::string name);
// Replaces the certificate check.
ClientOption WithCertVerifier(std::shared_ptr<const CertVerifier> verifier);
// Offers these ALPN protocols, in order.
ClientOption WithALPN(std::vector<std::string> protocols);
// Resumes sessions through `cache`.
ClientOption WithSessionCache(std::shared_ptr<ClientSessionCache> cache);

// What was negotiated; fixed once the handshake has completed.
struct ConnectionState {
  uint16_t Version = 0;      // TLS1_2_VERSION, TLS1_3_VERSION, ...
  uint16_t CipherSuite = 0;  // IANA number
  std::string NegotiatedProtocol;  // ALPN; empty when none was agreed
  bool DidResume = false;
  std::string ServerName;  // the SNI sent; empty when none
  std::vector<Certificate> PeerCertificates;  // leaf first
};

// What a TLS client connection (what WrapConn and the dialer return) offers
// beside being a transport::StreamConn; GetConnectionState finds it.
//
// One reader and one writer may work at the same time. Read returns
// base::ErrEOF when the server closed its side with close_notify, and
// base::ErrUnexpectedEOF when the stream ended without it (a possibly
// truncated stream is never passed off as a complete one). CloseWrite sends
// close_notify and then half-closes the inner connection; reading continues.
// Close sends close_notify when no write is in progress, then closes the
// inner connection. Addresses and deadlines are the inner connection's. A
// read that fails (a deadline, say) may be retried; a write that fails has
// possibly cut a record short, so every later write fails the same way.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual const tls::ConnectionState& ConnectionState() const = 0;
};

// The state of `conn` when it is a TLS connection, else null.
const ConnectionState* GetConnectionState(const transport::StreamConn* conn);

// Runs a TLS client handshake over `conn` for `serverName` (the host being
// dialed: default SNI and default certificate name), with `options` applied
// in order. The handshake is bound to `ctx`: when it ends first, the
// handshake stops and the context's error is returned.
//
// Takes ownership of `conn`. On failure `conn` has been closed and
// destroyed, so the caller has nothing left to close.
base::Result<transport::StreamConnPtr> WrapConn(const base::Context& ctx, transport::StreamConnPtr conn,
                                                std::string_view serverName,
                                                const std::vector<ClientOption>& options);

// The same with a finished configuration: no options are applied, and a
// missing CertVerifier means a StandardCertVerifier for `config.ServerName`.
base::Result<transport::StreamConnPtr> WrapConnWithConfig(const base::Context& ctx, transport::StreamConnPtr conn,
                                                          const ClientConfig& config);

// Dials through an inner dialer and runs a TLS handshake over the result.
// Immutable; safe for concurrent use.
class StreamDialer final : public transport::StreamDialer {
 public:
  StreamDialer(transport::StreamDialerPtr dialer, std::vector<ClientOption> options)
      : dialer_(std::move(dialer)), options_(std::move(options)) {}
  // Fails with "invalid address: %w" for an address without host and port
  // (nothing is dialed); inner dial errors are returned unchanged; on a
  // failed handshake the inner connection is closed.
  base::Result<transport::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view remoteAddr) override;

 private:
  const transport::StreamDialerPtr dialer_;
  const std::vector<ClientOption> options_;
};

base::Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamDialerPtr baseDialer,
                                                            std::vector<ClientOption> options);

}  // namespace tls
