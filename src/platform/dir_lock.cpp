#include "platform/dir_lock.h"

#include <fcntl.h>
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

  util::Error Unlock() override {
    if (lockFile_ < 0) return util::Error();
    int fd = lockFile_;
    lockFile_ = -1;
    if (::close(fd) != 0) return util::ErrnoError("close " + path_, errno);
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
  std::string path = (std::filesystem::path(dir) / kDirLockFileName).string();
  // A lock file left behind by a crash is still hidden; clear the mark so it can be reopened.
  // Both attribute changes are best effort: the file is a mark, its attribute only cosmetic.
  (void)UnHide(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::ErrnoError("open " + path, errno);
  (void)Hide(path);
  return std::unique_ptr<DirLock>(std::make_unique<dirLock>(fd, std::move(path)));
}

}  // namespace syncagent::platform
