/*
 * Turns JSON values into text and joins an object's entries into an escaped query string;
 * parameters that are not an object give an empty one.
 */
#include "sdk/url.h"

#include <charconv>

namespace syncagent::sdk {

std::string ValueText(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Tested before is_number_integer, which is true for unsigned values too: 18446744073709551615
  // read as int64_t would come out as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
    return std::string(buf, r.ptr);
  }
  if (v.is_null()) return "<nil>";
  return v.dump();
}

std::string QueryEncode(const nlohmann::ordered_json& params) {
  std::string out;
  if (!params.is_object()) return out;
  for (const auto& [k, v] : params.items()) {
    if (k == "Body") continue;
    if (!out.empty()) out += '&';
    out += util::QueryEscape(k) + "=" + util::QueryEscape(ValueText(v));
  }
  return out;
}

}  // namespace syncagent::sdk
