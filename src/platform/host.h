// Facts about the machine and the process environment: the host name and the temporary directory.
// Failures: HostName gives an errno error when the system cannot tell its name; TempDir cannot
// fail.
// Thread-safe.
#pragma once

#include <string>

#include "util/error.h"

namespace syncagent::platform {

// The machine's host name as the system reports it.
util::Result<std::string> HostName();

// The directory for temporary files: $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

}  // namespace syncagent::platform
