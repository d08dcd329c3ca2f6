// Registration functions of the built-in transport types, one per type.
// Each registers its builders in the container (which must outlive them).
#pragma once

#include "sdk/x/configurl/config.h"

namespace configurl {

void RegisterDNS(ProviderContainer& c);  // "do53" and "doh" stream dialers
void RegisterShadowsocks(ProviderContainer& c);  // "ss" stream dialer, packet dialer, packet listener
void RegisterTLS(ProviderContainer& c);  // "tls" stream dialer

}  // namespace configurl
