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

// Whether process `pid` holds the file (`dev`, `ino`) open for writing.
bool processWrites(const char* pid, dev_t dev, ino_t ino) {
  const std::string path = std::string("/proc/") + pid + "/fd";
  DIR* fds = ::opendir(path.c_str());
  if (fds == nullptr) return false;  // gone, or another user's
  bool writes = false;
  while (dirent* e = ::readdir(fds)) {
    if (!isNumber(e->d_name)) continue;
    struct stat st {};
    // The entry is a link to the open file itself: stat follows it.
    if (::fstatat(::dirfd(fds), e->d_name, &st, 0) != 0) continue;
    if (st.st_dev != dev || st.st_ino != ino) continue;
    int mode = accessModeOf(pid, e->d_name);
    if (mode == O_WRONLY || mode == O_RDWR) {
      writes = true;
      break;
    }
  }
  ::closedir(fds);
  return writes;
}

}  // namespace

bool IsOpenForWriting(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool writes = false;
  while (dirent* e = ::readdir(proc)) {
    if (isNumber(e->d_name) && processWrites(e->d_name, target.st_dev, target.st_ino)) {
      writes = true;
      break;
    }
  }
  ::closedir(proc);
  return writes;
}

bool IsOpenInExcludeMode(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return true;
  bool busy = hasExclusiveFlock(fd) || hasWriteLock(fd);
  ::close(fd);
  return busy;
}

}  // namespace syncagent::platform
