// The stream dialer that resolves names through a Resolver.
#include "sdk/dns/internal.h"
#include "sdk/transport/happy_eyeballs.h"

namespace dns {

// Fails before building anything when either argument is null; otherwise the returned Happy
// Eyeballs dialer holds the resolver, inside the lookups, and the inner dialer.
base::Result<transport::StreamDialerPtr> NewStreamDialer(ResolverPtr resolver, transport::StreamDialerPtr dialer) {
  if (!resolver) return base::Fail(base::New("resolver must not be nil"));
  if (!dialer) return base::Fail(base::New("dialer must not be nil"));
  // Binds one record type to the shared resolver; each host lookup then runs resolveIP for that
  // type.
  auto lookup = [resolver](uint16_t rrType) {
    return [resolver, rrType](const base::Context& ctx, std::string_view host) {
      return resolveIP(ctx, *resolver, rrType, host);
    };
  };
  auto resolve = transport::NewParallelHappyEyeballsResolveFunc({lookup(kTypeAAAA), lookup(kTypeA)});
  return std::make_shared<transport::HappyEyeballsStreamDialer>(std::move(dialer), std::move(resolve));
}

}  // namespace dns
