// Helpers for the JSON forms of the model records: reading a field by name the way decoding of
// these records works everywhere (exact key first, else a key equal ignoring ASCII case; a missing
// or null field leaves the value unchanged).
// Thread-safe: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace syncagent::model::json_fields {

// The value of `key` in the object `j`, or null when `j` is no object or has no such key.
const nlohmann::json* Find(const nlohmann::json& j, std::string_view key);

// out = j[key] when present and not null; throws nlohmann::json::exception on a type mismatch.
template <class T>
void Read(const nlohmann::json& j, std::string_view key, T& out) {
  const nlohmann::json* v = Find(j, key);
  if (v != nullptr && !v->is_null()) v->get_to(out);
}

}  // namespace syncagent::model::json_fields
