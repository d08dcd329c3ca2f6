#include "sdk/transport/shadowsocks/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "sdk/base/format.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"

namespace shadowsocks {

const Error ErrAuthFailed = base::New("cipher: message authentication failed");

slicepool::Pool udpPool = slicepool::MakePool(clientUDPBufferSize);
// Room for sixteen of the largest sealed chunks (256 KiB): a bulk download
// then takes a quarter of the reads, readiness checks and vectored writes of
// four, about 7 % of its CPU. The buffer is held only while its stream has
// data waiting, so idle connections do not pay for the size.
slicepool::Pool readBufPool = slicepool::MakePool(16 * (2 + 16 + payloadSizeMask + maxTagSize));
slicepool::Pool writeBufPool = slicepool::MakePool(kMaxSaltSize + 2 + 16 + payloadSizeMask + maxTagSize);

namespace {

// The most recent OpenSSL failure as an error, with `what` in front.
Error OpenSSLError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::New(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return base::New(std::string(what) + ": " + text);
}

// Fetched once per process; never freed, like the table itself.
const EVP_CIPHER* FetchCipher(const char* name) {
  if (std::strcmp(name, "AES-128-GCM") == 0) {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return c;
  }
  if (std::strcmp(name, "AES-192-GCM") == 0) {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
    return c;
  }
  if (std::strcmp(name, "AES-256-GCM") == 0) {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c;
  }
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

}  // namespace

AEAD::~AEAD() { EVP_CIPHER_CTX_free(ctx_); }

// Each message only sets the nonce and the direction: the key schedule of
// both constructions serves sealing and opening alike.
Error AEAD::Seal(uint8_t* out, const uint8_t* nonce, const uint8_t* in, size_t n) {
  int outl = 0, finl = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 1, nullptr) != 1 ||
      (n > 0 && EVP_EncryptUpdate(ctx_, out, &outl, in, static_cast<int>(n)) != 1) ||
      EVP_EncryptFinal_ex(ctx_, out + outl, &finl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + n) != 1) {
    return OpenSSLError("seal");
  }
  return Error();
}

Error AEAD::Open(uint8_t* out, const uint8_t* nonce, const uint8_t* in, size_t n) {
  if (n < 16) return ErrAuthFailed;
  size_t clen = n - 16;
  uint8_t tag[16];
  std::memcpy(tag, in + clen, 16);
  int outl = 0, finl = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) {
    return OpenSSLError("open");
  }
  if (clen > 0 && EVP_DecryptUpdate(ctx_, out, &outl, in, static_cast<int>(clen)) != 1) {
    ERR_clear_error();
    return ErrAuthFailed;
  }
  if (EVP_DecryptFinal_ex(ctx_, out + outl, &finl) <= 0) {
    ERR_clear_error();
    return ErrAuthFailed;
  }
  return Error();
}

Result<std::unique_ptr<AEAD>> AEAD::Create(const EVP_CIPHER* cipher, ConstBytes key) {
  if (!cipher) return base::Fail(OpenSSLError("EVP_CIPHER_fetch"));
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) {
    return base::Fail(base::Errorf("AEAD key of %d bytes, want %d", static_cast<int>(key.size()),
                                   EVP_CIPHER_get_key_length(cipher)));
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return base::Fail(OpenSSLError("EVP_CIPHER_CTX_new"));
  if (EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return base::Fail(OpenSSLError("EVP_CipherInit_ex2"));
  }
  return std::unique_ptr<AEAD>(new AEAD(ctx));
}

namespace {

Result<std::unique_ptr<AEAD>> newAesGCM(const cipherSpec& cipher, ConstBytes key) {
  return AEAD::Create(FetchCipher(cipher.evpName), key);
}

Result<std::unique_ptr<AEAD>> newChacha20Poly1305(const cipherSpec& cipher, ConstBytes key) {
  return AEAD::Create(FetchCipher(cipher.evpName), key);
}

}  // namespace

const cipherSpec chacha20IETFPOLY1305Cipher{newChacha20Poly1305, 32, 32, 16, "ChaCha20-Poly1305"};
const cipherSpec aes256GCMCipher{newAesGCM, 32, 32, 16, "AES-256-GCM"};
const cipherSpec aes192GCMCipher{newAesGCM, 24, 24, 16, "AES-192-GCM"};
const cipherSpec aes128GCMCipher{newAesGCM, 16, 16, 16, "AES-128-GCM"};

namespace {

// Upper case by the simple one-to-one mapping. Only ASCII results can match
// a table name, so besides ASCII only the two code points whose upper case
// is ASCII matter: U+0131 (dotless i) and U+017F (long s). Anything else
// non-ASCII yields a NUL, which matches nothing.
std::string UpperForLookup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      continue;
    }
    if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB1) {
      out += 'I';
      ++i;
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      out += 'S';
      ++i;
    } else {
      out += '\0';
    }
  }
  return out;
}

}  // namespace

Result<const cipherSpec*> cipherByName(std::string_view name) {
  std::string up = UpperForLookup(name);
  if (up == "AES-128-GCM" || up == AES128GCM) return &aes128GCMCipher;
  if (up == "AES-192-GCM" || up == AES192GCM) return &aes192GCMCipher;
  if (up == "AES-256-GCM" || up == AES256GCM) return &aes256GCMCipher;
  if (up == CHACHA20IETFPOLY1305 || up == "CHACHA20-IETF-POLY1305") return &chacha20IETFPOLY1305Cipher;
  return base::Fail(Error(std::make_shared<ErrUnsupportedCipher>(std::string(name))));
}

std::vector<uint8_t> simpleEVPBytesToKey(ConstBytes data, size_t keyLen) {
  std::vector<uint8_t> out;
  out.reserve(keyLen + 16);
  uint8_t prev[16];
  size_t prevLen = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  while (out.size() < keyLen) {
    uint8_t digest[16];
    unsigned int dlen = 0;
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    EVP_DigestUpdate(md, prev, prevLen);
    EVP_DigestUpdate(md, data.data(), data.size());
    EVP_DigestFinal_ex(md, digest, &dlen);
    out.insert(out.end(), digest, digest + 16);
    std::memcpy(prev, digest, 16);
    prevLen = 16;
  }
  EVP_MD_CTX_free(md);
  OPENSSL_cleanse(prev, sizeof prev);
  std::vector<uint8_t> key(out.begin(), out.begin() + static_cast<ptrdiff_t>(keyLen));
  OPENSSL_cleanse(out.data(), out.size());
  return key;
}

EncryptionKey::EncryptionKey(const cipherSpec* cipher, std::vector<uint8_t> secret)
    : cipher_(cipher), secret_(std::move(secret)) {}

EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

size_t EncryptionKey::SaltSize() const { return static_cast<size_t>(cipher_->saltSize); }
size_t EncryptionKey::TagSize() const { return static_cast<size_t>(cipher_->tagSize); }

Result<std::unique_ptr<AEAD>> EncryptionKey::NewAEAD(ConstBytes salt) const {
  uint8_t subkey[32];
  size_t keyLen = static_cast<size_t>(cipher_->keySize);
  ConstBytes info(reinterpret_cast<const uint8_t*>(subkeyInfo.data()), subkeyInfo.size());
  if (Error e = hkdfSHA1(secret_, salt, info, Bytes(subkey, keyLen))) return base::Fail(e);
  auto aead = cipher_->newInstance(*cipher_, ConstBytes(subkey, keyLen));
  OPENSSL_cleanse(subkey, sizeof subkey);
  return aead;
}

namespace {

// SHA-1, fetched once per process and never freed.
const EVP_MD* SHA1Digest() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

constexpr size_t kSHA1Len = 20, kSHA1Block = 64;

// HMAC-SHA1 of the concatenated `parts` under `key`, on `ctx`.
bool HmacSHA1(EVP_MD_CTX* ctx, ConstBytes key, std::initializer_list<ConstBytes> parts, uint8_t* out) {
  const EVP_MD* md = SHA1Digest();
  uint8_t k[kSHA1Block] = {};
  unsigned int len = 0;
  bool ok = true;
  if (key.size() > kSHA1Block) {
    ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, k, &len) == 1;
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kSHA1Block], inner[kSHA1Len];
  for (size_t i = 0; i < kSHA1Block; ++i) pad[i] = k[i] ^ 0x36;
  ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, sizeof pad) == 1;
  for (ConstBytes p : parts) ok = ok && (p.empty() || EVP_DigestUpdate(ctx, p.data(), p.size()) == 1);
  ok = ok && EVP_DigestFinal_ex(ctx, inner, &len) == 1;
  for (size_t i = 0; i < kSHA1Block; ++i) pad[i] = k[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, sizeof pad) == 1 &&
       EVP_DigestUpdate(ctx, inner, sizeof inner) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1;
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

}  // namespace

// Written out on the digest: OpenSSL's generic KDF interface costs a digest
// lookup by name and some thirty heap blocks per derivation, twice per
// connection; this costs one context.
Error hkdfSHA1(ConstBytes secret, ConstBytes salt, ConstBytes info, Bytes out) {
  if (out.size() > 255 * kSHA1Len) return base::New("hkdf: output too long");
  if (!SHA1Digest()) return OpenSSLError("EVP_MD_fetch");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return OpenSSLError("EVP_MD_CTX_new");
  uint8_t prk[kSHA1Len], t[kSHA1Len];
  bool ok = HmacSHA1(ctx, salt, {secret}, prk);  // extract
  size_t tLen = 0;
  for (size_t done = 0, i = 1; ok && done < out.size(); ++i) {  // expand
    uint8_t counter = static_cast<uint8_t>(i);
    ok = HmacSHA1(ctx, ConstBytes(prk, sizeof prk), {ConstBytes(t, tLen), info, ConstBytes(&counter, 1)}, t);
    tLen = kSHA1Len;
    size_t n = std::min(kSHA1Len, out.size() - done);
    if (ok) std::memcpy(out.data() + done, t, n);
    done += n;
  }
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
  if (!ok) return OpenSSLError("hkdf");
  return Error();
}

Result<EncryptionKeyPtr> NewEncryptionKey(std::string_view cipherName, std::string_view secretText) {
  auto found = cipherByName(cipherName);
  if (!found) return base::Fail(found.error());
  auto secret = simpleEVPBytesToKey(
      ConstBytes(reinterpret_cast<const uint8_t*>(secretText.data()), secretText.size()),
      static_cast<size_t>((*found)->keySize));
  return std::make_shared<const EncryptionKey>(*found, std::move(secret));
}

namespace {

// Salts come straight from the kernel's generator: OpenSSL's RAND_bytes
// would set up random-generator state in every thread that draws a salt,
// which is kilobytes for each of the thousands of threads a proxy holds.
Error RandomFill(Bytes b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = getrandom(b.data() + done, b.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("random source: %w", base::Errno("getrandom"));
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

class randomSaltGenerator final : public SaltGenerator {
 public:
  Error GetSalt(Bytes salt) const override { return RandomFill(salt); }
};

class prefixSaltGenerator final : public SaltGenerator {
 public:
  explicit prefixSaltGenerator(std::vector<uint8_t> prefix) : prefix(std::move(prefix)) {}
  Error GetSalt(Bytes salt) const override {
    if (prefix.size() > salt.size()) return base::New("prefix is too long");
    if (!prefix.empty()) std::memcpy(salt.data(), prefix.data(), prefix.size());
    return RandomFill(salt.subspan(prefix.size()));
  }

 private:
  const std::vector<uint8_t> prefix;
};

}  // namespace

const SaltGeneratorPtr RandomSaltGenerator = std::make_shared<randomSaltGenerator>();

SaltGeneratorPtr NewPrefixSaltGenerator(std::vector<uint8_t> prefix) {
  return std::make_shared<prefixSaltGenerator>(std::move(prefix));
}

}  // namespace shadowsocks
