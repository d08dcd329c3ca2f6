// Shadowsocks AEAD ciphers, keys and salts.
//
// An `EncryptionKey` (cipher plus master key) is made once per access key and
// shared read-only by every connection. Each direction of a stream, and each
// datagram, derives its own subkey from a salt (HKDF-SHA1, info "ss-subkey")
// and gets an `AEAD` of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/io.h"

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace shadowsocks {

using base::Bytes;
using base::ConstBytes;
using base::Error;
using base::Result;

struct cipherSpec;

// Canonical cipher names.
inline constexpr std::string_view CHACHA20IETFPOLY1305 = "AEAD_CHACHA20_POLY1305";
inline constexpr std::string_view AES256GCM = "AEAD_AES_256_GCM";
inline constexpr std::string_view AES192GCM = "AEAD_AES_192_GCM";
inline constexpr std::string_view AES128GCM = "AEAD_AES_128_GCM";


// "cipher: message authentication failed": a sealed message did not open.
extern const Error ErrAuthFailed;

// An AEAD keyed for one direction of a stream or one datagram. Not safe for
// concurrent use; sealing and opening work in place (out == in). The key
// schedule is set up once, at creation; one instance may both seal and open.
class AEAD {
 public:
  // An AEAD of the OpenSSL construction `cipher` keyed with `key`.
  static Result<std::unique_ptr<AEAD>> Create(const EVP_CIPHER* cipher, ConstBytes key);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  size_t NonceSize() const { return 12; }
  size_t Overhead() const { return 16; }
  // Writes the ciphertext of in[0, n) to out, followed by the 16-byte tag.
  Error Seal(uint8_t* out, const uint8_t* nonce, const uint8_t* in, size_t n);
  // Opens in[0, n) (ciphertext then tag, n >= 16) into out: n - 16 bytes of
  // plaintext. ErrAuthFailed when the message was not sealed with this key.
  Error Open(uint8_t* out, const uint8_t* nonce, const uint8_t* in, size_t n);

 private:
  explicit AEAD(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}

  EVP_CIPHER_CTX* ctx_;
};

// "unsupported cipher <Name>", Name as the caller gave it.
class ErrUnsupportedCipher final : public base::ErrorValue {
 public:
  explicit ErrUnsupportedCipher(std::string name) : Name(std::move(name)) {}
  std::string Message() const override { return "unsupported cipher " + Name; }
  std::string Name;
};

// Cipher and master key of an access key. Immutable; share it freely.
class EncryptionKey {
 public:
  EncryptionKey(const cipherSpec* cipher, std::vector<uint8_t> secret);
  ~EncryptionKey();
  EncryptionKey(const EncryptionKey&) = delete;
  EncryptionKey& operator=(const EncryptionKey&) = delete;

  size_t SaltSize() const;
  size_t TagSize() const;
  // A fresh AEAD keyed with the subkey for `salt` (SaltSize bytes), owned by
  // the caller. The salt may be reused after the call.
  Result<std::unique_ptr<AEAD>> NewAEAD(ConstBytes salt) const;

 private:
  const cipherSpec* cipher_;
  std::vector<uint8_t> secret_;
};
using EncryptionKeyPtr = std::shared_ptr<const EncryptionKey>;

// The key for `cipherName` and the password `secretText` (its exact bytes).
Result<EncryptionKeyPtr> NewEncryptionKey(std::string_view cipherName, std::string_view secretText);

// Makes salts. Implementations are immutable and safe for concurrent use.
class SaltGenerator {
 public:
  virtual ~SaltGenerator() = default;
  // Fills all of `salt`.
  virtual Error GetSalt(Bytes salt) const = 0;
};
using SaltGeneratorPtr = std::shared_ptr<const SaltGenerator>;

// Salts from the cryptographic random source: the default everywhere.
extern const SaltGeneratorPtr RandomSaltGenerator;
// Salts that start with `prefix`, the rest random; "prefix is too long" when
// the prefix does not fit the salt.
SaltGeneratorPtr NewPrefixSaltGenerator(std::vector<uint8_t> prefix);

}  // namespace shadowsocks
