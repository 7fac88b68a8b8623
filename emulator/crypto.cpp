/*
 * Wraps OpenSSL calls behind functions that take and return strings, so callers handle no OpenSSL
 * types. One-shot digests share DigestHex, and both AES directions share AesCbc. Digester keeps
 * two hash contexts that see the same bytes; its digest getters are filled by Finish, which must
 * come after the last Update. RsaKey owns one key, made by Generate or read from PEM, and frees it
 * when destroyed.
 */
#include "crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "util/encoding.h"

namespace syncagent::emulator {

using util::Error;
using util::Result;

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::abort();  // no strong randomness: nothing safe can be done
  }
  return out;
}

std::string RandomAlnum(size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    // Bytes from 248 up are dropped, so one round can fall short of n and the outer loop draws
    // again. Without the drop, the first 8 characters would turn up more often, as 256 = 4 * 62 +
    // 8.
    for (unsigned char c : RandomBytes(n)) {
      if (c < 248 && out.size() < n) out.push_back(alphabet[c % 62]);  // 248 = 4 * 62: no bias
    }
  }
  return out;
}

namespace {
// The hex text is twice the digest length: 32 characters for MD5, 40 for SHA-1 and 64 for SHA-256.
std::string DigestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}
}  // namespace

std::string Md5Hex(std::string_view data) { return DigestHex(EVP_md5(), data); }
std::string Sha1Hex(std::string_view data) { return DigestHex(EVP_sha1(), data); }

std::string HmacSha1Hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string Sha256Hex(std::string_view data) { return DigestHex(EVP_sha256(), data); }

// Returns raw bytes, not hex, so the result can serve directly as the key of a further HMAC.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both. Only the
  // content comparison takes constant time; a length difference returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Defined here so that the header needs no OpenSSL includes. For the same reason the Digester
// destructor is defaulted in this file, where Ctx is complete.
struct Digester::Ctx {
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
  ~Ctx() {
    EVP_MD_CTX_free(md5);
    EVP_MD_CTX_free(sha1);
  }
};

Digester::Digester() : ctx_(std::make_unique<Ctx>()) {
  EVP_DigestInit_ex(ctx_->md5, EVP_md5(), nullptr);
  EVP_DigestInit_ex(ctx_->sha1, EVP_sha1(), nullptr);
}
Digester::~Digester() = default;

void Digester::Update(const void* data, size_t n) {
  EVP_DigestUpdate(ctx_->md5, data, n);
  EVP_DigestUpdate(ctx_->sha1, data, n);
  size_ += n;
}

// Closes both contexts, so it is called once. MD5 is kept raw as well as in hex; out and len are
// reused for SHA-1 after the MD5 bytes have been copied.
void Digester::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md5, out, &len);
  md5Raw_.assign(reinterpret_cast<char*>(out), len);
  md5_ = util::HexEncode(md5Raw_);
  EVP_DigestFinal_ex(ctx_->sha1, out, &len);
  sha1_ = util::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

namespace {
// The key length picks the cipher, and the IV must be one block of 16 bytes. Encryption always
// adds 1 to 16 bytes of padding: 20 bytes become 32, and 16 also become 32. Ciphertext is
// therefore never empty and always a multiple of 16.
Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv,
                           std::string_view in) {
  const EVP_CIPHER* cipher = key.size() == 32   ? EVP_aes_256_cbc()
                             : key.size() == 16 ? EVP_aes_128_cbc()
                                                : nullptr;
  if (cipher == nullptr || iv.size() != 16) return Error("bad AES key or IV length");
  if (!encrypt && (in.empty() || in.size() % 16 != 0)) {
    return Error("ciphertext is not a multiple of the block size");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1) {
    return Error("AES init failed");
  }
  // The 32 spare bytes leave room for the padding block; the string is cut to the real length at
  // the end.
  std::string out(in.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The final call writes behind the n1 bytes already produced. When decrypting it also checks the
  // padding, where a wrong key usually shows up.
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return Error(encrypt ? "AES encryption failed" : "bad padding");
  }
  out.resize(n1 + n2);
  return out;
}
}  // namespace

Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view plain) {
  return AesCbc(true, key, iv, plain);
}
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view cipher) {
  return AesCbc(false, key, iv, cipher);
}

// The same password and salt always give the same 64 hex characters. Changing the iteration count
// changes the result, so digests stored earlier would no longer match.
std::string PasswordDigest(std::string_view password, std::string_view salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 10000, EVP_sha256(), sizeof out, out);
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}

RsaKey::~RsaKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

Result<std::unique_ptr<RsaKey>> RsaKey::Generate(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return Error("RSA key generation failed");
  // The constructor is private, so make_unique cannot be used here; the new object takes over the
  // key.
  return std::unique_ptr<RsaKey>(new RsaKey(key));
}

Result<std::unique_ptr<RsaKey>> RsaKey::FromPrivatePem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return Error("bad private key PEM");
  return std::unique_ptr<RsaKey>(new RsaKey(key));
}

namespace {
// Takes ownership of the BIO. The text is copied before the free because data points into the
// BIO's own memory.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}
}  // namespace

// No cipher is passed, so the PEM text holds the key unencrypted; FromPrivatePem reads it back.
std::string RsaKey::PrivatePem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(pkey_), nullptr, nullptr, 0, nullptr,
                           nullptr);
  return BioText(bio);
}

std::string RsaKey::PublicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY*>(pkey_));
  return BioText(bio);
}

Result<std::string> RsaKey::DecryptPkcs1(std::string_view cipher) const {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(pkey_), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return Error("RSA init failed");
  }
  size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  // The call without an output buffer only asks for the largest possible length, 256 bytes for a
  // 2048-bit key. The second call decrypts and sets len to the real message length, to which the
  // string is then cut.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, cipher.size()) != 1) {
    return Error("RSA decryption failed");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       cipher.size()) != 1) {
    return Error("RSA decryption failed");
  }
  out.resize(len);
  return out;
}

}  // namespace syncagent::emulator
