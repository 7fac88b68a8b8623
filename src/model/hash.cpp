/*
 * Splits and compares content digests, slices key and IV out of one block of key material, and
 * supplies the JSON conversions. Parsing keeps the case of the text, so Equal evens out the
 * digest's case but still tells "MD5" from "md5".
 */
#include "model/hash.h"

#include <nlohmann/json.hpp>

#include "model/json_fields.h"
#include "util/text_case.h"

namespace syncagent::model {

bool Hash::Equal(const Hash& c) const {
  return method_ == c.method_ && util::ToLowerUtf8(hash_) == util::ToLowerUtf8(c.hash_);
}

Hash ParseHash(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    HashMethod method = text.size() == 32   ? HashMethodMd5
                        : text.size() == 40 ? HashMethodSha1
                                            : HashMethodError;
    return Hash(std::move(method), std::string(text));
  }
  std::string_view digest = text.substr(colon + 1);
  // "sha1:ab:7" leaves "ab"; without a second colon, find returns npos and the whole rest is kept.
  digest = digest.substr(0, digest.find(':'));
  return Hash(std::string(text.substr(0, colon)), std::string(digest));
}

std::string EncryptKeyPair::Key() const { return IsValid() ? PlainText.substr(0, 16) : ""; }

// IsValid guarantees 32 bytes, so the slice is always a full 16 bytes and substr cannot throw.
std::string EncryptKeyPair::IV() const { return IsValid() ? PlainText.substr(16, 16) : ""; }

void to_json(nlohmann::json& j, const Hash&) { j = nlohmann::json::object(); }
void from_json(const nlohmann::json&, Hash& h) { h = Hash(); }

void from_json(const nlohmann::json& j, EncryptKeyPair& k) {
  json_fields::Read(j, "KeyId", k.KeyId);
  json_fields::Read(j, "PlainText", k.PlainText);
  json_fields::Read(j, "CipherText", k.CipherText);
}

}  // namespace syncagent::model
