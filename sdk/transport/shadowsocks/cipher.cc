#include "sdk/transport/shadowsocks/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "sdk/base/format.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"

namespace shadowsocks {

const Error ErrAuthFailed = base::New("cipher: message authentication failed");
const Error ErrShortBuffer = base::New("short buffer");

slicepool::Pool udpPool = slicepool::MakePool(clientUDPBufferSize);
// Room for four of the largest sealed chunks: stream reads and writes move
// several chunks per system call.
slicepool::Pool readBufPool = slicepool::MakePool(4 * (2 + 16 + payloadSizeMask + maxTagSize));
slicepool::Pool writeBufPool = slicepool::MakePool(maxSaltSize + 2 + 16 + payloadSizeMask + maxTagSize);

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

AEAD::AEAD(const EVP_CIPHER* cipher, ConstBytes key) : cipher_(cipher), key_(key.begin(), key.end()) {}

AEAD::~AEAD() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

Error AEAD::Init(bool seal) {
  if (!ctx_) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) return OpenSSLError("EVP_CIPHER_CTX_new");
  }
  // The key schedule is set up once; each message then only changes the nonce.
  if (EVP_CipherInit_ex2(ctx_, cipher_, key_.data(), nullptr, seal ? 1 : 0, nullptr) != 1) {
    return OpenSSLError("EVP_CipherInit_ex2");
  }
  mode_ = seal ? 1 : 0;
  return Error();
}

Error AEAD::Seal(uint8_t* out, const uint8_t* nonce, const uint8_t* in, size_t n) {
  if (mode_ != 1) {
    if (Error e = Init(true)) return e;
  }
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
  if (mode_ != 0) {
    if (Error e = Init(false)) return e;
  }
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
  std::unique_ptr<AEAD> a(new AEAD(cipher, key));
  // Key schedule now, so that a failure shows at construction.
  if (Error e = a->Init(true)) return base::Fail(e);
  return a;
}

namespace {

Result<std::unique_ptr<AEAD>> newAesGCM(const CipherSpec& cipher, ConstBytes key) {
  return AEAD::Create(FetchCipher(cipher.evpName), key);
}

Result<std::unique_ptr<AEAD>> newChacha20Poly1305(const CipherSpec& cipher, ConstBytes key) {
  return AEAD::Create(FetchCipher(cipher.evpName), key);
}

}  // namespace

const CipherSpec chacha20IETFPOLY1305Cipher{newChacha20Poly1305, 32, 32, 16, "ChaCha20-Poly1305"};
const CipherSpec aes256GCMCipher{newAesGCM, 32, 32, 16, "AES-256-GCM"};
const CipherSpec aes192GCMCipher{newAesGCM, 24, 24, 16, "AES-192-GCM"};
const CipherSpec aes128GCMCipher{newAesGCM, 16, 16, 16, "AES-128-GCM"};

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

Result<const CipherSpec*> cipherByName(std::string_view name) {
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

EncryptionKey::EncryptionKey(const CipherSpec* cipher, std::vector<uint8_t> secret)
    : cipher_(cipher), secret_(std::move(secret)) {}

EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

size_t EncryptionKey::SaltSize() const { return static_cast<size_t>(cipher_->saltSize); }
size_t EncryptionKey::TagSize() const { return static_cast<size_t>(cipher_->tagSize); }

Result<std::unique_ptr<AEAD>> EncryptionKey::NewAEAD(ConstBytes salt) const {
  static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!hkdf) return base::Fail(OpenSSLError("EVP_KDF_fetch"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(hkdf);
  if (!kctx) return base::Fail(OpenSSLError("EVP_KDF_CTX_new"));
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret_.data()), secret_.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(subkeyInfo.data()),
                                        subkeyInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  uint8_t subkey[32];
  size_t keyLen = static_cast<size_t>(cipher_->keySize);
  int ok = EVP_KDF_derive(kctx, subkey, keyLen, params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return base::Fail(OpenSSLError("hkdf"));
  auto aead = cipher_->newInstance(*cipher_, ConstBytes(subkey, keyLen));
  OPENSSL_cleanse(subkey, sizeof subkey);
  return aead;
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

class RandomSalts final : public SaltGenerator {
 public:
  Error GetSalt(Bytes salt) const override { return RandomFill(salt); }
};

class PrefixSalts final : public SaltGenerator {
 public:
  explicit PrefixSalts(std::vector<uint8_t> prefix) : prefix(std::move(prefix)) {}
  Error GetSalt(Bytes salt) const override {
    if (prefix.size() > salt.size()) return base::New("prefix is too long");
    if (!prefix.empty()) std::memcpy(salt.data(), prefix.data(), prefix.size());
    return RandomFill(salt.subspan(prefix.size()));
  }

 private:
  const std::vector<uint8_t> prefix;
};

}  // namespace

const SaltGeneratorPtr RandomSaltGenerator = std::make_shared<RandomSalts>();

SaltGeneratorPtr NewPrefixSaltGenerator(std::vector<uint8_t> prefix) {
  return std::make_shared<PrefixSalts>(std::move(prefix));
}

}  // namespace shadowsocks
