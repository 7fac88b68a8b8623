/*
 * Turns the system's stat records into FileStat values: Lstat fills a record, FromStat converts it
 * with the help of NanosOf, and Inode keeps one field of Lstat's result.
 */
#include "platform/file_stat.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

namespace syncagent::platform {

int64_t NanosOf(const struct ::timespec& t) {
  constexpr int64_t kNs = 1000000000;
  // The bound is 9223372036 - 1 = 9223372035 seconds; the second left spare lets tv_nsec be added
  // to the product without overflow.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNs - 1;
  if (t.tv_sec > kMaxSeconds) return std::numeric_limits<int64_t>::max();
  if (t.tv_sec < -kMaxSeconds) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t.tv_sec) * kNs + static_cast<int64_t>(t.tv_nsec);
}

FileStat FromStat(const struct ::stat& st) {
  FileStat out;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  // Whatever matches neither test, such as a symbolic link from lstat, keeps the default kOther.
  if (S_ISREG(st.st_mode)) {
    out.kind = EntryKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = EntryKind::kDirectory;
  }
  out.size = static_cast<int64_t>(st.st_size);
  out.modTime = static_cast<int64_t>(st.st_mtim.tv_sec);
  out.modTimeNs = NanosOf(st.st_mtim);
  out.changeTimeNs = NanosOf(st.st_ctim);
  out.mode = static_cast<uint32_t>(st.st_mode & 07777);
  out.owner = static_cast<uint32_t>(st.st_uid);
  return out;
}

util::Result<FileStat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return util::ErrnoError("lstat " + path, errno);
  return FromStat(st);
}

util::Result<uint64_t> Inode(const std::string& path) {
  auto st = Lstat(path);
  if (!st.ok()) return st.error();
  return st->inode;
}

// ENOTDIR, from a path that runs through a regular file, does not count.
bool IsNotExist(const util::Error& err) { return util::ErrnoOf(err) == ENOENT; }

}  // namespace syncagent::platform
