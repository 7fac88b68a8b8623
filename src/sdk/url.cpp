#include "sdk/url.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace syncagent::sdk {

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || std::strchr("$&+,:;=@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

util::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) {
        return util::Error("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      }
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return util::Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Url::String() const {
  std::string s = Scheme + "://" + Host + Path;
  if (!RawQuery.empty()) s += "?" + RawQuery;
  return s;
}

util::Result<Url> ParseUrl(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return util::Error("parse \"" + std::string(text) + "\": missing protocol scheme");
  }
  Url u;
  u.Scheme = std::string(text.substr(0, sep));
  if (!std::all_of(u.Scheme.begin(), u.Scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return util::Error("parse \"" + std::string(text) + "\": invalid scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t hostEnd = rest.find_first_of("/?");
  u.Host = std::string(rest.substr(0, hostEnd));
  if (u.Host.empty()) return util::Error("parse \"" + std::string(text) + "\": empty host");
  if (u.Host.find_first_of(" \t\r\n") != std::string::npos) {
    return util::Error("parse \"" + std::string(text) + "\": invalid character in host name");
  }
  if (hostEnd == std::string_view::npos) return u;
  rest = rest.substr(hostEnd);
  size_t q = rest.find('?');
  u.Path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.RawQuery = std::string(rest.substr(q + 1));
  return u;
}

util::Result<QueryValues> ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    if (!key.ok()) return key.error();
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!value.ok()) return value.error();
    out.emplace_back(*key, *value);
  }
  return out;
}

std::string EncodeSortedQuery(const QueryValues& values) {
  QueryValues sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string ValueText(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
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
    out += QueryEscape(k) + "=" + QueryEscape(ValueText(v));
  }
  return out;
}

}  // namespace syncagent::sdk
