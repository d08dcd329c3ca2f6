/*
 * Tests "ss" key parsing through ParseConfig in both the SIP002 and the legacy form, with exact
 * error messages that must never include the password. It also tests the base64 and prefix helpers
 * on their own. Parsed keys are compared by what they seal, not by their fields. The last two
 * tests build dialers and listeners through the default providers; one of them dials a local
 * listener to show where an oversized prefix fails.
 */
#include "sdk/x/configurl/shadowsocks.h"

#include <gtest/gtest.h>

#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/configurl/config.h"

namespace configurl {
namespace {

using testutil::Base64;
using testutil::Base64URL;

// Whether two keys seal alike (same cipher and master key).
bool SameKey(const shadowsocks::EncryptionKey& a, const shadowsocks::EncryptionKey& b) {
  // Seals 16 zero bytes in place under a salt of all 3s and a zero nonce, with room for 16 more
  // bytes of tag; equal output means the same cipher and master key. Salt sizes are compared first
  // because they size the salt.
  if (a.SaltSize() != b.SaltSize()) return false;
  std::vector<uint8_t> salt(a.SaltSize(), 3);
  uint8_t nonce[12] = {};
  std::vector<uint8_t> x(32, 0), y(32, 0);
  (void)(*a.NewAEAD(salt))->Seal(x.data(), nonce, x.data(), 16);
  (void)(*b.NewAEAD(salt))->Seal(y.data(), nonce, y.data(), 16);
  return x == y;
}

// Goes through ParseConfig as the providers do, then parses only the resulting URL, with no
// transport built.
base::Result<shadowsocksConfig> Parse(const std::string& text) {
  auto config = ParseConfig(text);
  if (!config) return base::Fail(config.error());
  return parseShadowsocksURL((*config)->URL);
}

// A '/' cannot stand in user information; keys write it %2F.
std::string Slash2F(std::string s) {
  std::string out;
  for (char c : s) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

TEST(ShadowsocksKey, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string server;
    const char* cipher;
    std::string password;
    std::vector<uint8_t> prefix;
  } cases[] = {
      {"SIP002, URL-safe base64", "ss://" + Base64URL("aes-256-gcm:secret") + "@127.0.0.1:8388", "127.0.0.1:8388",
       "aes-256-gcm", "secret", {}},
      {"SIP002, base64 with + and padding", "ss://" + Base64("aes-128-gcm:>>>>") + "@h.example:1#x", "h.example:1",
       "aes-128-gcm", ">>>>", {}},
      {"SIP002, base64 password with colons", "ss://" + Base64URL("chacha20-ietf-poly1305:a:b:") + "@[::1]:8388",
       "[::1]:8388", "chacha20-ietf-poly1305", "a:b:", {}},
      {"SIP002, plain", "ss://AEAD_CHACHA20_POLY1305:abc123@[::1]:8388/path?plugin=p", "[::1]:8388",
       "chacha20-ietf-poly1305", "abc123", {}},
      {"SIP002, plain, '!' used re-encoded", "ss://aes-128-gcm:pa!ss@1.2.3.4:5", "1.2.3.4:5", "aes-128-gcm",
       "pa%21ss", {}},
      {"SIP002, plain, empty password", "ss://Aes-192-Gcm:@1.2.3.4:5", "1.2.3.4:5", "aes-192-gcm", "", {}},
      {"SIP002, prefix", "ss://" + Base64URL("aes-128-gcm:p") + "@1.2.3.4:5?prefix=%16%03%01", "1.2.3.4:5",
       "aes-128-gcm", "p", {0x16, 0x03, 0x01}},
      {"SIP002, prefix byte 0xFF", "ss://" + Base64URL("aes-128-gcm:p") + "@1.2.3.4:5?prefix=%C3%BF&prefix=zz",
       "1.2.3.4:5", "aes-128-gcm", "p", {0xFF}},
      {"SIP002, prefix with '+' as a blank", "ss://" + Base64URL("aes-128-gcm:p") + "@1.2.3.4:5?prefix=a+b",
       "1.2.3.4:5", "aes-128-gcm", "p", {'a', ' ', 'b'}},
      {"legacy", "ss://" + Base64URL("aes-128-gcm:test@192.0.2.1:8388") + "#tag", "192.0.2.1:8388", "aes-128-gcm",
       "test", {}},
      {"legacy without a port", "ss://" + Base64URL("aes-128-gcm:test@192.0.2.1"), "192.0.2.1", "aes-128-gcm", "test",
       {}},
      {"legacy, inner prefix", "ss://" + Base64URL("aes-128-gcm:t@h:1/?prefix=%01") + "?prefix=%02", "h:1",
       "aes-128-gcm", "t", {0x01}},
      {"legacy, user information not decoded twice", "ss://" + Base64URL("aes-128-gcm:" + Base64URL("x") + "@h:1"),
       "h:1", "aes-128-gcm", Base64URL("x"), {}},
  };
  // The cases show several things. Plain user information is used in its escaped form, so "pa!ss"
  // is keyed as "pa%21ss", and cipher names match regardless of case. Only the first prefix
  // counts. The legacy form ignores the outer query and does not decode user information a second
  // time.
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->serverAddress, c.server) << c.name;
    EXPECT_TRUE(SameKey(*got->cryptoKey, **shadowsocks::NewEncryptionKey(c.cipher, c.password))) << c.name;
    EXPECT_EQ(got->prefix, c.prefix) << c.name;
  }
}

TEST(ShadowsocksKey, Failures) {
  const std::string secretLegacy = "ss://" + Base64URL("aes-128-gcm:TopSecret@h:1") + "!";  // not base64 any more
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // message, or its beginning when it ends in ": "
  } cases[] = {
      {"no host", "ss://", "host not specified"},
      {"SIP002 error is replaced by the legacy one", "ss://" + Base64URL("rc4-md5:pw") + "@1.2.3.4:5",
       "failed to decode host string: "},
      {"standard base64 with a slash", "ss://" + Slash2F(Base64("aes-128-gcm:?>?")) + "@1.2.3.4:5",
       "failed to decode host string: "},
      {"legacy, unsupported cipher", "ss://" + Base64URL("aes-128-cfb:pw@h:1"),
       "failed to create cipher: unsupported cipher aes-128-cfb"},
      {"legacy, no user information", "ss://" + Base64URL("h:1"), "invalid user info"},
      {"legacy, no colon", "ss://" + Base64URL("aes-128-gcm@h:1"), "invalid cipher info: no ':' separator"},
      {"legacy, not a URL", "ss://" + Base64URL("aes-128-gcm:p@h:1\x01"), "failed to parse config part: "},
      {"legacy, prefix out of range", "ss://" + Base64URL("aes-128-gcm:p@h:1?prefix=%E2%82%AC"),
       "failed to parse prefix: character out of range: 8364"},
      {"legacy, text not decodable", secretLegacy, "failed to decode host string: "},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    std::string msg = got.error().Message();
    // A want ending in ": " is matched only as the start of the message, leaving the wrapped
    // decoder text unchecked.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(msg.rfind(c.want, 0), 0u) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
    EXPECT_EQ(msg.find("TopSecret"), std::string::npos) << c.name;
  }
  // A failing SIP002 prefix, with a legacy fallback that fails as well.
  auto got = Parse("ss://" + Base64URL("aes-128-gcm:p") + "@1.2.3.4:5?prefix=%FF");
  ASSERT_FALSE(got.has_value());
  auto sip =
      parseShadowsocksSIP002URL((*ParseConfig("ss://" + Base64URL("aes-128-gcm:p") + "@1.2.3.4:5?prefix=%FF"))->URL);
  EXPECT_EQ(sip.error().Message(), "failed to parse prefix: character out of range: 65533");
}

// Example: "-_8" is 62, 63, 60, that is 111110 111111 111100, giving 0xFB and 0xFF with 2 zero
// bits left over; "+/8=" is the same in the standard alphabet.
TEST(ShadowsocksKey, Base64Decoding) {
  EXPECT_EQ(*decodeBase64("YWJj", true), "abc");
  EXPECT_EQ(*decodeBase64("YWI", true), "ab");
  EXPECT_EQ(*decodeBase64("", true), "");
  EXPECT_EQ(*decodeBase64("YWI=", false), "ab");
  EXPECT_EQ(*decodeBase64("-_8", true), "\xfb\xff");
  EXPECT_EQ(*decodeBase64("+/8=", false), "\xfb\xff");
  // In the URL-safe form, '=' and '+' are outside the alphabet and a lone last character is
  // rejected. In the padded form, missing, extra or misplaced padding fails, and so does '-'.
  for (const char* bad : {"YWI=", "Y", "YW!j", "+/8"}) EXPECT_FALSE(decodeBase64(bad, true).has_value()) << bad;
  for (const char* bad : {"YWI", "YWI==", "YQ=a", "Y===", "-_8="}) EXPECT_FALSE(decodeBase64(bad, false).has_value()) << bad;
  // '!' is the third character, offset 2.
  EXPECT_EQ(decodeBase64("YW!j", true).error().Message(), "illegal base64 data at input byte 2");
}

// "\xC2\xA8" is U+00A8, the single byte 0xA8. "\xC4\x80" is U+0100, one past the range. A lone
// "\xFF" or a truncated "\xC3" becomes U+FFFD.
TEST(ShadowsocksKey, PrefixText) {
  EXPECT_EQ(*parseStringPrefix("\x16\x03\x01"), (std::vector<uint8_t>{0x16, 0x03, 0x01}));
  EXPECT_EQ(*parseStringPrefix("\xC2\xA8"), (std::vector<uint8_t>{0xA8}));
  EXPECT_EQ(parseStringPrefix("ab\xFF").error().Message(), "character out of range: 65533");
  EXPECT_EQ(parseStringPrefix("\xC4\x80").error().Message(), "character out of range: 256");
  EXPECT_EQ(parseStringPrefix("\xC3").error().Message(), "character out of range: 65533");
}

TEST(ShadowsocksKey, RegistryBuildsAllThreeKinds) {
  auto providers = NewDefaultProviders();
  auto ctx = base::Context::Background();
  std::string key = "ss://" + Base64URL("aes-128-gcm:p") + "@127.0.0.1:9";
  EXPECT_TRUE(providers->NewStreamDialer(ctx, key).has_value());
  EXPECT_TRUE(providers->NewPacketDialer(ctx, key).has_value());
  EXPECT_TRUE(providers->NewPacketListener(ctx, key).has_value());
  // The base is built before the key is looked at.
  auto bad = providers->NewStreamDialer(ctx, "foo:1|ss://nonsense");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "config type 'foo' is not registered");
  // "nonsense!" has no user information, so the SIP002 form fails on its key; the legacy form then
  // fails because '!' is not base64.
  bad = providers->NewStreamDialer(ctx, "ss://nonsense!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("failed to decode host string: ", 0), 0u);
}

// The listener is never accepted from, yet the kernel still completes the TCP connection. The
// 17-byte prefix cannot fit the 16-byte salt of aes-128-gcm, so the failure comes when the first
// header is written.
TEST(ShadowsocksKey, PrefixLongerThanTheSaltFailsEveryDial) {
  auto server = std::move(*transport::TCPListener::Listen("127.0.0.1:0"));
  auto providers = NewDefaultProviders();
  auto ctx = base::Context::Background();
  auto dialer = providers->NewStreamDialer(
      ctx, "ss://" + Base64URL("aes-128-gcm:p") + "@" + server->Addr()->String() + "?prefix=0123456789abcdefg");
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  auto c = (*dialer)->DialStream(ctx, "example.com:443");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "failed to write target address");
}

}  // namespace
}  // namespace configurl
