#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/hidden.h"

namespace syncagent::platform {
namespace {

class dirLock : public DirLock {
 public:
  dirLock(int fd, std::string path) : lockFile_(fd), path_(std::move(path)) {}
  dirLock(const dirLock&) = delete;
  dirLock& operator=(const dirLock&) = delete;

  ~dirLock() override {
    if (lockFile_ >= 0) ::close(lockFile_);
  }

  // Deletes the file only while the name still holds the file made by NewDirLock: one put in its
  // place meanwhile is not ours.
  util::Error Unlock() override {
    if (lockFile_ < 0) return util::Error();
    int fd = lockFile_;
    lockFile_ = -1;
    struct stat held {};
    bool statted = ::fstat(fd, &held) == 0;
    if (::close(fd) != 0) return util::ErrnoError("close " + path_, errno);
    struct stat now {};
    if (::lstat(path_.c_str(), &now) != 0) return util::ErrnoError("remove " + path_, errno);
    if (!statted || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
      return util::Error("the lock file was replaced, left in place: " + path_);
    }
    if (::unlink(path_.c_str()) != 0) return util::ErrnoError("remove " + path_, errno);
    return util::Error();
  }

  const std::string& Path() const override { return path_; }

 private:
  int lockFile_;  // -1 once unlocked
  std::string path_;
};

}  // namespace

util::Result<std::unique_ptr<DirLock>> NewDirLock(const std::string& dir) {
  return NewDirLock(dir, nullptr);
}

util::Result<std::unique_ptr<DirLock>> NewDirLock(const std::string& dir,
                                                  const AnnounceFn& announce) {
  std::string path = (std::filesystem::path(dir) / kDirLockFileName).string();
  // Made new or not at all: whatever already has the name (a user's file, a link, a mark a crash
  // left) is neither followed, truncated nor later removed. The attribute is best effort: the
  // file is a mark, its attribute only cosmetic.
  // The file is made without a name first where the file system allows it, announced, and only
  // then linked at the name (which fails when the name is taken): a mark under the name is always
  // one that was announced, and one never linked vanishes with the process.
  int fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return util::ErrnoError("fstat " + path, e);
    }
    if (announce) {
      if (util::Error err = announce(st.st_ino); !err.ok()) {
        ::close(fd);
        return err;
      }
    }
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      int e = errno;
      ::close(fd);
      return util::ErrnoError("link " + path, e);
    }
  } else {
    // No unnamed files here: made at the name, announced right after.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return util::ErrnoError("open " + path, errno);
    struct stat st {};
    if (announce && ::fstat(fd, &st) == 0) (void)announce(st.st_ino);
  }
  (void)Hide(path);
  return std::unique_ptr<DirLock>(std::make_unique<dirLock>(fd, std::move(path)));
}

}  // namespace syncagent::platform
