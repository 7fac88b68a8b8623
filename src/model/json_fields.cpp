/*
 * Looks up an object member by exact key, and scans all keys ignoring ASCII case only when that
 * fails.
 */
#include "model/json_fields.h"

#include "util/text_case.h"

namespace syncagent::model::json_fields {

const nlohmann::json* Find(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  // Keys iterate in byte order, so for "Path" a member "PATH" is found before "path".
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (util::AsciiEqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace syncagent::model::json_fields
