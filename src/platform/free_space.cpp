/*
 * Asks statvfs for the block counts and widens both to 64 bits before multiplying, so large disks
 * fit.
 */
#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace syncagent::platform {

util::Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return util::ErrnoError("statvfs " + path, errno);
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace syncagent::platform
