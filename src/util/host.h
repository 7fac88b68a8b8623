// Facts about the machine that the lowest layer needs (the log file's header and place): the host
// name and the temporary directory. The platform layer hands the same facts to the layers above.
// Thread-safe: reads the system's state only.
#pragma once

#include <string>

#include "util/error.h"

namespace syncagent::util {

// The machine's host name as the system reports it; fails with the system's error.
Result<std::string> HostName();

// The directory for temporary files: $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

}  // namespace syncagent::util
