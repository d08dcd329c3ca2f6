// The "ss" configuration part: Shadowsocks access keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/transport/shadowsocks/cipher.h"
#include "sdk/x/configurl/url.h"

namespace configurl {

struct shadowsocksConfig {
  std::string serverAddress;  // host:port as written in the key
  shadowsocks::EncryptionKeyPtr cryptoKey;
  std::vector<uint8_t> prefix;  // salt prefix, possibly empty
};

// Parses an "ss" part in the SIP002 form, or failing that the legacy form
// (whose error is then the one returned).
base::Result<shadowsocksConfig> parseShadowsocksURL(const URL& url);
base::Result<shadowsocksConfig> parseShadowsocksSIP002URL(const URL& url);
base::Result<shadowsocksConfig> parseShadowsocksLegacyBase64URL(const URL& url);

// The bytes of a prefix text: every code point must be at most 255 and
// stands for one byte ("character out of range: %d" otherwise).
base::Result<std::vector<uint8_t>> parseStringPrefix(std::string_view utf8Str);

// Base64 decoding: the URL-safe alphabet without padding, or the standard
// alphabet with padding. Errors read "illegal base64 data at input byte N".
base::Result<std::string> decodeBase64(std::string_view s, bool urlSafeUnpadded);

}  // namespace configurl
