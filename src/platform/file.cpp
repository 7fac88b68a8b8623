/*
 * Wraps POSIX descriptor and directory calls so that failures come back as util::Error or
 * util::Result values carrying the errno. OpenFile translates the flag bits and hands the new
 * descriptor to a File, which owns it until Close, a move or destruction. Read, Write and Seek
 * share the descriptor's kernel offset, while ReadAt and WriteAt take their own and leave it
 * alone. A DirReader needs a successful Open before Read or Stat; successive Read calls continue
 * the same stream.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace syncagent::platform {

namespace {

// The access mode is a value in the two low bits, the rest are single bits. kOpenReadWrite |
// kOpenCreate | kOpenExclusive is 2 + 16 + 32 = 50: 50 & 3 = 2 picks O_RDWR, then O_CREAT and
// O_EXCL are added.
int toOpenFlags(int flags) {
  int out = O_CLOEXEC;
  switch (flags & 3) {
    case kOpenWriteOnly:
      out |= O_WRONLY;
      break;
    case kOpenReadWrite:
      out |= O_RDWR;
      break;
    default:
      out |= O_RDONLY;
  }
  if (flags & kOpenAppend) out |= O_APPEND;
  if (flags & kOpenCreate) out |= O_CREAT;
  if (flags & kOpenExclusive) out |= O_EXCL;
  if (flags & kOpenTruncate) out |= O_TRUNC;
  if (flags & kOpenSync) out |= O_SYNC;
  if (flags & kOpenNoFollow) out |= O_NOFOLLOW;
  if (flags & kOpenNonBlock) out |= O_NONBLOCK;
  return out;
}

}  // namespace

// A close error is lost here; a caller that needs it calls Close first.
File::~File() { Close(); }

// The source is set to -1 so that its destructor does not close the descriptor now owned here.
File::File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this test, self-assignment would close the very descriptor it keeps.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

util::Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return util::ErrnoError("read " + name_, errno);
  }
}

util::Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return util::ErrnoError("read " + name_, errno);
  }
}

util::Error File::Write(std::string_view data) {
  // The kernel may accept only part of the data, so the rest is offered again. An error midway
  // leaves the earlier part written.
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return util::ErrnoError("write " + name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

util::Error File::WriteAt(std::string_view data, int64_t offset) {
  while (!data.empty()) {
    ssize_t put = ::pwrite(fd_, data.data(), data.size(), offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      return util::ErrnoError("write " + name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(put));
    // Keeps the offset in step with the remaining data: if 4 of 10 bytes go in at 100, the other 6
    // go to 104.
    offset += put;
  }
  return {};
}

util::Result<int64_t> File::Seek(int64_t offset, Whence whence) {
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t at = ::lseek(fd_, offset, w);
  if (at < 0) return util::ErrnoError("seek " + name_, errno);
  return static_cast<int64_t>(at);
}

util::Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return util::ErrnoError("stat " + name_, errno);
  return static_cast<int64_t>(st.st_size);
}

util::Result<FileStat> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return util::ErrnoError("stat " + name_, errno);
  return FromStat(st);
}

util::Error File::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return util::ErrnoError("truncate " + name_, errno);
  return {};
}

util::Error File::Sync() {
  if (::fsync(fd_) != 0) return util::ErrnoError("sync " + name_, errno);
  return {};
}

util::Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing because Linux releases the descriptor even when close reports an error;
  // a second close could hit a number already reused elsewhere.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return util::ErrnoError("close " + name_, errno);
  return {};
}

util::Result<File> OpenFile(const std::string& path, int flags, uint32_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), toOpenFlags(flags), static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::ErrnoError("open " + path, errno);
  return File(fd, path);
}

util::Error MakeDir(const std::string& path, uint32_t perm) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    return util::ErrnoError("mkdir " + path, errno);
  }
  return {};
}

util::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return util::ErrnoError("rename " + from + " " + to, errno);
  }
  return {};
}

util::Error RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks the target and renames in one step, leaving no gap in which another process
  // could create `to`.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a hard link also refuses an existing target (files only).
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    // The link's errno replaces the first one, so a taken target still surfaces as EEXIST for
    // IsExist.
    err = errno;
  }
  return util::ErrnoError("rename " + from + " " + to, err);
}

bool IsExist(const util::Error& err) { return util::ErrnoOf(err) == EEXIST; }

util::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return util::ErrnoError("remove " + path, ec.value());
  return {};
}

util::Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // A dangling link also ends here, as stat follows it. Other failures, such as a denied
  // directory, leave the answer unknown and are returned as errors.
  if (errno == ENOENT) return false;
  return util::ErrnoError("stat " + path, errno);
}

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

util::Error DirReader::Open(const std::string& dir) {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
  name_ = dir;
  // A failed open leaves dir_ null, so later Read and Stat calls report "directory not open".
  dir_ = ::opendir(dir.c_str());
  if (dir_ == nullptr) return util::ErrnoError("open " + dir, errno);
  return {};
}

util::Result<FileStat> DirReader::Stat(const std::string& name) const {
  if (dir_ == nullptr) return util::Error("lstat " + name_ + "/" + name + ": directory not open");
  struct stat st {};
  if (::fstatat(::dirfd(static_cast<DIR*>(dir_)), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return util::ErrnoError("lstat " + name_ + "/" + name, errno);
  }
  return FromStat(st);
}

util::Result<std::vector<std::string>> DirReader::Read(size_t max) {
  std::vector<std::string> names;
  if (dir_ == nullptr) return util::Error("read " + name_ + ": directory not open");
  // Skipped names do not count towards `max`. A `max` of 0 also gives an empty list, which looks
  // like the end.
  while (names.size() < max) {
    // readdir returns null both at the end and on failure; only an errno zeroed beforehand tells
    // them apart.
    errno = 0;
    const struct dirent* de = ::readdir(static_cast<DIR*>(dir_));
    if (de == nullptr) {
      if (errno != 0) return util::ErrnoError("readdirent " + name_, errno);
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace syncagent::platform
