// Content digests (`Hash`, `HashMethod`, `ParseHash`) and the per-file encryption key pair
// (`EncryptKeyPair`).
//
// Plain values; every operation is pure. Thread-safe as values are.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace syncagent::model {

// The digest method: "md5", "sha1", or "error" for a digest of unrecognised form.
using HashMethod = std::string;
inline const HashMethod HashMethodMd5 = "md5";
inline const HashMethod HashMethodSha1 = "sha1";
inline const HashMethod HashMethodError = "error";

// A content digest: its method and the digest text.
class Hash {
 public:
  Hash() = default;
  Hash(HashMethod method, std::string hash) : method_(std::move(method)), hash_(std::move(hash)) {}

  const HashMethod& Method() const { return method_; }
  const std::string& Digest() const { return hash_; }
  bool IsEmpty() const { return method_.empty() && hash_.empty(); }

  // Methods equal byte for byte and digests equal after lower-casing both.
  bool Equal(const Hash& c) const;
  // The digest text alone (the method is not printed).
  const std::string& String() const { return hash_; }

  // Exact equality of both fields (digest case included); use Equal to compare contents.
  friend bool operator==(const Hash&, const Hash&) = default;

 private:
  HashMethod method_;
  std::string hash_;
};

// "method:digest[:...]" → that method and digest; a text without ":" is a bare digest whose length
// decides the method (32 → "md5", 40 → "sha1", else "error"). "sha1:" gives an empty digest.
Hash ParseHash(std::string_view text);

// The service's key for one encrypted file. `PlainText` is secret key material: never log it
// (the type deliberately has no String()).
struct EncryptKeyPair {
  std::string KeyId;       // the service's id of the key
  std::string PlainText;   // raw key material, at least 32 bytes in a valid pair
  std::string CipherText;  // the key material as the service stores it

  // PlainText holds at least 32 bytes.
  bool IsValid() const { return PlainText.size() >= 32; }
  // Bytes 0..15 of PlainText (the AES-128 key); empty for an invalid pair.
  std::string Key() const;
  // Bytes 16..31 of PlainText (the initialisation vector); empty for an invalid pair.
  std::string IV() const;
};

// JSON: a Hash is written as an empty object (its fields are private) and decodes to an empty Hash.
void to_json(nlohmann::json& j, const Hash& h);
void from_json(const nlohmann::json& j, Hash& h);
// Decoding only: the key material is never written out as JSON by this program.
void from_json(const nlohmann::json& j, EncryptKeyPair& k);

}  // namespace syncagent::model
