// URL pieces of the service protocol: query and path-segment escaping, splitting a URL into its
// parts, parsing a query, and the query encoding of an operation's parameters.
// Thread-safe: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace syncagent::sdk {

// Letters, digits and "-_.~" stay; a space becomes "+"; every other byte becomes %XX (upper case).
std::string QueryEscape(std::string_view s);
// As QueryEscape but for one path segment: a space becomes %20 and "$&+,:;=@" stay.
std::string PathEscape(std::string_view s);
// Undoes QueryEscape ("+" is a space). A bad "%" sequence is an error.
util::Result<std::string> QueryUnescape(std::string_view s);

struct Url {
  std::string Scheme;
  std::string Host;      // host and port
  std::string Path;      // as written (operation paths need no unescaping)
  std::string RawQuery;  // without "?"
  std::string String() const;
};
// Splits an absolute URL ("scheme://host[:port][/path][?query]"); a fragment is dropped.
util::Result<Url> ParseUrl(std::string_view text);

using QueryValues = std::vector<std::pair<std::string, std::string>>;
// The entries of a query in order of appearance, keys and values unescaped once.
util::Result<QueryValues> ParseQuery(std::string_view raw);
// Keys in ascending byte order, each key=value query-escaped, joined with "&".
std::string EncodeSortedQuery(const QueryValues& values);

// The default text form of a parameter value: texts as they are, integers in decimal, truth values
// as "true"/"false", fractions in their shortest decimal form; anything else as its JSON text.
std::string ValueText(const nlohmann::ordered_json& v);
// key=escaped value for each entry of the object (in its order), joined with "&". The entry
// "Body" is never included.
std::string QueryEncode(const nlohmann::ordered_json& params);

}  // namespace syncagent::sdk
