/*
 * Encrypts and decrypts streams chunk by chunk with one OpenSSL context per call, which carries
 * the CBC chaining from chunk to chunk. The factories check the key sizes and hand out an object
 * that stores only key and IV, so each call starts afresh from the same IV. Encryption pads the
 * final short chunk. Decryption runs one chunk behind its input, because only the end of the
 * stream shows which chunk carries the padding.
 */
#include "fs/cipher.h"

#include <openssl/evp.h>

#include <vector>

namespace syncagent::fs {
namespace {

// AES works on 16-byte blocks, and AES-128 keys and CBC IVs have the same length, so this one
// constant serves all three checks.
constexpr size_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL receives bare pointers without lengths, so a shorter key or IV would be read past its
// end.
util::Error CheckKey(const std::string& key, const std::string& iv) {
  if (key.size() != kBlock || iv.size() != kBlock) {
    return util::Error("aes key and iv must be 16 bytes each");
  }
  return {};
}

// A CBC context without OpenSSL's own padding: the chunks are padded and unpadded here so that
// the stream's behaviour at its end is exactly what the file format needs.
util::Result<CipherCtx> NewCtx(const std::string& key, const std::string& iv, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return util::Error("aes: out of memory");
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  // With OpenSSL's padding left on, decryption would hold back the last block of an update, and
  // the length check in Crypt would fail.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return util::Error("aes: cannot initialise the cipher");
  }
  return ctx;
}

// Runs whole blocks of `in` through the cipher into `out` (same length).
util::Error Crypt(EVP_CIPHER_CTX* ctx, const char* in, size_t n, char* out) {
  int outLen = 0;
  // `n` must be a multiple of 16: OpenSSL would keep a partial block inside the context and return
  // fewer bytes, which the length check reports as an error. Calls must follow stream order, since
  // each block is chained to the one before.
  if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out), &outLen,
                       reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) != 1 ||
      static_cast<size_t>(outLen) != n) {
    return util::Error("aes: cipher update failed");
  }
  return {};
}

class aesEncryptor : public Encryptor {
 public:
  aesEncryptor(std::string key, std::string iv) : key_(std::move(key)), iv_(std::move(iv)) {}

  util::Error Encrypt(util::Reader& reader, util::Writer& writer) override {
    auto ctx = NewCtx(key_, iv_, true);
    if (!ctx.ok()) return ctx.error();
    std::vector<char> in(kCipherChunkSize + kBlock), out(kCipherChunkSize + kBlock);
    for (;;) {
      auto got = util::ReadFull(reader, in.data(), kCipherChunkSize);
      if (!got.ok()) return got.error();
      size_t n = *got;
      // A short read marks the end of the stream. Content of exactly 4096 bytes therefore needs a
      // second round, which reads nothing and writes one block of padding alone.
      bool last = n < kCipherChunkSize;
      if (last) {
        // The padding is 1 to 16 bytes, each holding the padding length: 20 bytes get 12 bytes of
        // value 12, and 32 bytes get a full block of 16, so the decryptor can always remove some.
        size_t pad = kBlock - n % kBlock;
        std::fill(in.begin() + n, in.begin() + n + pad, static_cast<char>(pad));
        n += pad;
      }
      if (auto err = Crypt(ctx->get(), in.data(), n, out.data()); !err.ok()) return err;
      if (auto err = writer.Write(out.data(), n); !err.ok()) return err;
      if (last) return {};
    }
  }

 private:
  std::string key_, iv_;
};

// Chunks are written before the end of the stream has been checked, so after an error the writer
// may already hold part of the plain text and the caller must not take it as complete.
class aesDecryptor : public Decryptor {
 public:
  aesDecryptor(std::string key, std::string iv) : key_(std::move(key)), iv_(std::move(iv)) {}

  util::Error Decrypt(util::Reader& reader, util::Writer& writer) override {
    auto ctx = NewCtx(key_, iv_, false);
    if (!ctx.ok()) return ctx.error();
    std::vector<char> in(kCipherChunkSize), held(kCipherChunkSize);
    size_t heldLen = 0;
    bool haveHeld = false;
    for (;;) {
      auto got = util::ReadFull(reader, in.data(), kCipherChunkSize);
      if (!got.ok()) return got.error();
      size_t n = *got;
      // The input ended on a chunk boundary, so the held chunk is the last one and its padding is
      // examined below.
      if (n == 0) break;
      if (n < kBlock) return util::Error("ciphertext too short");
      if (n % kBlock != 0) return util::Error("ciphertext is not a multiple of the block size");
      // The chunk before this one is now known not to be the last: write it whole.
      if (haveHeld) {
        // This write has to come before the next Crypt call, which overwrites the held buffer.
        if (auto err = writer.Write(held.data(), heldLen); !err.ok()) return err;
      }
      if (auto err = Crypt(ctx->get(), in.data(), n, held.data()); !err.ok()) return err;
      heldLen = n;
      haveHeld = true;
      if (n < kCipherChunkSize) break;
    }
    if (!haveHeld) return {};  // empty input writes nothing
    // The last byte gives the padding length, and that many trailing bytes must all equal it. With
    // 32 bytes held and a last byte of 12, bytes 20 to 31 are checked and the first 20 are
    // written.
    unsigned char pad = static_cast<unsigned char>(held[heldLen - 1]);
    if (pad == 0 || pad > kBlock || pad > heldLen) return util::Error("aes: invalid padding");
    for (size_t i = heldLen - pad; i < heldLen; ++i) {
      if (static_cast<unsigned char>(held[i]) != pad) return util::Error("aes: invalid padding");
    }
    return writer.Write(held.data(), heldLen - pad);
  }

 private:
  std::string key_, iv_;
};

}  // namespace

util::Result<std::unique_ptr<Encryptor>> NewAESCryptor(const std::string& key,
                                                       const std::string& iv) {
  if (auto err = CheckKey(key, iv); !err.ok()) return err;
  return std::unique_ptr<Encryptor>(std::make_unique<aesEncryptor>(key, iv));
}

util::Result<std::unique_ptr<Decryptor>> NewAESDecryptor(const std::string& key,
                                                         const std::string& iv) {
  if (auto err = CheckKey(key, iv); !err.ok()) return err;
  return std::unique_ptr<Decryptor>(std::make_unique<aesDecryptor>(key, iv));
}

}  // namespace syncagent::fs
