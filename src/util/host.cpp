/*
 * Asks the system anew on each call; nothing is cached.
 */
#include "util/host.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace syncagent::util {

Result<std::string> HostName() {
  // Zero filling and the held-back last byte keep the name terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return ErrnoError("gethostname", errno);
  return std::string(name);
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace syncagent::util
