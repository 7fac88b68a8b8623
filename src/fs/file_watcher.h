// The folder's directory watcher: reports the absolute path of every entry created, removed,
// written or renamed below a folder's local root to one callback.
//
// Its status is fixed when it is made: "listening" passes every change to the callback, "paused"
// drops them all for the watcher's whole life (a folder that starts stopped keeps ignoring
// changes even after it is started).
//
// Thread-safety: the callback runs on the watcher's own thread, one change at a time, and must be
// quick (record the path, schedule a run). Stop may be called from any thread but the callback's,
// any number of times; it returns once the watcher's thread has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "model/path.h"
#include "util/error.h"

namespace syncagent::fs {

inline constexpr std::string_view kWatcherListening = "listening";
inline constexpr std::string_view kWatcherPaused = "paused";

class fileWatcher {
 public:
  virtual ~fileWatcher() = default;
  // Ends watching; later changes are not reported. Idempotent.
  virtual void Stop() = 0;
};

using FileChangeCallback = std::function<void(const std::string& absolutePath)>;

// Watches `rootPath` and everything below it. A missing callback is a programming error; a root
// that cannot be watched is an error (logged "监听目录出错: %v").
util::Result<std::unique_ptr<fileWatcher>> newFileWatcher(const model::Path& rootPath,
                                                          FileChangeCallback callback,
                                                          std::string_view status);

}  // namespace syncagent::fs
