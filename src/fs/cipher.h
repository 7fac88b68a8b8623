// AES-128-CBC stream cipher for file contents, with PKCS#7 padding over the whole stream.
//
// `Encryptor::Encrypt` reads the plain stream in 4096-byte chunks and writes exactly what one-shot
// AES-CBC of the whole content would write; `Decryptor::Decrypt` undoes it, holding the last
// decrypted chunk back until the end so its padding can be removed. Neither holds more than two
// chunks in memory. A short, misaligned or badly padded input is an error, never a crash.
// Thread-safety: one Encrypt/Decrypt call at a time per object.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"
#include "util/io.h"

namespace syncagent::fs {

constexpr size_t kCipherChunkSize = 4096;

class Encryptor {
 public:
  virtual ~Encryptor() = default;
  virtual util::Error Encrypt(util::Reader& reader, util::Writer& writer) = 0;
};

class Decryptor {
 public:
  virtual ~Decryptor() = default;
  virtual util::Error Decrypt(util::Reader& reader, util::Writer& writer) = 0;
};

// `key` and `iv` are 16 bytes each (EncryptKeyPair::Key() and IV()); other sizes give an error.
util::Result<std::unique_ptr<Encryptor>> NewAESCryptor(const std::string& key,
                                                       const std::string& iv);
util::Result<std::unique_ptr<Decryptor>> NewAESDecryptor(const std::string& key,
                                                         const std::string& iv);

}  // namespace syncagent::fs
