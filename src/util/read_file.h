// Reading a whole file into memory, for small files only (keys, settings, test outputs): content
// that may be large is streamed instead.
// Thread-safe: each call works on its own descriptor.
#pragma once

#include <string>

#include "util/error.h"

namespace syncagent::util {

// The bytes of the file at `path`. Fails with the system's error, e.g. "open /x/y: No such file
// or directory" (ErrnoOf gives ENOENT) or "read /x/y: Is a directory".
Result<std::string> ReadFile(const std::string& path);

}  // namespace syncagent::util
