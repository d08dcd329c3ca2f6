// The HTTP/3 proxy transport.
#include "sdk/base/format.h"
#include "sdk/transport/netaddr.h"
#include "sdk/x/httpconnect/httpconnect.h"
#include "sdk/x/httpconnect/internal.h"

namespace httpconnect {

namespace {

class h3ProxyRT final : public ProxyRoundTripper {
 public:
  h3ProxyRT(std::shared_ptr<transport::PacketConn> conn, internal::ProxyTarget target)
      : conn_(std::move(conn)), target_(std::move(target)) {}
  std::string Scheme() const override { return "https"; }
  base::Result<Response> RoundTrip(const base::Context&, const Request&) override {
    return base::Fail(base::New("http3: not supported in this build"));
  }

 private:
  std::shared_ptr<transport::PacketConn> conn_;
  internal::ProxyTarget target_;
};

}  // namespace

base::Result<ProxyRoundTripperPtr> NewH3ProxyTransport(std::shared_ptr<transport::PacketConn> conn,
                                                       std::string_view proxyAddr,
                                                       const std::vector<TransportOption>& options) {
  if (!conn) return base::Fail(base::New("conn must not be nil"));
  auto target = internal::PrepareTransport(proxyAddr, options);
  if (!target) return base::Fail(target.error());
  return ProxyRoundTripperPtr(std::make_shared<h3ProxyRT>(std::move(conn), std::move(*target)));
}

}  // namespace httpconnect
