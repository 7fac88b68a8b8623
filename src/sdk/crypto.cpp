/*
 * Wraps OpenSSL for the cloud client: random bytes, MD5, SHA-1 and HMAC-SHA1 digests, AES-128-CBC
 * and RSA encryption. The AES functions add and strip the padding themselves and leave whole
 * blocks to one shared cipher routine. An RSA public key is first parsed from PEM text and then
 * passed to the encryption. Operations that return a result report failure as a message, with
 * OpenSSL's own reason where there is one.
 */
#include "sdk/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "util/encoding.h"
#include "util/format.h"

namespace syncagent::sdk {

namespace {

// Reports the oldest queued error and clears the rest, so leftovers do not show up in a later,
// unrelated failure.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The free function is a template argument, so the smart pointers need no stored deleter. It must
// return void, which BIO_free_all does and BIO_free does not.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Runs AES-128-CBC over whole blocks without OpenSSL's own padding.
util::Result<std::string> aesCbc(bool encrypt, std::string_view key, std::string_view iv,
                                 std::string_view in) {
  // OpenSSL receives bare pointers without lengths, so a shorter key or IV would be read past its
  // end.
  if (key.size() != 16) return util::Error("crypto/aes: invalid key size");
  if (iv.size() != 16) return util::Error("IV length must equal block size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes(key), bytes(iv),
                                encrypt ? 1 : 0) != 1) {
    return util::Error(opensslError("aes init"));
  }
  // With padding off, the final step fails unless the input is a multiple of 16 bytes; both
  // callers ensure that.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // An update may write up to one block more than its input; the resize below cuts the string to
  // what was written.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, bytes(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return util::Error(opensslError("aes"));
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

util::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return util::Error(opensslError("random source failed"));
  }
  return out;
}

std::string Md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Md5Hex(std::string_view data) { return util::HexEncode(Md5(data)); }

std::string Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  size_t n = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), bytes(data),
            data.size(), md, sizeof md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string HmacSha1Hex(std::string_view key, std::string_view data) {
  return util::HexEncode(HmacSha1(key, data));
}

util::Result<std::string> CbcAesEncrypt(std::string_view key, std::string_view iv,
                                        std::string_view plain) {
  // PKCS#7 padding: 5 bytes get 11 bytes of value 11, and a full 16 get another 16 of value 16, so
  // there is always padding to strip.
  size_t pad = 16 - plain.size() % 16;
  std::string padded(plain);
  padded.append(pad, static_cast<char>(pad));
  return aesCbc(true, key, iv, padded);
}

util::Result<std::string> CbcAesDecrypt(std::string_view key, std::string_view iv,
                                        std::string_view cipher) {
  if (cipher.size() < 16) return util::Error("ciphertext too short");
  if (cipher.size() % 16 != 0) return util::Error("ciphertext is not a multiple of the block size");
  auto plain = aesCbc(false, key, iv, cipher);
  if (!plain.ok()) return plain.error();
  std::string& p = *plain;
  // The cast matters where char is signed: 0xF0 would otherwise become a huge size. A last byte of
  // 11 in a single block leaves 5 bytes of text.
  size_t pad = static_cast<unsigned char>(p.back());
  if (pad == 0 || pad > 16 || pad > p.size()) return util::Error("invalid padding");
  p.erase(p.size() - pad);
  return plain;
}

util::Result<PublicKey> ParseRsaPublicKey(std::string_view pem) {
  // The first PEM block, whatever its label, parsed as a subject-public-key-info.
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) {
    return util::Error("公钥格式错误: no PEM block found");
  }
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(
      BIO_new_mem_buf(pem.data() + begin, static_cast<int>(pem.size() - begin)));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return util::Error(util::Format("公钥格式错误: %v", opensslError("bad PEM block")));
  }
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and `data` still points at the
  // block to free.
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (key == nullptr) {
    return util::Error(util::Format("公钥格式错误: %v", opensslError("not a public key")));
  }
  // Takes ownership before the type check, so a key of another kind is freed on return.
  PublicKey out(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return util::Error("公钥不是RSA");
  return out;
}

util::Result<std::string> RsaEncrypt(const PublicKey& key, std::string_view message) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t n = 0;
  // The call with a null output only asks for the room needed: 256 bytes for a 2048-bit key.
  // PKCS#1 v1.5 padding takes at least 11 of them, so such a key encrypts at most 245 bytes at
  // once.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, bytes(message), message.size()) != 1) {
    return util::Error(opensslError("rsa encrypt"));
  }
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes(message),
                       message.size()) != 1) {
    return util::Error(opensslError("rsa encrypt"));
  }
  out.resize(n);
  return out;
}

}  // namespace syncagent::sdk
