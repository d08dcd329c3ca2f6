// The "do53" and "doh" stream-dialer types: names are resolved through the
// configured DNS server, reached through the same base dialers as the
// connections, and then dialed the Happy Eyeballs way.
//
//   do53:address=HOST[:PORT]                  UDP, retried over TCP when truncated
//   doh:name=NAME[&address=HOST[:PORT]]       POST https://NAME:PORT/dns-query
#include <utility>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/dns/dns.h"
#include "sdk/transport/netaddr.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"

namespace configurl {
namespace {

// Accepts only the address option, in any letter case, with exactly one value; a missing or empty
// address fails. The resolver asks over UDP first and repeats the same question over TCP only when
// the reply is marked truncated. A UDP error is returned as it is, with no TCP attempt.
base::Result<dns::ResolverPtr> newDO53Resolver(const Config& config, transport::StreamDialerPtr sd,
                                               transport::PacketDialerPtr pd) {
  auto options = ParseOptions(config.URL.Opaque);
  if (!options) return base::Fail(options.error());
  std::string address;
  for (const auto& [lower, key, values] : *options) {
    if (lower != "address") return base::Fail(base::Errorf("unsupported option %v", key));
    if (values.size() != 1) {
      return base::Fail(base::Errorf("address option must has one value, found %v", values.size()));
    }
    address = values[0];
  }
  if (address.empty()) return base::Fail(base::New("must set an address"));
  // The resolvers add port 53 when the address has none.
  dns::ResolverPtr udp = dns::NewUDPResolver(std::move(pd), address);
  dns::ResolverPtr tcp = dns::NewTCPResolver(std::move(sd), address);
  // udp and tcp are captured by shared pointer, so both stay alive as long as the returned
  // resolver.
  return std::make_shared<dns::FuncResolver>(
      [udp, tcp](const base::Context& ctx, const dns::Question& q) -> base::Result<dns::Message> {
        auto msg = udp->Query(ctx, q);
        if (!msg) return msg;
        if (msg->Header.Truncated) return tcp->Query(ctx, q);
        return msg;
      });
}

base::Result<dns::ResolverPtr> newDOHResolver(const Config& config, transport::StreamDialerPtr sd) {
  auto options = ParseOptions(config.URL.Opaque);
  if (!options) return base::Fail(options.error());
  std::string name, address;
  for (const auto& [lower, key, values] : *options) {
    if (lower == "name") {
      if (values.size() != 1) {
        return base::Fail(base::Errorf("name option must has one value, found %v", values.size()));
      }
      name = values[0];
    } else if (lower == "address") {
      if (values.size() != 1) {
        return base::Fail(base::Errorf("address option must has one value, found %v", values.size()));
      }
      address = values[0];
    } else {
      return base::Fail(base::Errorf("unsupported option %v", key));
    }
  }
  if (name.empty()) return base::Fail(base::New("must set a name"));
  if (address.empty()) address = name;
  std::string port = "443";
  // When SplitHostPort fails or finds no port, the bare address is taken as the host. JoinHostPort
  // then adds 443, so address=::1 becomes [::1]:443.
  if (auto hp = transport::SplitHostPort(address); hp && !hp->port.empty()) {
    port = hp->port;
  } else {
    std::string host = hp ? hp->host : address;
    // A bracketed IPv6 literal without a port keeps its brackets once.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    address = transport::JoinHostPort(host, port);
  }
  std::string url = "https://" + transport::JoinHostPort(name, port) + "/dns-query";
  return dns::NewHTTPSResolver(std::move(sd), address, url);
}

}  // namespace

// Both types build their stream base from the BaseConfig that the final connections also use. do53
// also builds a packet base from it, so its left part must be registered as a packet dialer too.
// The bases are built before options are read, so base errors come first. c is captured by
// reference and must outlive each builder call.
void RegisterDNS(ProviderContainer& c) {
  c.StreamDialers.RegisterType(
      "do53", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        if (!config) return base::Fail(base::New("emtpy do53 config"));
        auto sd = c.StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!sd) return base::Fail(sd.error());
        auto pd = c.PacketDialers.NewInstance(ctx, config->BaseConfig);
        if (!pd) return base::Fail(pd.error());
        auto resolver = newDO53Resolver(*config, *sd, std::move(*pd));
        if (!resolver) return base::Fail(resolver.error());
        // One stream dialer carries both the TCP queries and the connections to the resolved
        // addresses.
        return dns::NewStreamDialer(std::move(*resolver), std::move(*sd));
      });
  c.StreamDialers.RegisterType(
      "doh", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        if (!config) return base::Fail(base::New("emtpy doh config"));
        auto sd = c.StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!sd) return base::Fail(sd.error());
        auto resolver = newDOHResolver(*config, *sd);
        if (!resolver) return base::Fail(resolver.error());
        return dns::NewStreamDialer(std::move(*resolver), std::move(*sd));
      });
}

}  // namespace configurl
