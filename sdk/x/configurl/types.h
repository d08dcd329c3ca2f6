// Registration functions of the built-in transport types, one per type.
// Each registers its builders in the container (which must outlive them).
#pragma once

#include "sdk/x/configurl/config.h"

namespace configurl {

void RegisterShadowsocks(ProviderContainer& c);  // "ss" stream dialer, packet dialer, packet listener
void RegisterHTTPConnect(ProviderContainer& c);  // "h2connect", "h3connect", "httpconnect" stream dialers
void RegisterTLS(ProviderContainer& c);  // "tls" stream dialer

}  // namespace configurl
