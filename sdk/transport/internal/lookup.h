// Name lookups on bounded helper tasks (the resolver call itself cannot be
// interrupted, so a caller whose context ends abandons it).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/transport/netaddr.h"

namespace transport::internal {

// What one resolver call found: a getaddrinfo code (0: success), the errno
// of the thread that made the call (meaningful for EAI_SYSTEM), the addresses.
struct LookupResult {
  int rc = 0;
  int sysErrno = 0;
  std::vector<IP> ips;
};

// How many resolver calls may run at once, abandoned ones included.
inline constexpr int kMaxLookups = 32;

// Runs `resolve(host)` on a helper task and waits for it under `ctx`. When
// kMaxLookups calls are running, waits (under ctx) for one to finish first.
// Errors read "lookup <host>: ..."; never throws.
base::Result<std::vector<IP>> LookupWith(const base::Context& ctx, std::string_view host,
                                         std::function<LookupResult(const std::string&)> resolve);

// Resolver calls running now (for tests).
int LookupsInFlight();

}  // namespace transport::internal
