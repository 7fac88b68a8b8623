// Lets GoogleTest print an engine status by its name in failure messages.
#pragma once

#include <ostream>

#include "core/folder_engine.h"

namespace syncagent::core {

inline void PrintTo(EngineStatus status, std::ostream* os) { *os << ToString(status); }

}  // namespace syncagent::core
