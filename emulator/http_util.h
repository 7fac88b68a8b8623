// Small helpers of the emulator's HTTP side: splitting a request-target, the clock in Unix
// seconds, and loopback address checks. (Query and date codecs are util/url.h and
// util/http_date.h.)
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace syncagent::emulator {

// Splits a request-target into its path and its raw query (without "?").
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target);

int64_t NowUnix();

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace syncagent::emulator
