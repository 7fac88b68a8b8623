/*
 * Checks streaming AES encryption and decryption against a one-call implementation and against
 * each other. Each text is fed through a reader that cuts it into uneven pieces, so the result
 * must not depend on how the input arrives. Damaged ciphertext and unusable keys must come back as
 * errors.
 */
#include "fs/cipher.h"

#include <gtest/gtest.h>

#include <random>

#include "sdk/crypto.h"

namespace syncagent::fs {
namespace {

const std::string kKey = "0123456789abcdef";
const std::string kIv = "fedcba9876543210";

// Hands out its data in pieces of varying size, as a network stream would.
class PieceReader : public util::Reader {
 public:
  PieceReader(std::string data, unsigned seed) : data_(std::move(data)), rng_(seed) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    // Between 1 and 5000 bytes, less if the buffer or the rest is smaller, and 0 at the end. The
    // cuts ignore the 16-byte block, and the seed makes them repeatable.
    size_t k = std::min({n, data_.size() - pos_, size_t(1 + rng_() % 5000)});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::mt19937 rng_;
};

// The whole text encrypted in one call by the service client's AES-CBC with PKCS#7 padding.
std::string OneShot(const std::string& plain) {
  return sdk::CbcAesEncrypt(kKey, kIv, plain).value_or("");
}

std::string Encrypt(const std::string& plain, unsigned seed = 1) {
  auto enc = NewAESCryptor(kKey, kIv);
  EXPECT_TRUE(enc.ok());
  PieceReader in(plain, seed);
  util::StringWriter out;
  EXPECT_TRUE((*enc)->Encrypt(in, out).ok());
  return out.data();
}

util::Result<std::string> Decrypt(const std::string& cipher, unsigned seed = 1) {
  auto dec = NewAESDecryptor(kKey, kIv);
  EXPECT_TRUE(dec.ok());
  PieceReader in(cipher, seed);
  util::StringWriter out;
  // On an error the text decrypted so far is dropped and only the error is returned.
  if (auto err = (*dec)->Decrypt(in, out); !err.ok()) return err;
  return out.data();
}

TEST(CipherTest, SizesAndEqualityWithOneShotAes) {
  std::mt19937 rng(7);
  std::vector<size_t> sizes = {0, 1, 15, 16, 17, 4095, 4096, 4097, 8192, 12345};
  for (int i = 0; i < 6; ++i) sizes.push_back(rng() % 40000);
  for (size_t size : sizes) {
    std::string plain(size, '\0');
    for (auto& c : plain) c = static_cast<char>(rng());
    std::string cipher = Encrypt(plain, static_cast<unsigned>(size));
    // Padding always adds 1 to 16 bytes: 15 bytes become 16, but 16 become 32.
    EXPECT_EQ(cipher.size(), (size / 16 + 1) * 16) << size;
    EXPECT_EQ(cipher, OneShot(plain)) << size;
    // Another seed cuts the ciphertext at other places than the plain text was cut.
    auto back = Decrypt(cipher, static_cast<unsigned>(size) + 1);
    ASSERT_TRUE(back.ok()) << size << ": " << back.error().Message();
    EXPECT_EQ(*back, plain) << size;
  }
  EXPECT_EQ(Encrypt("").size(), 16u);
  EXPECT_EQ(Encrypt(std::string(4096, 'x')).size(), 4112u);
  // Empty ciphertext is accepted as empty text, although encrypting an empty text gives one whole
  // block.
  auto empty = Decrypt("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(CipherTest, DamagedInputIsAnErrorNotACrash) {
  std::string plain(5000, 'p');
  std::string cipher = Encrypt(plain);
  struct Case {
    std::string name, input, message;
  };
  std::string badPad = cipher;
  badPad[badPad.size() - 1] ^= 0x55;  // garbles the last block's padding
  // The message depends on what follows the first 4096 bytes: 20 bytes hold a block but are no
  // multiple of 16, while 8 do not even fill one.
  const std::vector<Case> cases = {
      {"shorter than a block", cipher.substr(0, 10), "ciphertext too short"},
      {"truncated mid-block", cipher.substr(0, 4096 + 20),
       "ciphertext is not a multiple of the block size"},
      {"tail shorter than a block", cipher.substr(0, 4096 + 8), "ciphertext too short"},
      {"bad padding", badPad, "aes: invalid padding"},
  };
  for (const auto& c : cases) {
    auto got = Decrypt(c.input);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  // A 5-byte key is no AES key length, and the IV must fill one 16-byte block.
  EXPECT_FALSE(NewAESCryptor("short", kIv).ok());
  EXPECT_FALSE(NewAESDecryptor(kKey, "").ok());
}

}  // namespace
}  // namespace syncagent::fs
