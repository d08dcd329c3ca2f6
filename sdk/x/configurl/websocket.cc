// The "ws" type, for stream dialers and packet dialers:
// `ws:tcp_path=/PATH&udp_path=/PATH` over the parts to its left. The
// WebSocket server is the dialed address itself, reached through the base
// stream dialer; streams use tcp_path and datagrams udp_path.
#include <utility>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"
#include "sdk/x/websocket/websocket.h"

namespace configurl {

namespace {

// Paths as configured; an empty path counts as not given, and each builder requires only its own
// path.
struct wsConfig {
  std::string tcpPath;
  std::string udpPath;
};

// Options are grouped regardless of key case, as for tls. Each known key needs exactly one value,
// and an unknown key fails as written. Both paths may appear, so one text can serve both dialer
// kinds.
base::Result<wsConfig> parseWSConfig(std::string_view opaque) {
  auto groups = ParseOptions(opaque);
  if (!groups) return base::Fail(groups.error());
  wsConfig cfg;
  for (const auto& [lower, key, values] : *groups) {
    if (lower == "tcp_path") {
      if (values.size() != 1) return base::Fail(base::Errorf("tcp_path option must has one value, found %v", values.size()));
      cfg.tcpPath = values[0];
    } else if (lower == "udp_path") {
      if (values.size() != 1) return base::Fail(base::Errorf("udp_path option must has one value, found %v", values.size()));
      cfg.udpPath = values[0];
    } else {
      return base::Fail(base::Errorf("unsupported option %v", key));
    }
  }
  return cfg;
}

// The dialed address becomes the URL's host. EscapePath handles the path; by the echo test, both
// "t" and "/t" reach the server as "/t".
std::string wsURL(std::string_view addr, std::string_view path) {
  return "ws://" + std::string(addr) + websocket::EscapePath(path);
}

}  // namespace

void RegisterWebSocket(ProviderContainer& container) {
  // The builders hold the container by pointer, so it must outlive them.
  ProviderContainer* c = &container;
  c->StreamDialers.RegisterType(
      "ws", [c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        // The base is built before the options are parsed, so errors from the left come first.
        auto base = c->StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!base) return base::Fail(base.error());
        auto cfg = parseWSConfig(config->URL.Opaque);
        if (!cfg) return base::Fail(cfg.error());
        if (cfg->tcpPath.empty()) return base::Fail(base::New("must specify tcp_path"));
        // Every dial shares one base; each dial makes its own endpoint, so each connection does
        // its own WebSocket handshake.
        transport::StreamDialerPtr inner = std::move(*base);
        return transport::StreamDialerPtr(std::make_shared<transport::FuncStreamDialer>(
            [inner, path = cfg->tcpPath](const base::Context& ctx,
                                         std::string_view addr) -> base::Result<transport::StreamConnPtr> {
              // The base dialer is aimed at the same address that names the server, so the server
              // sees the dialed address rather than a separate destination.
              auto se = std::make_shared<transport::StreamDialerEndpoint>(inner, std::string(addr));
              auto connect = websocket::NewStreamEndpoint(wsURL(addr, path), std::move(se));
              if (!connect) return base::Fail(base::Errorf("failed to create websocket stream endpoint: %w", connect.error()));
              // The handshake runs here; its error returns as is, so callers can match
              // websocket::ErrBadHandshake.
              return (*connect)(ctx);
            }));
      });
  c->PacketDialers.RegisterType(
      "ws", [c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::PacketDialerPtr> {
        // Datagrams still ride a stream base from StreamDialers, not PacketDialers;
        // "nosuch|ws:udp_path=/u" shows the left part is built as a stream dialer.
        auto base = c->StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!base) return base::Fail(base.error());
        auto cfg = parseWSConfig(config->URL.Opaque);
        if (!cfg) return base::Fail(cfg.error());
        if (cfg->udpPath.empty()) return base::Fail(base::New("must specify udp_path"));
        transport::StreamDialerPtr inner = std::move(*base);
        return transport::PacketDialerPtr(std::make_shared<transport::FuncPacketDialer>(
            [inner, path = cfg->udpPath](const base::Context& ctx,
                                         std::string_view addr) -> base::Result<transport::ConnPtr> {
              auto se = std::make_shared<transport::StreamDialerEndpoint>(inner, std::string(addr));
              auto connect = websocket::NewPacketEndpoint(wsURL(addr, path), std::move(se));
              if (!connect) return base::Fail(base::Errorf("failed to create websocket stream endpoint: %w", connect.error()));
              return (*connect)(ctx);
            }));
      });
}

}  // namespace configurl
