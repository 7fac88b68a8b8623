// Go-style printf formatting: the placeholders used by messages and log lines.
//
// Verbs: %v (default text form), %+v (a record with field names, where the type offers it), %d,
// %s, %q, %x, %X, %f/%e/%g with precision (%.2f), %t, %c, %p and %%; flags "-", "+", " ", "0", "#"
// and a width. A missing operand prints "%!v(MISSING)", a spare one "%!(EXTRA type=value)", a verb
// that does not fit its operand "%!d(type=value)".
//
// A value type takes part by offering `std::string String() const` (used for %v and %s) and,
// optionally, `std::string PlusString() const` (used for %+v); an enumeration by a free function
// `ToString(value)` in its own namespace, whose text it prints as a string (else its number).
// Containers print as "[a b c]".
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace syncagent::util {

// One operand, converted when the call is made.
struct FmtArg {
  enum class Kind { kBool, kInt, kUint, kDouble, kString, kObject, kPointer, kNil };
  Kind kind = Kind::kNil;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;     // text of kString and kObject (their String()), unused otherwise
  std::string plus;  // text for %+v of kObject; empty means same as s
  const char* type = "nil";
};

namespace fmt_detail {

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasPlusString = requires(const T& t) {
  { t.PlusString() } -> std::convertible_to<std::string>;
};
// An enumeration with a text form: a `ToString(value)` found beside it, convertible to string_view.
template <class T>
concept HasTextForm = requires(const T& t) {
  { ToString(t) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept Iterable = requires(const T& t) {
  t.begin();
  t.end();
} && !std::is_convertible_v<T, std::string_view>;

std::string Render(const FmtArg& a);  // %v text of a converted operand

template <class T>
FmtArg Make(const T& v);

template <class C>
FmtArg MakeList(const C& c) {
  FmtArg a;
  a.kind = FmtArg::Kind::kObject;
  a.type = "list";
  std::string out = "[";
  bool first = true;
  for (const auto& e : c) {
    if (!first) out += ' ';
    first = false;
    out += Render(Make(e));
  }
  a.s = out + "]";
  return a;
}

template <class T>
FmtArg Make(const T& v) {
  FmtArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.i = v ? 1 : 0;
    a.type = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<unsigned char>(v);
    a.type = "uint8";
  } else if constexpr (std::is_enum_v<D> && HasTextForm<D>) {
    a.kind = FmtArg::Kind::kString;
    a.s = std::string(ToString(v));
    a.type = "string";
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
    a.type = "int";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = v;
    a.type = "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = v;
    a.type = "uint";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kDouble;
    a.d = v;
    a.type = "float64";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::Kind::kNil;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::kString;
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return a;
    }
    a.s = std::string(std::string_view(v));
    a.type = "string";
  } else if constexpr (HasString<D>) {
    a.kind = FmtArg::Kind::kObject;
    a.s = v.String();
    if constexpr (HasPlusString<D>) a.plus = v.PlusString();
    a.type = "object";
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (!v.has_value()) return a;
    return Make(*v);
  } else if constexpr (Iterable<D>) {
    return MakeList(v);
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = FmtArg::Kind::kPointer;
    a.u = reinterpret_cast<uintptr_t>(v);
    a.type = "pointer";
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it a String() method");
  }
  return a;
}

}  // namespace fmt_detail

// Formats with already converted operands.
std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);

// Format("%v of %d", name, count).
template <class... A>
std::string Format(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, {});
  } else {
    return FormatArgs(format, std::vector<FmtArg>{fmt_detail::Make(args)...});
  }
}

// The operands' %v texts separated by spaces (Go's Sprintln without the newline).
template <class... A>
std::string JoinValues(const A&... args) {
  std::string out;
  bool first = true;
  [[maybe_unused]] auto add = [&](const std::string& text) {
    if (!first) out += ' ';
    first = false;
    out += text;
  };
  (add(fmt_detail::Render(fmt_detail::Make(args))), ...);
  return out;
}

// The %v text of one value.
template <class T>
std::string ToText(const T& v) {
  return fmt_detail::Render(fmt_detail::Make(v));
}

}  // namespace syncagent::util
