// Decoding of control API input records from a JSON body or a URL query.
//
// A `Binder` lists the fields of one input record: its name, its kind, where the value goes and
// whether it is required. Names are matched without regard to letter case; unknown names are
// ignored. A required field must be present and not zero: a text must not be empty, a number must
// not be 0, a list must be present (an empty list passes, a missing or null one does not).
// A JSON body must be one JSON object (or null); a value of the wrong type, a fraction or an
// out-of-range number for an integer field is refused. In a query, a list field takes every
// repetition of its parameter, other fields take the first one; an empty value is the zero value.
// Thread-safety: a Binder is used by one thread; the functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace syncagent::api {

// Limits applied to JSON bodies before they are parsed.
inline constexpr int kMaxJsonDepth = 32;

class Binder {
 public:
  // `record` names the record in error texts ("initInput").
  explicit Binder(std::string record) : record_(std::move(record)) {}

  Binder& Str(std::string name, std::string* out, bool required = false);
  Binder& Int(std::string name, int64_t* out, bool required = false);
  Binder& Uint(std::string name, uint64_t* out, bool required = false);
  Binder& Bool(std::string name, bool* out);
  Binder& StrList(std::string name, std::vector<std::string>* out, bool required = false);
  Binder& IntList(std::string name, std::vector<int64_t>* out, bool required = false);
  // A nested value decoded by `decode` (called only for a non-null value); `present` tells the
  // required check whether a non-null value was seen.
  Binder& Nested(std::string name, std::function<util::Error(const nlohmann::ordered_json&)> decode,
                 bool required = false);

  // Decodes the body text; an empty body is an error.
  util::Error FromJsonText(std::string_view body);
  // Decodes an already parsed JSON value (an object or null).
  util::Error FromJson(const nlohmann::ordered_json& value);
  // Decodes the raw query string (the part after "?", percent-encoded).
  util::Error FromQuery(std::string_view query);

 private:
  enum class Kind { kStr, kInt, kUint, kBool, kStrList, kIntList, kNested };
  struct Field {
    std::string name;
    Kind kind;
    void* out;
    bool required;
    std::function<util::Error(const nlohmann::ordered_json&)> nested;
    bool seen = false;  // a non-null value was decoded
  };
  Binder& add(std::string name, Kind kind, void* out, bool required);
  Field* find(std::string_view name);
  util::Error setJson(Field& f, const nlohmann::ordered_json& v);
  util::Error setText(Field& f, const std::vector<std::string>& values);
  util::Error validate() const;

  std::string record_;
  std::vector<Field> fields_;
};

// Fails when brackets nest deeper than `maxDepth` outside strings (checked before parsing, so
// that hostile input cannot exhaust the stack of any later recursive walk).
util::Error CheckJsonDepth(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace syncagent::api
