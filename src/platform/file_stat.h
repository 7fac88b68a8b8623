// Status of one local entry without following symbolic links, and the "does not exist" test.
//
// `Lstat` reads the entry itself (a symbolic link is reported as a link, never as its target).
// The inode is the file-system record number: it stays the same when the file is rewritten in
// place and is shared by hard links of one file.
// Thread-safe: stateless functions.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "util/error.h"

namespace syncagent::platform {

enum class EntryKind {
  kRegular,    // a regular file
  kDirectory,  // a directory
  kOther,      // a symbolic link, pipe, socket, device or anything else
};

struct FileStat {
  uint64_t device = 0;  // the file system holding the entry (`st_dev`)
  uint64_t inode = 0;
  EntryKind kind = EntryKind::kOther;
  int64_t size = 0;     // bytes, as the file system reports it
  int64_t modTime = 0;  // modification time in Unix seconds (may be 0 or negative)
  // Modification and status-change times (`st_mtim`, `st_ctim`) in nanoseconds since the epoch,
  // as fine as the file system keeps them. The change time moves with every write, permission
  // or owner change and rename, and no program can set it back.
  int64_t modTimeNs = 0;
  int64_t changeTimeNs = 0;
  uint32_t mode = 0;   // the permission bits with set-id and sticky bits (`st_mode & 07777`)
  uint32_t owner = 0;  // the owning user (`st_uid`)
};

// Nanoseconds since the epoch of `t`, held at the int64 range (beyond the year 2262).
int64_t NanosOf(const struct ::timespec& t);

// The record of a `struct stat` filled by the caller (stat, lstat or fstat).
FileStat FromStat(const struct ::stat& st);

// The status of `path` itself; the error text is "lstat <path>: <reason>".
util::Result<FileStat> Lstat(const std::string& path);

// The inode (`st_ino` of lstat) of `path`.
util::Result<uint64_t> Inode(const std::string& path);

// The error says that the path (or one of its parents) does not exist.
bool IsNotExist(const util::Error& err);

}  // namespace syncagent::platform
