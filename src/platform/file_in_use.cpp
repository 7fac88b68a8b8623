#include "platform/file_in_use.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace syncagent::platform {

namespace {

// An exclusive flock held through another open file description.
bool hasExclusiveFlock(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// A write lock of another owner over any byte of the file.
bool hasWriteLock(int fd) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool isNumber(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The access mode of open file `fd` of process `pid`, from the "flags:" line (octal) of its
// fdinfo; -1 when it cannot be read.
int accessModeOf(const char* pid, const char* fd) {
  const std::string path = std::string("/proc/") + pid + "/fdinfo/" + fd;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return -1;
  int mode = -1;
  char line[128];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "flags:", 6) == 0) {
      mode = static_cast<int>(std::strtol(line + 6, nullptr, 8) & O_ACCMODE);
      break;
    }
  }
  std::fclose(f);
  return mode;
}

using StatFilter = std::function<bool(const struct stat&)>;

// Goes through the open files of process `pid` that `wanted` accepts and calls `found` with each
// one the process holds open for writing; false once `found` asked to stop.
bool scanProcess(const char* pid, const StatFilter& wanted, const StatFilter& found) {
  const std::string path = std::string("/proc/") + pid + "/fd";
  DIR* fds = ::opendir(path.c_str());
  if (fds == nullptr) return true;  // gone, or another user's
  bool goOn = true;
  while (dirent* e = ::readdir(fds)) {
    if (!isNumber(e->d_name)) continue;
    struct stat st {};
    // The entry is a link to the open file itself: stat follows it.
    if (::fstatat(::dirfd(fds), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!wanted(st)) continue;
    int mode = accessModeOf(pid, e->d_name);
    if ((mode == O_WRONLY || mode == O_RDWR) && !found(st)) {
      goOn = false;
      break;
    }
  }
  ::closedir(fds);
  return goOn;
}

// The same for every process this user may see.
void scanWriters(const StatFilter& wanted, const StatFilter& found) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = ::readdir(proc)) {
    if (isNumber(e->d_name) && !scanProcess(e->d_name, wanted, found)) break;
  }
  ::closedir(proc);
}

}  // namespace

bool IsOpenForWriting(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  bool writes = false;
  scanWriters(
      [&](const struct stat& st) {
        return st.st_dev == target.st_dev && st.st_ino == target.st_ino;
      },
      [&](const struct stat&) {
        writes = true;
        return false;
      });
  return writes;
}

WritersSnapshot WritersSnapshot::Take() {
  WritersSnapshot out;
  scanWriters([](const struct stat&) { return true; },
              [&](const struct stat& st) {
                out.files_.emplace(static_cast<uint64_t>(st.st_dev),
                                   static_cast<uint64_t>(st.st_ino));
                return true;
              });
  return out;
}

bool WritersSnapshot::Holds(const std::string& path) const {
  if (files_.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return files_.count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}) != 0;
}

bool IsOpenInExcludeMode(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return true;
  bool busy = hasExclusiveFlock(fd) || hasWriteLock(fd);
  ::close(fd);
  return busy;
}

}  // namespace syncagent::platform
