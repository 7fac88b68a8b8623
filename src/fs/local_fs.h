// The local file-system adapter: the one way the sync and transfer engines reach local files.
// All paths are absolute local paths.
//
// Entries are described as `model::LocalFileInfo`: a directory has FileType 1 and Size 0, a
// regular file FileType 0 and its size, anything else (symbolic link, pipe, socket, device)
// FileType 2. Links are never followed. A modification time at or before the epoch is given as
// 1024 (in whole seconds; the nanosecond times are the file system's own). The inode stays the same
// when a file is rewritten in place and is shared by hard links.
//
// Failures: the platform layer's errors (errno and "<operation> <path>: <reason>", see
// platform/file.h); `IsNoSuchFileError` recognises a missing entry.
// Thread-safety: `localFsImpl` holds no state; any number of threads may call it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fs/io.h"
#include "model/file_info.h"
#include "model/path.h"
#include "platform/file.h"
#include "platform/file_stat.h"
#include "util/context.h"
#include "util/error.h"

namespace syncagent::fs {

// Directory listings read this many names before reporting progress.
constexpr size_t kListBatch = 1000;

// Stored instead of a modification time at or before the epoch.
constexpr int64_t kEpochModTime = 1024;

// The cause of the error OpenRegularFile gives for an entry that is not a regular file.
extern const util::Error ErrNotRegularFile;

// An open regular file and its status read from the open descriptor.
struct LocalSource {
  platform::File file;
  platform::FileStat stat;

  // The modification time as GetFileInfo reports it.
  int64_t ModTime() const { return stat.modTime <= 0 ? kEpochModTime : stat.modTime; }
  // The times as GetFileInfo reports them.
  model::LocalTimes Times() const { return {ModTime(), stat.modTimeNs, stat.changeTimeNs}; }
};

class LocalFs {
 public:
  virtual ~LocalFs() = default;

  // true when `path` exists (links followed), false when it does not, an error on any other
  // failure.
  virtual util::Result<bool> FileExist(const model::Path& path) = 0;
  // The entry at `path`.
  virtual util::Result<model::LocalFileInfo> GetFileInfo(const model::Path& path) = 0;
  // The error means "does not exist".
  virtual bool IsNoSuchFileError(const util::Error& err) = 0;
  // Another program holds the file so that it must not be read now; false for directories and
  // for entries that cannot be read at all.
  virtual bool IsOpenInExcludeMode(const model::Path& path) = 0;
  // The entries of `dir` in the order the directory gives them. After every batch of kListBatch
  // names `progress` (may be empty) gets the translated text "获取本地文件列表: 已读取 %v" with the
  // count so far. An entry that cannot be read, and one whose name holds "\\" (which a Path
  // would read as a separator), is listed with only its Filename and FileType 2 (and an empty
  // Path). `ctx` is checked before each entry; once it has ended the listing gives
  // its error (util::ErrCanceled or util::ErrDeadlineExceeded) and no list.
  virtual util::Result<std::vector<model::LocalFileInfo>> List(const util::Context& ctx,
                                                               const model::Path& dir,
                                                               const ProgressFunc& progress) = 0;
  // Makes one directory (no parents) with permission bits 0755.
  virtual util::Error Mkdir(const model::Path& path) = 0;
  // Renames within the file system.
  virtual util::Error Move(const model::Path& from, const model::Path& to) = 0;
  // Renames `from` (never following a link) to `to` only when nothing is at `to`; when something
  // is, the error satisfies platform::IsExist and nothing changed.
  virtual util::Error MoveNoReplace(const model::Path& from, const model::Path& to) = 0;
  // Opens with platform::OpenFlag bits and the permission bits of a created file.
  virtual util::Result<platform::File> OpenFile(const model::Path& path, int flags,
                                                uint32_t perm) = 0;
  // Opens `path` for reading without following a final symbolic link and without blocking on a
  // pipe, and accepts it only when the open descriptor is a regular file (an error with cause
  // ErrNotRegularFile otherwise). The status is the descriptor's: what is read is what was
  // examined.
  virtual util::Result<LocalSource> OpenRegularFile(const model::Path& path) = 0;
  // Makes `dir` and its missing parents; the last one is made owner-only (0700). Refuses a `dir`
  // that is not a directory (a link included).
  virtual util::Error MakePrivateDir(const model::Path& dir) = 0;
  // Removes the file or the whole directory tree; no error when it does not exist.
  virtual util::Error Remove(const model::Path& path) = 0;
};

class localFsImpl final : public LocalFs {
 public:
  util::Result<bool> FileExist(const model::Path& path) override;
  util::Result<model::LocalFileInfo> GetFileInfo(const model::Path& path) override;
  bool IsNoSuchFileError(const util::Error& err) override;
  bool IsOpenInExcludeMode(const model::Path& path) override;
  util::Result<std::vector<model::LocalFileInfo>> List(const util::Context& ctx,
                                                       const model::Path& dir,
                                                       const ProgressFunc& progress) override;
  util::Error Mkdir(const model::Path& path) override;
  util::Error Move(const model::Path& from, const model::Path& to) override;
  util::Error MoveNoReplace(const model::Path& from, const model::Path& to) override;
  util::Result<platform::File> OpenFile(const model::Path& path, int flags, uint32_t perm) override;
  util::Result<LocalSource> OpenRegularFile(const model::Path& path) override;
  util::Error MakePrivateDir(const model::Path& dir) override;
  util::Error Remove(const model::Path& path) override;
};

std::shared_ptr<LocalFs> NewLocalFs();

}  // namespace syncagent::fs
