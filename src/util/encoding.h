// Byte encodings: hexadecimal and Base64 (the standard alphabet with "=" padding).
//
// Decoding is strict: hexadecimal fails on an odd length ("encoding/hex: odd length hex string")
// or a byte that is no hex digit ("encoding/hex: invalid byte"); Base64 fails on a length that is
// not a multiple of 4, a byte outside the alphabet, or padding anywhere but in the last two places
// ("illegal base64 data at input byte N").
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace syncagent::util {

// Two hex digits per byte, lower case (upper case with `upper`).
std::string HexEncode(std::string_view bytes, bool upper = false);
// Decodes digits of either case.
Result<std::string> HexDecode(std::string_view hex);

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace syncagent::util
