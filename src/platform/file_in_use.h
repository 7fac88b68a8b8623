// Whether another holder keeps a file locked so that it must not be read now.
//
// Windows refuses to open a file that another program holds open without sharing; Linux has no
// such open mode, and the nearest thing is an advisory lock. A file counts as "open in exclude
// mode" when it cannot be opened for reading at all, when an exclusive `flock` is held on it (seen
// by trying a non-blocking shared `flock` on a separate open), or when a write lock (POSIX or
// open-file-description `fcntl` lock) covers any part of it (seen by F_OFD_GETLK).
//
// Caution: like every open and close of a file, the probe's close drops the traditional POSIX
// locks this process itself holds on the same file (a property of POSIX locks), so it must not be
// used on files this process keeps POSIX-locked, such as its own SQLite databases.
// Thread-safe: stateless function.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace syncagent::platform {

// True when `path` cannot be opened for reading or another open holds a conflicting lock on it.
// The probe opens the file non-blocking, so pipes and devices do not hang it.
bool IsOpenInExcludeMode(const std::string& path);

// True when a process whose open files this user may see (its own, or all for root) holds the
// regular file at `path` open for writing: found through the open files each process lists under
// /proc, as fuser does. A file being written must not be replaced under its writer. Costs a walk
// of the processes' open files (milliseconds), so it is meant for the moment right before a file
// is replaced, not for every file of a walk. False when /proc cannot be read.
bool IsOpenForWriting(const std::string& path);

// The regular files held open for writing at one moment (the same walk, once), for checking many
// paths against. Holds is false for a path that is not a regular file.
class WritersSnapshot {
 public:
  static WritersSnapshot Take();
  bool Holds(const std::string& path) const;

 private:
  std::set<std::pair<uint64_t, uint64_t>> files_;  // device, inode
};

}  // namespace syncagent::platform
