// UntilSuccessN: calls a function until it reports success, at most a given number of times.
// Thread-safe: keeps no state.
#pragma once

#include <functional>

namespace syncagent::util {

// Calls `f` until it returns true, at most `n` times; true when a call succeeded.
bool UntilSuccessN(int n, const std::function<bool()>& f);

}  // namespace syncagent::util
