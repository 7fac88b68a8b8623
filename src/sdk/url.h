// The query encoding of an operation's parameters (the URL and query codec itself is util/url.h).
// Thread-safe: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "util/url.h"

namespace syncagent::sdk {

// The default text form of a parameter value: texts as they are, integers in decimal, truth values
// as "true"/"false", fractions in their shortest decimal form; anything else as its JSON text.
std::string ValueText(const nlohmann::ordered_json& v);
// key=escaped value for each entry of the object (in its order), joined with "&". The entry
// "Body" is never included.
std::string QueryEncode(const nlohmann::ordered_json& params);

}  // namespace syncagent::sdk
