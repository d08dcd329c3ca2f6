// The table of built-in transport types. Each type's option parsing and
// builder live in a file of their own in this directory; add one line here
// when a type joins.
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"

namespace configurl {

std::shared_ptr<ProviderContainer> RegisterDefaultProviders(std::shared_ptr<ProviderContainer> c) {
  // Stream registrations in alphabetical order of type name, each followed
  // by the packet registrations of the same name.
  (void)c;
  RegisterDisorder(*c);
  RegisterDNS(*c);
  RegisterHTTPConnect(*c);
  RegisterOverride(*c);
  RegisterSOCKS5(*c);
  RegisterShadowsocks(*c);
  RegisterSplit(*c);
  RegisterTLS(*c);
  RegisterTLSFrag(*c);
  RegisterWebSocket(*c);
  return c;
}

}  // namespace configurl
