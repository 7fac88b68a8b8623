// Names for threads, as debuggers, `top -H` and /proc/<pid>/task/<tid>/comm show them.
// Failures: none reported; a name longer than the system allows (15 bytes on Linux) is cut.
// Thread-safety: names the calling thread only.
#pragma once

#include <string_view>

namespace syncagent::platform {

void SetThreadName(std::string_view name);

}  // namespace syncagent::platform
