// The URL and query codec shared by the agent, the emulator and the tests: escaping of query
// components, path segments and RFC 3986 texts, their unescaping, splitting an absolute URL into
// its parts, and parsing and encoding a query.
//
// Unescaping is strict: a "%" not followed by two hexadecimal digits fails with
// "invalid URL escape \"%zz\"", and so does a query that holds one.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace syncagent::util {

// Letters, digits and "-_.~" stay; a space becomes "+"; every other byte becomes %XX (upper case).
std::string QueryEscape(std::string_view s);
// As QueryEscape but for one path segment: a space becomes %20 and "$&+,:;=@" stay.
std::string PathEscape(std::string_view s);
// RFC 3986 escaping: letters, digits, "-_.~" and the bytes of `keep` stay; every other byte
// (a space too) becomes %XX.
std::string UriEscape(std::string_view s, std::string_view keep = "");
// Undoes QueryEscape: "%XX" and "+" as a space.
Result<std::string> QueryUnescape(std::string_view s);
// Undoes PathEscape: "%XX" only, "+" stays "+".
Result<std::string> PathUnescape(std::string_view s);

struct Url {
  std::string Scheme;
  std::string Host;      // host and port
  std::string Path;      // as written (operation paths need no unescaping)
  std::string RawQuery;  // without "?"
  std::string String() const;
};
// Splits an absolute URL ("scheme://host[:port][/path][?query]"); a fragment is dropped.
Result<Url> ParseUrl(std::string_view text);

using QueryValues = std::vector<std::pair<std::string, std::string>>;
// The entries of a query in order of appearance, keys and values unescaped once; empty entries
// ("a=1&&b=2") are skipped and an entry without "=" has an empty value.
Result<QueryValues> ParseQuery(std::string_view raw);
// Keys in ascending byte order (entries of one key in their order), each key=value
// query-escaped, joined with "&".
std::string EncodeSortedQuery(const QueryValues& values);

}  // namespace syncagent::util
