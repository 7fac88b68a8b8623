// HTTP dates in the RFC 1123 form, always in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace syncagent::util {

// The date of `unixSeconds` (seconds since 1970-01-01 00:00:00 UTC).
std::string FormatHttpDate(int64_t unixSeconds);

// The Unix seconds of a date in exactly the form above, from 1970 on. Fails with
// "not an HTTP date: \"...\"" on another form, an unknown day or month name, or a field out of
// its range (day of the month beyond the month's length, hour 24, minute or second 60).
Result<int64_t> ParseHttpDate(std::string_view text);

}  // namespace syncagent::util
