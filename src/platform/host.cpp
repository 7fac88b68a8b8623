#include "platform/host.h"

#include "util/host.h"

namespace syncagent::platform {

// The lookups live in util, which the logger (below this layer) needs too.
util::Result<std::string> HostName() { return util::HostName(); }

std::string TempDir() { return util::TempDir(); }

}  // namespace syncagent::platform
