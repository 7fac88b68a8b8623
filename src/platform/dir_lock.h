// DirLock: a marker file ".__lock__" inside a directory saying that the directory is being worked
// on (a new subtree being created). It does not stop other openers; it is a mark, not a lock.
//
// `NewDirLock(dir)` creates the hidden file and keeps it open; an entry of that name already there
// (a user's file or link, a mark a crash left) is left untouched and the call fails (EEXIST).
// `Unlock` closes and deletes the file, unless another entry has taken its name meanwhile, and
// does nothing when no file is held. Destroying a DirLock without `Unlock` closes the file but
// leaves it in place.
// Not thread-safe: one owner uses a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace syncagent::platform {

inline constexpr char kDirLockFileName[] = ".__lock__";

class DirLock {
 public:
  virtual ~DirLock() = default;
  virtual util::Error Unlock() = 0;
  // The lock file's path.
  virtual const std::string& Path() const = 0;
};

util::Result<std::unique_ptr<DirLock>> NewDirLock(const std::string& dir);
// The same, telling `announce` the marker's inode before the marker takes its name (where the
// file system makes unnamed files; elsewhere right after): a failure of `announce` makes no
// marker. This is how the owner records which marker is its own before one can be left behind.
using AnnounceFn = std::function<util::Error(uint64_t inode)>;
util::Result<std::unique_ptr<DirLock>> NewDirLock(const std::string& dir,
                                                  const AnnounceFn& announce);

}  // namespace syncagent::platform
