// Option parsing and builders of the "ss" type: access keys become
// Shadowsocks stream dialers, packet listeners and packet dialers.
#include "sdk/x/configurl/shadowsocks.h"

#include "sdk/base/format.h"
#include "sdk/transport/shadowsocks/packet.h"
#include "sdk/transport/shadowsocks/stream_dialer.h"
#include "sdk/transport/udp.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"

namespace configurl {

namespace {

// Maps one character to its 6-bit value; the two alphabets differ only at 62 and 63. Any other
// character, '=' included, gives -1.
int Base64Value(unsigned char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

base::Error CorruptInput(size_t at) { return base::Errorf("illegal base64 data at input byte %d", at); }

// One code point of UTF-8 text at s[i], with its length; an invalid or
// truncated sequence is U+FFFD of length 1.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  // Leads 0xC0 and 0xC1 could only start overlong forms and are left out. Example: C2 A8 gives (2
  // << 6) | 0x28 = 0xA8, length 2.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) return {(b0 & 0x1Fu) << 6 | (byte(i + 1) & 0x3Fu), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The narrowed second-byte range rejects overlong forms after E0 and the surrogates
    // U+D800..U+DFFF after ED.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(i + 1, lo, hi) && cont(i + 2)) {
      return {(b0 & 0x0Fu) << 12 | (byte(i + 1) & 0x3Fu) << 6 | (byte(i + 2) & 0x3Fu), 3};
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 the second byte must be at least 0x90, which rules out overlong forms. After F4 it
    // must be at most 0x8F, which keeps the value at or below U+10FFFF. Leads above F4 fall
    // through.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3)) {
      return {(b0 & 0x07u) << 18 | (byte(i + 1) & 0x3Fu) << 12 | (byte(i + 2) & 0x3Fu) << 6 | (byte(i + 3) & 0x3Fu),
              4};
    }
  }
  // A lone 0xFF, a stray continuation byte, or a lead cut off at the end such as "\xC3" all land
  // here and consume one byte.
  return {0xFFFD, 1};
}

// Without user information the text is empty, which later fails in KeyOf for lack of a colon.
std::string UserInfoText(const URL& url) { return url.User ? url.User->String() : std::string(); }

// Only the first "prefix" value counts, and query decoding has already turned '+' into a blank. An
// absent or empty value means no prefix.
base::Result<std::vector<uint8_t>> PrefixOf(const URL& url) {
  std::string text = ParseQuery(url.RawQuery).values.Get("prefix");
  if (text.empty()) return std::vector<uint8_t>();
  auto prefix = parseStringPrefix(text);
  if (!prefix) return base::Fail(base::Errorf("failed to parse prefix: %w", prefix.error()));
  return prefix;
}

// Splits at the first colon only, so the password may hold colons: "chacha20-ietf-poly1305:a:b:"
// gives the password "a:b:".
base::Result<shadowsocks::EncryptionKeyPtr> KeyOf(std::string_view cipherInfo) {
  size_t colon = cipherInfo.find(':');
  if (colon == std::string_view::npos) return base::Fail(base::New("invalid cipher info: no ':' separator"));
  auto key = shadowsocks::NewEncryptionKey(cipherInfo.substr(0, colon), cipherInfo.substr(colon + 1));
  if (!key) return base::Fail(base::Errorf("failed to create cipher: %w", key.error()));
  return key;
}

}  // namespace

// Each character adds 6 bits to acc, and a byte is emitted as soon as 8 bits are held; bits
// shifted past the top of acc are never read. Example: "YWI" is 24, 22, 8. After W, acc is 1558,
// and 1558 >> 4 is 97 ('a'). After I, bits goes from 10 to 2, and (99720 >> 2) & 0xFF is 98 ('b');
// the last 2 bits are dropped.
base::Result<std::string> decodeBase64(std::string_view s, bool urlSafeUnpadded) {
  std::string out;
  out.reserve(s.size() * 3 / 4 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Only the padded form stops at '='; in the URL-safe form '=' is outside the alphabet and
    // fails at its own offset.
    if (c == '=' && !urlSafeUnpadded) break;
    int v = Base64Value(c, urlSafeUnpadded);
    if (v < 0) return base::Fail(CorruptInput(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  size_t dataLen = i;
  // A single leftover character in the last quantum holds 6 bits, not a whole byte: "Y" fails at
  // offset 1.
  if (dataLen % 4 == 1) return base::Fail(CorruptInput(dataLen));
  if (!urlSafeUnpadded) {
    // Padding must complete the last quantum exactly, and nothing may follow.
    size_t pad = s.size() - dataLen;
    size_t want = dataLen % 4 == 0 ? 0 : 4 - dataLen % 4;
    // Example: "YWI" needs one '=' and has none, so it fails at 3. "YWI==" has one too many and
    // fails at 4. "YQ=a" has the right count but fails at the 'a', offset 3.
    if (pad != want) return base::Fail(CorruptInput(pad < want ? s.size() : dataLen + want));
    for (size_t k = dataLen; k < s.size(); ++k) {
      if (s[k] != '=') return base::Fail(CorruptInput(k));
    }
  }
  return out;
}

// Each decoded code point becomes one byte, so "\xC3\xBF" (U+00FF) gives 0xFF. Invalid UTF-8
// decodes to U+FFFD and fails as 65533.
base::Result<std::vector<uint8_t>> parseStringPrefix(std::string_view utf8Str) {
  std::vector<uint8_t> out;
  out.reserve(utf8Str.size());
  for (size_t i = 0; i < utf8Str.size();) {
    auto [r, n] = DecodeRune(utf8Str, i);
    if (r > 255) return base::Fail(base::Errorf("character out of range: %d", r));
    out.push_back(static_cast<uint8_t>(r));
    i += n;
  }
  return out;
}

// The user information is tried as URL-safe unpadded base64, then as standard padded base64, and
// is used as it stands only if neither decodes. Plain "method:password" text holds a colon, which
// neither alphabet has. The server address is the URL host together with its port.
base::Result<shadowsocksConfig> parseShadowsocksSIP002URL(const URL& url) {
  if (url.Host.empty()) return base::Fail(base::New("host not specified"));
  shadowsocksConfig config;
  config.serverAddress = url.Host;
  std::string userInfo = UserInfoText(url);
  std::string cipherInfo;
  if (auto d = decodeBase64(userInfo, true)) {
    cipherInfo = std::move(*d);
  } else if (auto d2 = decodeBase64(userInfo, false)) {
    cipherInfo = std::move(*d2);
  } else {
    cipherInfo = userInfo;
  }
  auto key = KeyOf(cipherInfo);
  if (!key) return base::Fail(key.error());
  config.cryptoKey = std::move(*key);
  auto prefix = PrefixOf(url);
  if (!prefix) return base::Fail(prefix.error());
  config.prefix = std::move(*prefix);
  return config;
}

// Here the whole key is base64 in the host. The decoded text is rejoined with the lowercased
// scheme and any fragment, then parsed again. Address, key and prefix all come from that inner
// URL, so an outer query is ignored, and the address may lack a port.
base::Result<shadowsocksConfig> parseShadowsocksLegacyBase64URL(const URL& url) {
  if (url.Host.empty()) return base::Fail(base::New("host not specified"));
  // The decoder's error only: the text itself holds the password.
  auto decoded = decodeBase64(url.Host, true);
  if (!decoded) return base::Fail(base::Errorf("failed to decode host string: %w", decoded.error()));
  std::string text = ToLowerASCII(url.Scheme) + "://" + *decoded;
  if (!url.Fragment.empty()) text += "#" + url.Fragment;
  auto inner = ParseURL(text);
  if (!inner) return base::Fail(base::Errorf("failed to parse config part: %w", inner.error()));
  if (!inner->User) return base::Fail(base::New("invalid user info"));
  shadowsocksConfig config;
  auto key = KeyOf(UserInfoText(*inner));
  if (!key) return base::Fail(key.error());
  config.serverAddress = inner->Host;
  config.cryptoKey = std::move(*key);
  auto prefix = PrefixOf(*inner);
  if (!prefix) return base::Fail(prefix.error());
  config.prefix = std::move(*prefix);
  return config;
}

base::Result<shadowsocksConfig> parseShadowsocksURL(const URL& url) {
  if (auto config = parseShadowsocksSIP002URL(url)) return config;
  return parseShadowsocksLegacyBase64URL(url);
}

namespace {

// Shared by the packet dialer and packet listener types. The base packet dialer is built before
// the key is parsed, so its errors come first.
base::Result<transport::PacketListenerPtr> NewShadowsocksPacketListener(ProviderContainer* c,
                                                                       const base::Context& ctx,
                                                                       const ConfigPtr& config) {
  auto base = c->PacketDialers.NewInstance(ctx, config->BaseConfig);
  if (!base) return base::Fail(base.error());
  auto ss = parseShadowsocksURL(config->URL);
  if (!ss) return base::Fail(ss.error());
  // The prefix is for streams only: datagrams always use random salts.
  auto endpoint = std::make_shared<transport::PacketDialerEndpoint>(std::move(*base), ss->serverAddress);
  return shadowsocks::NewPacketListener(std::move(endpoint), ss->cryptoKey);
}

}  // namespace

// The builders keep a pointer to the container, so it must outlive them.
void RegisterShadowsocks(ProviderContainer& container) {
  ProviderContainer* c = &container;
  c->StreamDialers.RegisterType(
      "ss", [c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        auto base = c->StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!base) return base::Fail(base.error());
        auto ss = parseShadowsocksURL(config->URL);
        if (!ss) return base::Fail(ss.error());
        auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(std::move(*base), ss->serverAddress);
        auto dialer = shadowsocks::NewStreamDialer(std::move(endpoint), ss->cryptoKey);
        if (!dialer) return base::Fail(dialer.error());
        // The prefix length is not checked here; a prefix longer than the salt fails each dial
        // instead of this build.
        if (!ss->prefix.empty()) (*dialer)->SaltGenerator = shadowsocks::NewPrefixSaltGenerator(ss->prefix);
        return transport::StreamDialerPtr(std::move(*dialer));
      });
  c->PacketDialers.RegisterType(
      "ss", [c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::PacketDialerPtr> {
        auto listener = NewShadowsocksPacketListener(c, ctx, config);
        if (!listener) return base::Fail(listener.error());
        return transport::PacketDialerPtr(std::make_shared<transport::PacketListenerDialer>(std::move(*listener)));
      });
  c->PacketListeners.RegisterType("ss", [c](const base::Context& ctx, const ConfigPtr& config) {
    return NewShadowsocksPacketListener(c, ctx, config);
  });
}

}  // namespace configurl
