// The table of built-in transport types. Each type's option parsing and
// builder live in a file of their own in this directory; add one line here
// when a type joins.
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"

namespace configurl {

std::shared_ptr<ProviderContainer> RegisterDefaultProviders(std::shared_ptr<ProviderContainer> c) {
  // In order of type name ("disorder", "do53"/"doh", "h2connect"/
  // "h3connect"/"httpconnect", "override", "socks5", "split", "ss", "tls",
  // "tlsfrag", "ws"); each registers every kind (stream, packet) of its
  // names. The order is only for the reader: a name maps to one builder.
  RegisterDisorder(*c);
  RegisterDNS(*c);
  RegisterHTTPConnect(*c);
  RegisterOverride(*c);
  RegisterSOCKS5(*c);
  RegisterSplit(*c);
  RegisterShadowsocks(*c);
  RegisterTLS(*c);
  RegisterTLSFrag(*c);
  RegisterWebSocket(*c);
  return c;
}

}  // namespace configurl
