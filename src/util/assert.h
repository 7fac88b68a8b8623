// Stopping the process for a state the code itself cannot reach.
//
// `AssertFail` logs "断言出错: <msg>" with the caller's location as FATAL through the default
// logger and ends the process with status 255; it never returns. Outside input must never reach it.
// Thread-safe: may be called from any thread; the first caller stops the process.
#pragma once

#include <source_location>
#include <string_view>

namespace syncagent::util {

[[noreturn]] void AssertFail(std::string_view msg,
                             std::source_location loc = std::source_location::current());

}  // namespace syncagent::util

#define SYNCAGENT_ASSERT(cond, msg)                  \
  do {                                               \
    if (!(cond)) ::syncagent::util::AssertFail(msg); \
  } while (0)
