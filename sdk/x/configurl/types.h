// Registration functions of the built-in transport types, one per type.
// Each registers its builders in the container (which must outlive them).
#pragma once

#include "sdk/x/configurl/config.h"

namespace configurl {

void RegisterDisorder(ProviderContainer& c);  // "disorder" stream dialer
void RegisterDNS(ProviderContainer& c);  // "do53" and "doh" stream dialers
void RegisterOverride(ProviderContainer& c);  // "override" stream dialer, packet dialer
void RegisterSOCKS5(ProviderContainer& c);  // "socks5" stream dialer, packet dialer, packet listener
void RegisterShadowsocks(ProviderContainer& c);  // "ss" stream dialer, packet dialer, packet listener
void RegisterHTTPConnect(ProviderContainer& c);  // "h2connect", "h3connect", "httpconnect" stream dialers
void RegisterSplit(ProviderContainer& c);  // "split" stream dialer
void RegisterTLS(ProviderContainer& c);  // "tls" stream dialer
void RegisterTLSFrag(ProviderContainer& c);  // "tlsfrag" stream dialer
void RegisterWebSocket(ProviderContainer& c);  // "ws" stream dialer, packet dialer

}  // namespace configurl
