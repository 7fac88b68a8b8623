// Cryptographic helpers of the drive emulator, on OpenSSL 3 EVP: digests (streaming MD5 + SHA-1),
// HMAC-SHA1, AES-128/256-CBC with PKCS#7 padding, RSA-2048 key pairs with PKCS#1 v1.5
// decryption and a strong random source. (Base64 and hexadecimal are util/encoding.h.)
// Thread-safe: every function works on its own objects; a Digester is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace syncagent::emulator {

// `n` bytes from the strong random source.
std::string RandomBytes(size_t n);
// `n` characters drawn from letters and digits.
std::string RandomAlnum(size_t n);

std::string Md5Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string HmacSha1Hex(std::string_view key, std::string_view data);
std::string Sha256Hex(std::string_view data);
// Raw HMAC-SHA256 (32 bytes).
std::string HmacSha256(std::string_view key, std::string_view data);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// MD5 and SHA-1 of a byte stream fed in pieces.
class Digester {
 public:
  Digester();
  ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;
  void Update(const void* data, size_t n);
  // Finishes both digests; the object may not be updated afterwards.
  void Finish();
  const std::string& Md5() const { return md5_; }    // lower-case hex
  const std::string& Sha1() const { return sha1_; }  // lower-case hex
  const std::string& Md5Raw() const { return md5Raw_; }
  uint64_t Size() const { return size_; }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::string md5_, sha1_, md5Raw_;
  uint64_t size_ = 0;
};

// AES-CBC with PKCS#7 padding; the key length picks AES-128 (16) or AES-256 (32).
util::Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                        std::string_view plain);
util::Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                        std::string_view cipher);

// Salted, stretched password digest (PBKDF2-HMAC-SHA256), hex.
std::string PasswordDigest(std::string_view password, std::string_view salt);

// An RSA private key.
class RsaKey {
 public:
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;
  static util::Result<std::unique_ptr<RsaKey>> Generate(int bits);
  static util::Result<std::unique_ptr<RsaKey>> FromPrivatePem(std::string_view pem);
  std::string PrivatePem() const;
  // The public key in PEM subject-public-key-info form.
  std::string PublicPem() const;
  util::Result<std::string> DecryptPkcs1(std::string_view cipher) const;

 private:
  explicit RsaKey(void* pkey) : pkey_(pkey) {}
  void* pkey_;
};

}  // namespace syncagent::emulator
