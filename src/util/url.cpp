/*
 * Escapes and unescapes URL text and takes URLs and queries apart by plain searches for their
 * separators. The public escaping functions differ only in the bytes they keep and in how they
 * treat a space; `escape` and `unescape` do the work. Queries are split first and unescaped
 * afterwards, so an escaped "&" or "=" inside a value never separates entries. Failures come back
 * as a `Result` error, and the first one ends the parsing.
 */
#include "util/url.h"

#include <algorithm>

#include "util/format.h"

namespace syncagent::util {

namespace {

bool asciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool unreserved(unsigned char c) {
  return asciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unreserved bytes and those of `keep` stay, a space becomes "+" when `spaceAsPlus`, the rest %XX.
std::string escape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Taken as unsigned so that `c >> 4` stays within 0 to 15 as an index into `hex`; byte 0xE9
  // gives "%E9".
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%2F" has size 3 and passes at i = 0 (2 < 3), while
      // "a%2" fails at i = 1 (3 >= 3).
      if (i + 2 >= s.size()) return Error(Format("invalid URL escape %q", s.substr(i)));
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Error(Format("invalid URL escape %q", s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, "", true); }
// "/" is not kept, so a slash inside a segment becomes %2F and cannot split the path.
std::string PathEscape(std::string_view s) { return escape(s, "$&+,:;=@", false); }
std::string UriEscape(std::string_view s, std::string_view keep) { return escape(s, keep, false); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::string Url::String() const {
  std::string s = Scheme + "://" + Host + Path;
  if (!RawQuery.empty()) s += "?" + RawQuery;
  return s;
}

Result<Url> ParseUrl(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return Error("parse \"" + std::string(text) + "\": " + std::string(why));
  };
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return refuse("missing protocol scheme");
  Url u;
  u.Scheme = std::string(text.substr(0, sep));
  if (!std::all_of(u.Scheme.begin(), u.Scheme.end(), [](unsigned char c) {
        return asciiAlnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return refuse("invalid scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes first, so a "/" or "?" behind the "#" is not taken for a path or query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t hostEnd = rest.find_first_of("/?");
  u.Host = std::string(rest.substr(0, hostEnd));
  if (u.Host.empty()) return refuse("empty host");
  if (u.Host.find_first_of(" \t\r\n") != std::string::npos) {
    return refuse("invalid character in host name");
  }
  if (hostEnd == std::string_view::npos) return u;
  rest = rest.substr(hostEnd);
  size_t q = rest.find('?');
  u.Path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.RawQuery = std::string(rest.substr(q + 1));
  return u;
}

Result<QueryValues> ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c".
    auto key = QueryUnescape(part.substr(0, eq));
    if (!key.ok()) return key.error();
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!value.ok()) return value.error();
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string EncodeSortedQuery(const QueryValues& values) {
  QueryValues sorted = values;
  // The sort must be stable, or entries with equal keys could change places.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace syncagent::util
