// Parsing of control API request bodies into ordered JSON, in time linear in the size of the text.
//
// nlohmann's own parser looks every key of an ordered object up among the keys before it, which
// makes an object with many members cost quadratic time (100,000 keys: seconds of CPU). This
// parser builds the same value — members in document order, a repeated key keeping its first
// position and its last value — with a hash index for objects beyond a few members.
// Fails with the parser's error text ("[json.exception.parse_error.101] …").
// Thread-safety: a pure function.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "util/error.h"

namespace syncagent::api {

util::Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

}  // namespace syncagent::api
