#include "core/folder_engine.h"

namespace syncagent::core {

std::string_view ToString(EngineStatus status) {
  switch (status) {
    case EngineStatus::Idle:
      return "idle";
    case EngineStatus::Running:
      return "running";
    case EngineStatus::Canceling:
      return "canceling";
    case EngineStatus::Canceled:
      return "canceled";
  }
  return "unknown";  // only a value outside the enumeration
}

}  // namespace syncagent::core
