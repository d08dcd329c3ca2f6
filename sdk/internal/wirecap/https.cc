/*
 * Fetches one file over TLS through a connection that is already open, trusting only the CA in a
 * PEM file.
 */
#include <fstream>
#include <sstream>

#include "sdk/base/context.h"
#include "sdk/internal/wirecap/wirecap.h"
#include "sdk/transport/tls/tls.h"

namespace wirecap {

base::Result<std::string> HTTPSGet(transport::StreamConnPtr conn, const std::string& caFile, const std::string& path) {
  std::ifstream f(caFile);
  std::stringstream pem;
  pem << f.rdbuf();
  auto roots = std::make_shared<tls::CertPool>();
  if (base::Error err = roots->AppendCertsFromPEM(pem.str())) return base::Fail(err);
  tls::ClientConfig cfg;
  cfg.ServerName = "localhost";
  cfg.CertVerifier = std::make_shared<tls::StandardCertVerifier>("localhost", roots);
  // The 30-second context bounds only the handshake, and cancel releases it. The deadline set
  // below bounds the request and the reply.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto tc = tls::WrapConnWithConfig(ctx, std::move(conn), cfg);
  cancel();
  if (!tc) return base::Fail(tc.error());
  (void)(*tc)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // HTTP/1.0 makes the server close after its reply, so reading to EOF collects all of it. Bytes
  // from the read that reports EOF are kept too.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  auto w = (*tc)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.err) return base::Fail(w.err);
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = (*tc)->Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err == base::ErrEOF) break;
    if (r.err) return base::Fail(r.err);
  }
  return out;
}

}  // namespace wirecap
