// Local files and directories: an owned open file (`File`) and the few whole-path operations the
// local file-system adapter needs (make a directory, rename, remove a tree, test existence), plus
// reading a directory's names in batches (`DirReader`). Errors carry the errno and a text
// "<operation> <path>: <reason>".
//
// Thread-safety: the functions are stateless. A `File` or `DirReader` is used by one thread at a
// time; `ReadAt`/`WriteAt` of one File may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_stat.h"
#include "util/error.h"

namespace syncagent::platform {

// Open flags: exactly one access mode, any of the others or-ed in.
enum OpenFlag : int {
  kOpenReadOnly = 0,
  kOpenWriteOnly = 1,
  kOpenReadWrite = 2,
  kOpenAppend = 1 << 3,
  kOpenCreate = 1 << 4,
  kOpenExclusive = 1 << 5,  // with kOpenCreate: fail when the file exists
  kOpenTruncate = 1 << 6,
  kOpenSync = 1 << 7,
  kOpenNoFollow = 1 << 8,  // fail when the last component is a symbolic link
  kOpenNonBlock = 1 << 9,  // do not wait on a pipe or device while opening or reading
};

enum class Whence { kStart, kCurrent, kEnd };

class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // The path the file was opened with.
  const std::string& Name() const { return name_; }

  // Up to `n` bytes; 0 at the end of the file.
  util::Result<size_t> Read(char* buf, size_t n);
  util::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset);
  // Writes all of `data`.
  util::Error Write(std::string_view data);
  util::Error WriteAt(std::string_view data, int64_t offset);
  // The new offset from the start.
  util::Result<int64_t> Seek(int64_t offset, Whence whence);
  util::Result<int64_t> Size() const;
  // The status of the open file itself (what it is now, whatever its path names meanwhile).
  util::Result<FileStat> Stat() const;
  util::Error Truncate(int64_t size);
  util::Error Sync();
  // Closes the file; closing a closed file is no error.
  util::Error Close();

 private:
  friend util::Result<File> OpenFile(const std::string& path, int flags, uint32_t perm);
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  int fd_ = -1;
  std::string name_;
};

// Opens `path` with OpenFlag bits; `perm` gives the permission bits of a created file (before the
// process's umask).
util::Result<File> OpenFile(const std::string& path, int flags, uint32_t perm);
// Makes one directory (no parents) with the permission bits `perm` (before the umask).
util::Error MakeDir(const std::string& path, uint32_t perm);
// Renames within one file system, replacing a file at `to`.
util::Error Rename(const std::string& from, const std::string& to);
// Renames within one file system, failing (EEXIST, see IsExist) when `to` exists.
util::Error RenameNoReplace(const std::string& from, const std::string& to);
// The error says that the target of a create or rename exists.
bool IsExist(const util::Error& err);
// Removes a file, a link or a whole directory tree (links are not followed); a missing path is no
// error.
util::Error RemoveAll(const std::string& path);
// Whether `path` exists, following symbolic links: (false, no error) when it does not exist.
util::Result<bool> Exists(const std::string& path);

// Reads the names of one directory ("." and ".." left out) in the order the system gives them.
class DirReader {
 public:
  DirReader() = default;
  ~DirReader();
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  util::Error Open(const std::string& dir);
  // Up to `max` further names; an empty list at the end of the directory.
  util::Result<std::vector<std::string>> Read(size_t max);
  // The status of the entry `name` of the open directory itself (as Lstat of its path, looked
  // up from the directory, not from the root); the error text is "lstat <dir>/<name>: <reason>".
  util::Result<FileStat> Stat(const std::string& name) const;

 private:
  void* dir_ = nullptr;  // DIR*
  std::string name_;
};

}  // namespace syncagent::platform
