// Text helpers of the emulator's HTTP side: query escaping and parsing, RFC 1123 dates,
// case-insensitive comparison, and loopback address checks.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace syncagent::emulator {

using QueryList = std::vector<std::pair<std::string, std::string>>;

// Query unescaping: "%XX" and "+" as space. A bad escape leaves the text as it is.
std::string QueryUnescape(std::string_view s);
// Query escaping: unreserved characters stay, space becomes "+", the rest "%XX" (upper case).
std::string QueryEscape(std::string_view s);
// Splits "a=1&b=2" into unescaped pairs, keeping the order.
QueryList ParseQuery(std::string_view raw);
// Splits a request-target into its path and its raw query (without "?").
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target);

bool IEquals(std::string_view a, std::string_view b);
std::string AsciiLower(std::string_view s);

// "Mon, 02 Jan 2006 15:04:05 GMT" <-> Unix seconds.
std::optional<int64_t> ParseHttpDate(std::string_view s);
std::string FormatHttpDate(int64_t unixSeconds);

int64_t NowUnix();

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace syncagent::emulator
