// The "override" type, for stream and packet dialers:
// `override:host=HOST&port=PORT` rewrites the destination of every dial
// (either part may be left out) before passing it to the parts to its left.
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/transport/netaddr.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"

namespace configurl {

namespace {

// Empty texts leave that part of the destination as the dial gives it.
struct AddressRewriter {
  std::string hostOverride;
  std::string portOverride;

  base::Result<std::string> Rewrite(std::string_view address) const {
    if (!hostOverride.empty() && !portOverride.empty()) return transport::JoinHostPort(hostOverride, portOverride);
    auto hp = transport::SplitHostPort(address);
    if (!hp) return base::Fail(base::Errorf("address is not valid host:port: %w", hp.error()));
    return transport::JoinHostPort(hostOverride.empty() ? hp->host : hostOverride,
                                   portOverride.empty() ? hp->port : portOverride);
  }
};

base::Result<AddressRewriter> newOverrideFromURL(const URL& url) {
  auto groups = ParseOptions(url.Opaque);
  if (!groups) return base::Fail(groups.error());
  AddressRewriter rw;
  for (const auto& [lower, key, values] : *groups) {
    if (lower == "host") {
      if (values.size() != 1) return base::Fail(base::Errorf("host option must has one value, found %v", values.size()));
      rw.hostOverride = values[0];
    } else if (lower == "port") {
      if (values.size() != 1) return base::Fail(base::Errorf("port option must has one value, found %v", values.size()));
      rw.portOverride = values[0];
    } else {
      return base::Fail(base::Errorf("unsupported option %v", key));
    }
  }
  return rw;
}

}  // namespace

// The builders capture the container by reference, so it must outlive every builder registered
// here.
void RegisterOverride(ProviderContainer& c) {
  c.StreamDialers.RegisterType(
      "override", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        // The dialer to the left is built before the options are read, so an error in it is
        // reported first.
        auto inner = c.StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!inner) return base::Fail(inner.error());
        auto rw = newOverrideFromURL(config->URL);
        if (!rw) return base::Fail(rw.error());
        // The rewrite runs on every dial; a failed rewrite returns its error without calling the
        // inner dialer.
        return std::make_shared<transport::FuncStreamDialer>(
            [base = std::move(*inner), rw = std::move(*rw)](
                const base::Context& ctx, std::string_view addr) -> base::Result<transport::StreamConnPtr> {
              auto to = rw.Rewrite(addr);
              if (!to) return base::Fail(to.error());
              return base->DialStream(ctx, *to);
            });
      });
  c.PacketDialers.RegisterType(
      "override", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::PacketDialerPtr> {
        auto inner = c.PacketDialers.NewInstance(ctx, config->BaseConfig);
        if (!inner) return base::Fail(inner.error());
        auto rw = newOverrideFromURL(config->URL);
        if (!rw) return base::Fail(rw.error());
        return std::make_shared<transport::FuncPacketDialer>(
            [base = std::move(*inner), rw = std::move(*rw)](
                const base::Context& ctx, std::string_view addr) -> base::Result<transport::ConnPtr> {
              auto to = rw.Rewrite(addr);
              if (!to) return base::Fail(to.error());
              return base->DialPacket(ctx, *to);
            });
      });
}

}  // namespace configurl
