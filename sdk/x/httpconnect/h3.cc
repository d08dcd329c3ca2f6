// The HTTP/3 proxy transport: CONNECT tunnels as streams of one QUIC
// connection, opened again when the previous one has ended.
#include "sdk/base/format.h"
#include "sdk/base/task.h"
#include "sdk/internal/h3/h3.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"
#include "sdk/x/httpconnect/httpconnect.h"
#include "sdk/x/httpconnect/internal.h"

namespace httpconnect {

namespace {

// The proxy's network address; a name is looked up.
base::Result<transport::AddrPtr> resolveProxy(const base::Context& ctx, const std::string& addr) {
  auto hp = transport::SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  auto ips = transport::LookupIP(ctx, hp->host);
  if (!ips) return base::Fail(ips.error());
  if (ips->empty()) return base::Fail(base::Errorf("lookup %s: no such host", hp->host));
  auto remote = transport::MakeNetAddr("udp", transport::JoinHostPort((*ips)[0].String(), hp->port));
  if (!remote) return base::Fail(remote.error());
  return std::move(*remote);
}

// Opens a QUIC connection to the proxy over the shared socket. A proxy
// given by name is resolved each time.
base::Result<std::shared_ptr<h3::ClientConn>> OpenH3(const base::Context& ctx,
                                                     const std::shared_ptr<transport::PacketConn>& pc,
                                                     const internal::ProxyTarget& target) {
  auto remote = resolveProxy(ctx, target.addr);
  if (!remote) return base::Fail(base::Errorf("failed to parse proxy address %s: %w", target.addr, remote.error()));
  h3::ClientConfig cfg;
  cfg.ServerName = target.tls.ServerName;
  cfg.Verifier = target.tls.CertVerifier;
  return h3::Dial(ctx, transport::NewSharedBoundPacketConn(pc, *remote), cfg);
}

class H3ProxyRT final : public ProxyRoundTripper {
 public:
  // The socket has one reader at a time: a connection that takes no new
  // requests is closed before the next one is opened over it.
  H3ProxyRT(std::shared_ptr<transport::PacketConn> conn, internal::ProxyTarget target)
      : shared_([conn = std::move(conn), target](const base::Context& ctx) { return OpenH3(ctx, conn, target); },
                [](const std::shared_ptr<h3::ClientConn>& c) { (void)c->Close(); }, target.handshakeTimeout) {}

  std::string Scheme() const override { return "https"; }

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override {
    h3::Headers extra;
    if (base::Error e = internal::AppendStreamFields(extra, req.Header)) return base::Fail(e);
    auto client = shared_.Get(ctx);
    if (!client) return base::Fail(client.error());
    auto res = h3::Connect(ctx, **client, req.Authority, extra);
    if (!res) return base::Fail(res.error());
    Response out;
    out.StatusCode = res->Head.Status;
    for (const auto& f : res->Head.Header) out.Header.Add(f.Name, f.Value);
    if (out.StatusCode >= 200 && out.StatusCode < 300) {
      out.Body = std::move(res->Tunnel);
    } else {
      (void)res->Tunnel->Close();
    }
    return out;
  }

 private:
  internal::SharedConn<h3::ClientConn> shared_;
};

}  // namespace

base::Result<ProxyRoundTripperPtr> NewH3ProxyTransport(std::shared_ptr<transport::PacketConn> conn,
                                                       std::string_view proxyAddr,
                                                       const std::vector<TransportOption>& options) {
  if (!conn) return base::Fail(base::New("conn must not be nil"));
  auto target = internal::PrepareTransport(proxyAddr, options);
  if (!target) return base::Fail(target.error());
  return ProxyRoundTripperPtr(std::make_shared<H3ProxyRT>(std::move(conn), std::move(*target)));
}

}  // namespace httpconnect
