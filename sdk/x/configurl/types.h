// Registration functions of the built-in transport types, one per type.
// Each registers its builders in the container (which must outlive them).
#pragma once

#include "sdk/x/configurl/config.h"

namespace configurl {

void RegisterShadowsocks(ProviderContainer& c);  // "ss" stream dialer, packet dialer, packet listener
void RegisterTLS(ProviderContainer& c);  // "tls" stream dialer
void RegisterWebSocket(ProviderContainer& c);  // "ws" stream dialer, packet dialer

}  // namespace configurl
