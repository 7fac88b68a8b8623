// ToReadable: a byte count as a short text for people ("1023 Byte", "1 KB", "2 MB", "1.50 MB").
// Thread-safe: a pure function.
#pragma once

#include <cstdint>
#include <string>

namespace syncagent::util {

// Whole kilobytes below one megabyte; from one megabyte on, whole megabytes when the size is a
// whole number of them (at kilobyte precision), otherwise megabytes with two decimals. The units
// are 1024-based and the divisions truncate.
std::string ToReadable(int64_t bytes);

}  // namespace syncagent::util
