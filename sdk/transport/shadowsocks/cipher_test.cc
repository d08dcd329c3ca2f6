/*
 * Checks the Shadowsocks cipher layer against OpenSSL's reference routines and its own round
 * trips. Name lookup is tried in both naming schemes, in mixed case and with names that must fail.
 * The master key is matched against EVP_BytesToKey, and the subkey derivation against OpenSSL's
 * HKDF. Sealing and opening are run in place for every cipher, then with the wrong salt, bit or
 * nonce. Prefix salts are checked for fit and for randomness. Each test makes its own keys and
 * generators, so no state is shared between tests.
 */
#include "sdk/transport/shadowsocks/cipher.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>

#include "sdk/transport/shadowsocks/internal/cipher.h"

namespace shadowsocks {
namespace {

// Copies a string's bytes into a vector without a terminating NUL, so results compare directly
// with byte vectors.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// cipherByName upper-cases before comparing, so every spelling here reaches the table. The long s
// case traces as 0xC5 0xBF to 'S', turning "ae" plus long s into "AES-128-GCM".
TEST(ShadowsocksCipher, LookupByName) {
  struct Case {
    const char* name;
    const cipherSpec* want;
  } cases[] = {
      {"AES-128-GCM", &aes128GCMCipher},
      {"AEAD_AES_128_GCM", &aes128GCMCipher},
      {"aead_aes_128_gcm", &aes128GCMCipher},
      {"Aead_Aes_128_Gcm", &aes128GCMCipher},
      {"aes-192-gcm", &aes192GCMCipher},
      {"AEAD_AES_192_GCM", &aes192GCMCipher},
      {"aes-256-gcm", &aes256GCMCipher},
      {"AEAD_AES_256_GCM", &aes256GCMCipher},
      {"chacha20-ietf-poly1305", &chacha20IETFPOLY1305Cipher},
      {"AEAD_CHACHA20_POLY1305", &chacha20IETFPOLY1305Cipher},
      // The long s upper-cases to S by the simple mapping.
      {"ae\xC5\xBF-128-gcm", &aes128GCMCipher},
  };
  for (const auto& c : cases) {
    auto got = cipherByName(c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Nothing is trimmed, so a leading or trailing blank fails. The error message and Name keep the
  // caller's spelling, not the upper-cased form used for the lookup.
  for (const char* bad : {"AEAD_AES_128_GCM ", "aes-256-cfb", "chacha20-poly1305", "", " aes-128-gcm",
                          "2022-blake3-aes-128-gcm"}) {
    auto got = cipherByName(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), std::string("unsupported cipher ") + bad);
    const auto* unsupported = base::As<ErrUnsupportedCipher>(got.error());
    ASSERT_NE(unsupported, nullptr);
    EXPECT_EQ(unsupported->Name, bad);
  }
}

// EVP_BytesToKey is called with no salt and one round, which is what simpleEVPBytesToKey chains by
// hand. A 16-byte key takes one MD5 block, while 24 and 32 take two, the second hashing the first
// digest then the password; the 24-byte key is cut from those 32 bytes.
TEST(ShadowsocksCipher, MasterKeyIsEVPBytesToKeyWithMD5) {
  for (const char* password : {"", "secret", "a much longer password with blanks and : colons"}) {
    for (const EVP_CIPHER* c : {EVP_aes_128_gcm(), EVP_aes_192_gcm(), EVP_aes_256_gcm()}) {
      size_t keyLen = static_cast<size_t>(EVP_CIPHER_get_key_length(c));
      std::vector<uint8_t> want(keyLen);
      EVP_BytesToKey(c, EVP_md5(), nullptr, reinterpret_cast<const uint8_t*>(password), static_cast<int>(strlen(password)),
                     1, want.data(), nullptr);
      auto pw = Bytes(password);
      EXPECT_EQ(simpleEVPBytesToKey(pw, keyLen), want) << password << " " << keyLen;
    }
  }
  // An empty password is a valid key like any other.
  auto key = NewEncryptionKey("aes-192-gcm", "");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)->SaltSize(), 24u);
  EXPECT_EQ((*key)->TagSize(), 16u);
}

// Sealer and opener are built from the same salt, so HKDF gives both the same subkey and each
// opens what the other sealed.
TEST(ShadowsocksCipher, SealAndOpenInPlaceForEveryCipher) {
  for (const char* name : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    auto key = NewEncryptionKey(name, "pw");
    ASSERT_TRUE(key.has_value());
    std::vector<uint8_t> salt((*key)->SaltSize(), 7);
    auto sealer = (*key)->NewAEAD(salt);
    auto opener = (*key)->NewAEAD(salt);
    ASSERT_TRUE(sealer && opener);
    uint8_t nonce[12] = {1};
    std::vector<uint8_t> msg = Bytes("attack at dawn");
    std::vector<uint8_t> buf = msg;
    // Sixteen extra bytes leave room for the tag that Seal writes after the ciphertext.
    buf.resize(msg.size() + 16);
    ASSERT_FALSE((*sealer)->Seal(buf.data(), nonce, buf.data(), msg.size()));
    // 14 is the length of "attack at dawn".
    EXPECT_NE(std::vector<uint8_t>(buf.begin(), buf.begin() + 14), msg);
    std::vector<uint8_t> sealed = buf;
    ASSERT_FALSE((*opener)->Open(buf.data(), nonce, buf.data(), buf.size())) << name;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 14), msg);
    // Another salt is another subkey; a flipped bit or another nonce fails.
    std::vector<uint8_t> otherSalt((*key)->SaltSize(), 8);
    auto other = (*key)->NewAEAD(otherSalt);
    buf = sealed;
    EXPECT_EQ((*other)->Open(buf.data(), nonce, buf.data(), buf.size()), ErrAuthFailed);
    buf = sealed;
    buf[3] ^= 1;
    EXPECT_EQ((*opener)->Open(buf.data(), nonce, buf.data(), buf.size()), ErrAuthFailed);
    buf = sealed;
    uint8_t nonce2[12] = {2};
    EXPECT_EQ((*opener)->Open(buf.data(), nonce2, buf.data(), buf.size()), ErrAuthFailed);
    // One instance turns from opening to sealing and back.
    buf = sealed;
    ASSERT_FALSE((*opener)->Open(buf.data(), nonce, buf.data(), buf.size())) << name;
    // Sealing the same plaintext with the same key and nonce reproduces the sealed bytes exactly.
    // This shows that Seal's re-initialisation switches the context back to encryption after an
    // Open.
    ASSERT_FALSE((*opener)->Seal(buf.data(), nonce, buf.data(), msg.size()));
    EXPECT_EQ(buf, sealed);
    ASSERT_FALSE((*sealer)->Open(buf.data(), nonce, buf.data(), buf.size())) << name;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 14), msg);
  }
}

// The subkey derivation against OpenSSL's own HKDF, over the lengths that
// matter (keys of 16, 24 and 32 bytes from salts as long) and the edges of
// the construction (an empty salt, a key longer than a SHA-1 block, several
// expansion blocks).
TEST(ShadowsocksCipher, HkdfMatchesOpenSSL) {
  // OpenSSL's HKDF in its default extract-then-expand mode, as the independent result.
  auto reference = [](std::vector<uint8_t> secret, std::vector<uint8_t> salt, std::vector<uint8_t> info,
                      size_t n) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<uint8_t> out(n);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
  };
  auto pattern = [](size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
  };
  // {32, 100} gives a salt longer than a SHA-1 block, which HmacSHA1 hashes down first. {7, 13,
  // 30, 200} needs ceil(200 / 20) = 10 expansion blocks.
  struct Case {
    size_t secret, salt, info, out;
  } cases[] = {
      {16, 16, 9, 16}, {24, 24, 9, 24}, {32, 32, 9, 32}, {32, 0, 9, 32}, {32, 100, 9, 32}, {7, 13, 30, 200},
  };
  for (const Case& c : cases) {
    auto secret = pattern(c.secret, 1), salt = pattern(c.salt, 2), info = pattern(c.info, 3);
    std::vector<uint8_t> got(c.out);
    ASSERT_FALSE(hkdfSHA1(secret, salt, info, got));
    // No salt is a salt of one hash length of zeros; OpenSSL wants it spelt out.
    if (salt.empty()) salt.assign(20, 0);
    EXPECT_EQ(got, reference(secret, salt, info, c.out)) << c.secret << " " << c.salt << " " << c.out;
  }
  // 255 * 20 + 1 = 5101 bytes, one past the HKDF limit, so hkdfSHA1 returns an error before
  // touching a digest.
  std::vector<uint8_t> tooLong(255 * 20 + 1);
  EXPECT_TRUE(hkdfSHA1({}, {}, {}, tooLong));
}

TEST(ShadowsocksCipher, PrefixSaltGenerator) {
  // A prefix exactly as long as the salt fills it; RandomFill then gets an empty span and returns
  // at once.
  std::vector<uint8_t> salt(16);
  std::vector<uint8_t> prefix(16, 0xAB);
  ASSERT_FALSE(NewPrefixSaltGenerator(prefix)->GetSalt(salt));
  EXPECT_EQ(salt, prefix);

  prefix.push_back(0xAB);
  Error e = NewPrefixSaltGenerator(prefix)->GetSalt(salt);
  EXPECT_EQ(e.Message(), "prefix is too long");

  // Two salts whose 30 random bytes match would only happen by negligible chance, so EXPECT_NE
  // shows the tails are drawn fresh each call.
  auto gen = NewPrefixSaltGenerator({0x16, 0x03});
  std::vector<uint8_t> a(32), b(32);
  ASSERT_FALSE(gen->GetSalt(a));
  ASSERT_FALSE(gen->GetSalt(b));
  EXPECT_EQ(a[0], 0x16);
  EXPECT_EQ(a[1], 0x03);
  EXPECT_NE(a, b);

  // An empty prefix skips the copy and leaves the whole salt random.
  auto empty = NewPrefixSaltGenerator({});
  ASSERT_FALSE(empty->GetSalt(a));
  ASSERT_FALSE(empty->GetSalt(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace shadowsocks
