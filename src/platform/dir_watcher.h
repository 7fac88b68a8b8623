// Recursive directory-change watcher: reports creation, removal, writing and renaming of any
// entry below a root directory, with absolute paths.
//
// Linux implementation on inotify, one watch per directory:
// - directories that appear later (created, moved in, or created deep in one burst such as
//   `mkdir -p a/b/c` or an extracted archive) are watched as soon as their creation is seen, and
//   the entries already inside them are reported as created, so nothing made before the watch was
//   in place is missed (an entry may be reported twice);
// - directories moved out or deleted are forgotten; a directory replaced by another one (deleted
//   and made again, or renamed over) is watched again under its path;
// - a write is reported when a file opened for writing is closed;
// - a rename reports the old path and the new path, each where it lies below the root;
// - when the kernel's event queue overflows, the root itself is reported as written (changed)
//   and the tree is walked again so that directories missed meanwhile are watched;
// - removal or renaming of the root itself is reported for the root.
// Symbolic links below the root are never followed; the root itself may be a link to a directory
// (changes are then reported under the link's path).
//
// Thread-safety: the sink runs on the watcher's own thread, one event at a time; it must be quick
// and must not call Stop of the same watcher. `Stop` may be called from any other thread, any
// number of times; it returns once the watcher's thread has ended. Destruction stops.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace syncagent::platform {

enum class WatchOp { kCreate, kRemove, kWrite, kRename };

// "create", "remove", "write" or "rename".
const char* WatchOpName(WatchOp op);

struct WatchEvent {
  WatchOp op = WatchOp::kCreate;
  std::string path;  // absolute

  // "<op>: <path>".
  std::string String() const;
};

using WatchSink = std::function<void(const WatchEvent&)>;

class DirWatcher {
 public:
  virtual ~DirWatcher() = default;
  // Ends watching and joins the watcher's thread. Idempotent.
  virtual void Stop() = 0;
};

// Watches `root` (made absolute when relative) and every directory below it; every change is
// handed to `sink`. Changes made after this returns are all seen. Fails when the root cannot be
// watched (missing, not a directory, no inotify instance left).
util::Result<std::unique_ptr<DirWatcher>> NewDirWatcher(const std::string& root, WatchSink sink);

}  // namespace syncagent::platform
