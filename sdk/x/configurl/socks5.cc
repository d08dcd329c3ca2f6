// The "socks5" type: `socks5://[user:password@]host:port` names a SOCKS5
// proxy, reached through the parts to its left, for streams (CONNECT) and
// datagrams (UDP ASSOCIATE). Path, query and fragment are ignored.
#include "sdk/transport/socks5/socks5.h"
#include "sdk/transport/udp.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"

namespace configurl {

namespace {

// Builds the dialer from the parts to the left, points it at URL.Host as the proxy endpoint, and
// makes the client. Credentials are set only when the URL has userinfo; the second value from
// Password() is ignored, and whatever string it returns is sent.
base::Result<std::shared_ptr<socks5::Client>> newSOCKS5Client(ProviderContainer& c, const base::Context& ctx,
                                                              const ConfigPtr& config) {
  // The base is built first, so an error from a part to the left comes back before any socks5
  // error.
  auto inner = c.StreamDialers.NewInstance(ctx, config->BaseConfig);
  if (!inner) return base::Fail(inner.error());
  auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(std::move(*inner), config->URL.Host);
  auto client = socks5::NewClient(std::move(endpoint));
  if (!client) return base::Fail(client.error());
  if (config->URL.User) {
    auto [password, _] = config->URL.User->Password();
    if (base::Error e = (*client)->SetCredentials(config->URL.User->Username(), password)) return base::Fail(e);
  }
  return client;
}

// The packet form is the stream client plus a packet dialer built from the same left-hand config;
// either build failing fails the whole client.
base::Result<std::shared_ptr<socks5::Client>> newSOCKS5PacketClient(ProviderContainer& c, const base::Context& ctx,
                                                                    const ConfigPtr& config) {
  auto client = newSOCKS5Client(c, ctx, config);
  if (!client) return base::Fail(client.error());
  auto pd = c.PacketDialers.NewInstance(ctx, config->BaseConfig);
  if (!pd) return base::Fail(pd.error());
  (*client)->EnablePacket(std::move(*pd));
  return client;
}

}  // namespace

// Each builder makes a new client per config. The lambdas hold the container by reference, so it
// must outlive them. The stream dialer is the client itself, the packet dialer wraps the client as
// a listener in a PacketListenerDialer, and the packet listener is the client itself.
void RegisterSOCKS5(ProviderContainer& c) {
  c.StreamDialers.RegisterType(
      "socks5", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        auto client = newSOCKS5Client(c, ctx, config);
        if (!client) return base::Fail(client.error());
        return transport::StreamDialerPtr(std::move(*client));
      });
  c.PacketDialers.RegisterType(
      "socks5", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::PacketDialerPtr> {
        auto client = newSOCKS5PacketClient(c, ctx, config);
        if (!client) return base::Fail(client.error());
        return transport::PacketDialerPtr(std::make_shared<transport::PacketListenerDialer>(std::move(*client)));
      });
  c.PacketListeners.RegisterType(
      "socks5", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::PacketListenerPtr> {
        auto client = newSOCKS5PacketClient(c, ctx, config);
        if (!client) return base::Fail(client.error());
        return transport::PacketListenerPtr(std::move(*client));
      });
}

}  // namespace configurl
