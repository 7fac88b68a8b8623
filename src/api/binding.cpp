/*
 * Decodes a JSON body or a URL query into the variables of one input record, driven by a table of
 * fields. The chained registration calls store a name, a kind and an untyped pointer per field;
 * the decoding calls then match incoming names against the table, convert each value by its kind,
 * write it through the pointer, and finish with a check of the required fields. Decoding stops at
 * the first error, and fields written before it keep their new values, so the record is complete
 * only when the returned error is ok.
 */
#include "api/binding.h"

#include <charconv>
#include <limits>

#include "api/json_reader.h"
#include "util/format.h"
#include "util/text_case.h"
#include "util/url.h"

namespace syncagent::api {

using util::Error;
using util::Format;
using Json = nlohmann::ordered_json;

namespace {

// Signed, unsigned and floating-point values share the default branch, so an error text calls them
// all "number".
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Error typeError(const Json& v, std::string_view field, std::string_view want) {
  return Error(Format("field %v: expected %v, got %v", field, want, typeName(v)));
}

// The JSON library keeps parsed non-negative integers as unsigned and also reports them as
// integers, hence the two tests. -5 takes the first branch and 5 the second; 9223372036854775808
// exceeds the int64 maximum and 1.5 is no integer, so both get the "not a 64-bit integer" text,
// while "5" in quotes is a type error.
util::Result<int64_t> jsonInt(const Json& v, std::string_view field) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return int64_t(v.get<uint64_t>());
  if (v.is_number()) return Error(Format("field %v: %v is not a 64-bit integer", field, v.dump()));
  return typeError(v, field, "int64");
}

util::Result<uint64_t> jsonUint(const Json& v, std::string_view field) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Covers a non-negative value stored as signed, which can occur when the JSON was built in code
  // instead of parsed.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  if (v.is_number())
    return Error(Format("field %v: %v is not an unsigned 64-bit integer", field, v.dump()));
  return typeError(v, field, "uint64");
}

// An empty text counts as 0, so "limit=" in a query reads like "limit=0" and fails later if the
// field is required.
template <class T>
util::Result<T> textNumber(const std::string& s, std::string_view field) {
  if (s.empty()) return T{0};
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // from_chars stops at the first character that does not fit, so comparing `end` with the end of
  // the text refuses "12x". Overflow arrives through `ec`, and a minus sign is refused for
  // unsigned types.
  if (ec != std::errc() || end != s.data() + s.size())
    return Error(Format("field %v: %q is not an integer", field, s));
  return value;
}

// Spellings must match exactly: "True" is accepted, "tRue" and "yes" are errors.
util::Result<bool> textBool(const std::string& s, std::string_view field) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return true;
  for (const char* f : kFalse)
    if (s == f) return false;
  return Error(Format("field %v: %q is not a boolean", field, s));
}

}  // namespace

// `out` is kept as a raw pointer and cast back according to `kind`, so the two must agree and the
// target must outlive decoding.
Binder& Binder::add(std::string name, Kind kind, void* out, bool required) {
  fields_.push_back(Field{std::move(name), kind, out, required, nullptr});
  return *this;
}
Binder& Binder::Str(std::string name, std::string* out, bool required) {
  return add(std::move(name), Kind::kStr, out, required);
}
Binder& Binder::Int(std::string name, int64_t* out, bool required) {
  return add(std::move(name), Kind::kInt, out, required);
}
Binder& Binder::Uint(std::string name, uint64_t* out, bool required) {
  return add(std::move(name), Kind::kUint, out, required);
}
// Takes no `required` flag, because the required check treats false as zero and would refuse an
// explicit false.
Binder& Binder::Bool(std::string name, bool* out) {
  return add(std::move(name), Kind::kBool, out, false);
}
Binder& Binder::StrList(std::string name, std::vector<std::string>* out, bool required) {
  return add(std::move(name), Kind::kStrList, out, required);
}
Binder& Binder::IntList(std::string name, std::vector<int64_t>* out, bool required) {
  return add(std::move(name), Kind::kIntList, out, required);
}
Binder& Binder::Nested(std::string name, std::function<Error(const Json&)> decode, bool required) {
  add(std::move(name), Kind::kNested, nullptr, required);
  // add() has just appended the entry, so back() is the field this decoder belongs to.
  fields_.back().nested = std::move(decode);
  return *this;
}

// An exact match wins over a case-insensitive one, so two fields that differ only in case can both
// be reached. Null means the name is unknown.
Binder::Field* Binder::find(std::string_view name) {
  for (auto& f : fields_)
    if (f.name == name) return &f;
  for (auto& f : fields_)
    if (util::AsciiEqualFold(f.name, name)) return &f;
  return nullptr;
}

// Keys that differ only in case can land on the same field; the later one then overwrites the
// earlier.
Error Binder::setJson(Field& f, const Json& v) {
  if (v.is_null()) return {};  // null leaves the field as it is
  switch (f.kind) {
    case Kind::kStr:
      if (!v.is_string()) return typeError(v, f.name, "string");
      *static_cast<std::string*>(f.out) = v.get<std::string>();
      break;
    case Kind::kInt: {
      auto n = jsonInt(v, f.name);
      if (!n.ok()) return n.error();
      *static_cast<int64_t*>(f.out) = *n;
      break;
    }
    case Kind::kUint: {
      auto n = jsonUint(v, f.name);
      if (!n.ok()) return n.error();
      *static_cast<uint64_t*>(f.out) = *n;
      break;
    }
    case Kind::kBool:
      if (!v.is_boolean()) return typeError(v, f.name, "bool");
      *static_cast<bool*>(f.out) = v.get<bool>();
      break;
    case Kind::kStrList: {
      if (!v.is_array()) return typeError(v, f.name, "[]string");
      // Built aside and moved into the target at the end, so a bad element leaves the old list
      // untouched. A null element becomes an empty text and keeps its position.
      std::vector<std::string> list;
      for (const auto& e : v) {
        if (e.is_null()) {
          list.emplace_back();
          continue;
        }
        if (!e.is_string()) return typeError(e, f.name, "string");
        list.push_back(e.get<std::string>());
      }
      *static_cast<std::vector<std::string>*>(f.out) = std::move(list);
      break;
    }
    case Kind::kIntList: {
      if (!v.is_array()) return typeError(v, f.name, "[]int64");
      std::vector<int64_t> list;
      for (const auto& e : v) {
        if (e.is_null()) {
          list.push_back(0);
          continue;
        }
        auto n = jsonInt(e, f.name);
        if (!n.ok()) return n.error();
        list.push_back(*n);
      }
      *static_cast<std::vector<int64_t>*>(f.out) = std::move(list);
      break;
    }
    case Kind::kNested:
      if (auto err = f.nested(v); !err.ok()) return err;
      break;
  }
  // Reached only after a non-null value was stored, which is why [] satisfies a required list and
  // null does not.
  f.seen = true;
  return {};
}

// `values` must not be empty, since the single-value kinds read front(); FromQuery skips fields
// without a match.
Error Binder::setText(Field& f, const std::vector<std::string>& values) {
  switch (f.kind) {
    case Kind::kStr:
      *static_cast<std::string*>(f.out) = values.front();
      break;
    case Kind::kInt: {
      auto n = textNumber<int64_t>(values.front(), f.name);
      if (!n.ok()) return n.error();
      *static_cast<int64_t*>(f.out) = *n;
      break;
    }
    case Kind::kUint: {
      auto n = textNumber<uint64_t>(values.front(), f.name);
      if (!n.ok()) return n.error();
      *static_cast<uint64_t*>(f.out) = *n;
      break;
    }
    case Kind::kBool: {
      auto b = textBool(values.front(), f.name);
      if (!b.ok()) return b.error();
      *static_cast<bool*>(f.out) = *b;
      break;
    }
    case Kind::kStrList:
      *static_cast<std::vector<std::string>*>(f.out) = values;
      break;
    // Empty repetitions count as 0: "ids=1&ids=&ids=3" gives 1, 0, 3.
    case Kind::kIntList: {
      std::vector<int64_t> list;
      for (const auto& s : values) {
        auto n = textNumber<int64_t>(s, f.name);
        if (!n.ok()) return n.error();
        list.push_back(*n);
      }
      *static_cast<std::vector<int64_t>*>(f.out) = std::move(list);
      break;
    }
    case Kind::kNested:
      return Error(Format("field %v cannot be given in a query", f.name));
  }
  f.seen = true;
  return {};
}

// Texts and numbers are judged by what the target holds now, not by whether input arrived, so a
// non-zero default set before decoding satisfies a required field. Lists and nested values have no
// such test and rely on `seen`.
Error Binder::validate() const {
  for (const auto& f : fields_) {
    if (!f.required) continue;
    bool zero = false;
    switch (f.kind) {
      case Kind::kStr:
        zero = static_cast<const std::string*>(f.out)->empty();
        break;
      case Kind::kInt:
        zero = *static_cast<const int64_t*>(f.out) == 0;
        break;
      case Kind::kUint:
        zero = *static_cast<const uint64_t*>(f.out) == 0;
        break;
      case Kind::kBool:
        zero = !*static_cast<const bool*>(f.out);
        break;
      case Kind::kStrList:
      case Kind::kIntList:
      case Kind::kNested:
        zero = !f.seen;
        break;
    }
    if (zero)
      return Error(Format("%v.%v is required and must not be empty or zero", record_, f.name));
  }
  return {};
}

Error Binder::FromJsonText(std::string_view body) {
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Error("empty body");
  if (auto err = CheckJsonDepth(body); !err.ok()) return err;
  auto value = ParseOrderedJson(body);
  if (!value.ok()) return value.error();
  return FromJson(*value);
}

// A null value skips decoding but still goes through the required check, so it passes only for a
// record whose required fields are already filled.
Error Binder::FromJson(const Json& value) {
  if (!value.is_null()) {
    if (!value.is_object())
      return Error(Format("%v: expected a JSON object, got %v", record_, typeName(value)));
    for (const auto& [key, v] : value.items()) {
      Field* f = find(key);
      if (f == nullptr) continue;
      if (auto err = setJson(*f, v); !err.ok()) return err;
    }
  }
  return validate();
}

Error Binder::FromQuery(std::string_view query) {
  auto pairs = util::ParseQuery(query);
  if (!pairs.ok()) return pairs.error();
  // Walks the fields instead of the pairs to gather repetitions in query order. With
  // "path=a&Path=b" a list field gets a and b, a text field gets a.
  for (auto& f : fields_) {
    std::vector<std::string> values;
    for (const auto& [name, value] : *pairs)
      if (util::AsciiEqualFold(name, f.name)) values.push_back(value);
    if (values.empty()) continue;
    if (auto err = setText(f, values); !err.ok()) return err;
  }
  return validate();
}

Error CheckJsonDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string;
      // brackets inside strings must not count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[') {
      // Both bracket kinds share one counter. With a limit of 2, "[[],[]]" peaks at 2 and passes,
      // while "[[[" fails at its third bracket.
      if (++depth > maxDepth) return Error(Format("JSON nested deeper than %v levels", maxDepth));
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return {};
}

}  // namespace syncagent::api
