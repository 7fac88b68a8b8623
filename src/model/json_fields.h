// Helpers for the JSON forms of the model records: reading a field by name the way decoding of
// these records works everywhere (exact key first, else a key equal ignoring ASCII case; a missing
// or null field leaves the value unchanged).
// Thread-safe: pure functions.
#pragma once

#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

namespace syncagent::model::json_fields {

// The value of `key` in the object `j`, or null when `j` is no object or has no such key.
const nlohmann::json* Find(const nlohmann::json& j, std::string_view key);

// True when the integer type T can hold the integer part of `d` (never for NaN).
template <class T>
bool IntegerHolds(double d) {
  // Both bounds are exact in a double: the lowest is a power of two (or zero), and max + 1 too.
  constexpr double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
  constexpr double beyond = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  return d >= lowest && d < beyond;
}

// The error of a number that an integer field cannot hold.
inline constexpr const char* kIntegerRangeError = "number out of range for an integer field";

// Throws a type error when `v` is a fraction that an integer of type T cannot hold: the library
// would convert it with a cast whose result is undefined.
template <class T>
void CheckIntegerRange(const nlohmann::json& v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!v.is_number_float()) return;
    if (!IntegerHolds<T>(v.get<double>()))
      throw nlohmann::json::type_error::create(302, kIntegerRangeError, &v);
  }
}

// out = j[key] when present and not null; throws nlohmann::json::exception on a type mismatch
// (a number out of the range of an integer field included).
template <class T>
void Read(const nlohmann::json& j, std::string_view key, T& out) {
  const nlohmann::json* v = Find(j, key);
  if (v == nullptr || v->is_null()) return;
  CheckIntegerRange<T>(*v);
  v->get_to(out);
}

}  // namespace syncagent::model::json_fields
