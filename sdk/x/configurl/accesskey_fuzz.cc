// Fuzz target: Shadowsocks access keys (SIP002 and legacy base64 forms)
// and their salt prefixes, parsed from a URL text.
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/x/configurl/shadowsocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)configurl::parseStringPrefix(text);
  (void)configurl::decodeBase64(text, true);
  (void)configurl::decodeBase64(text, false);
  auto u = configurl::ParseURL("ss://" + std::string(text));
  if (u) (void)configurl::parseShadowsocksURL(*u);
  return 0;
}
