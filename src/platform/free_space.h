// Free space available to this user on the file system that holds a path.
// Failures: an errno error ("statvfs <path>: <reason>") when the path cannot be examined.
// Thread-safe: stateless function.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace syncagent::platform {

// Bytes an unprivileged user may still write on the file system of `path` (statvfs:
// f_bavail * f_frsize). `path` must exist.
util::Result<uint64_t> FreeSpace(const std::string& path);

}  // namespace syncagent::platform
