// A synchronised folder: one local root paired with one remote root, with its journal, its task
// database, its directory watcher, its run timer and its engine (the two-way engine for mode 0,
// the copy engine for the others).
//
// Status machine: "listening" (runs scheduled) → "scanning" (a pass runs) → "listening"; `Stop`
// → "stopping" → "stopped" once the engine reports the pass ended; `Destroy` → "destroying" →
// "destroyed", after which the databases are deleted with their "-wal"/"-shm" files and
// `WaitUntilToDestroy` returns. Every change (and every request that leaves the status as it is)
// is announced with a "folder-status" event and to the status handler.
// Changes reported by the watcher are coalesced and start a pass 2 s later; the paths of a pass
// that was cancelled are kept for the next one; an hourly walk finds changes that came without a
// notification. A copy folder runs only inside its daily window (a run asked for outside it waits
// for the window's opening) and its failed paths wait for the next scheduled run. Errors of a pass
// reach `errorHandle`: a broken network stops every folder (the manager's callback), errors that
// must stop the folder stop it with their message.
//
// Thread-safety: every operation may be called from any thread. One run mutex serialises starting
// a pass, stopping and destroying; the status lock is taken inside it, and the status handler is
// called with the status lock held (it must not call back into this folder's operations that take
// it). The folder owns its threads and joins them when it is destroyed; it must not be destroyed
// from one of its callbacks.
//
// Names fixed by stored and sent formats: the status texts above (core/folder_info.h, sent in
// "folder-status" events), `WaitUntilToDestroy`, and the logger "folder", whose lines carry the
// folder's local root ("folder -- [<root>] message"), as do those of its engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "copy/copy_session.h"
#include "core/folder_engine.h"
#include "core/folder_helper.h"
#include "core/folder_info.h"
#include "core/scheduler.h"
#include "fs/file_watcher.h"
#include "model/path.h"
#include "model/sync_config.h"
#include "store/db.h"
#include "util/error.h"

namespace syncagent::core {
class Holder;
}

namespace syncagent::folder {

// A folder's status message to its manager.
struct FolderMsg {
  int64_t instanceID = 0;
  model::Path path;  // the local root
  core::FolderStatus status;
};

struct FolderCallbacks {
  std::function<void(const FolderMsg&)> statusHandler;
  // A decided item is about to be synchronised / its job finished (relative path).
  std::function<void(const model::Path& localRoot, const model::Path& rel)> discoveryFile;
  std::function<void(const model::Path& localRoot, const model::Path& rel)> fileFinish;
  // A pass ended without finishing its files (the file-status service forgets them).
  std::function<void(const model::Path& localRoot)> passCanceled;
  std::function<void()> networkIsBroken;
};

// What an engine is built from.
struct EngineParts {
  std::shared_ptr<core::FolderHelper> helper;
  std::shared_ptr<core::Holder> holder;
  model::SyncConfig config;
  copy::CopySettings copySettings;  // copy folders
};
using EngineFactory =
    std::function<util::Result<std::shared_ptr<core::FolderEngine>>(const EngineParts&)>;
// Makes the directory watcher of a folder's local root (the arguments of fs::newFileWatcher).
using WatcherFactory = std::function<util::Result<std::unique_ptr<fs::fileWatcher>>(
    const model::Path& root, fs::FileChangeCallback callback, std::string_view status)>;

struct FolderSettings {
  // Builds the engine; none: DefaultEngineFactory(maxDeleteShare).
  EngineFactory engineFactory;
  // Makes the directory watcher; none: fs::newFileWatcher.
  WatcherFactory watcherFactory;
  // The largest share of a two-way folder's entries one pass may delete on one side (0: no limit).
  double maxDeleteShare = 0.5;
  std::chrono::milliseconds changeDelay{2000};  // after a change, dirty work, a busy engine
  std::chrono::milliseconds startDelay{1000};   // after Start
  std::chrono::milliseconds missingFilesCheckInterval{std::chrono::hours(1)};
  core::Duration twoWayInterval = std::chrono::seconds(20);
  core::SchedulerSettings scheduler;
  // Walkers, workers and retry delays of a copy folder's engine.
  copy::CopySettings copySettings;
  // Tries to delete a database file of a destroyed folder, one `deleteRetryDelay` apart.
  int deleteRetries = 20;
  std::chrono::milliseconds deleteRetryDelay{250};
};

class Folder {
 public:
  virtual ~Folder() = default;

  // `force`: the user's start. It confirms the deletions the mass-deletion guard holds only when
  // the guard stopped the folder and nothing (an ordinary stop) came between.
  virtual void Start(bool force) = 0;
  virtual void Stop(const std::string& msg, bool deepStop) = 0;
  virtual void Destroy() = 0;
  virtual void WaitUntilToDestroy() = 0;
  // Closes the folder's databases at once, whatever its pass is doing (a stop past its time
  // limit, just before the process ends); later uses of them fail.
  virtual void CloseDatabases() = 0;
  virtual core::FolderStatus Status() = 0;
  virtual bool IsStopped() = 0;
  virtual bool IsDestroyed() = 0;
  virtual core::FolderInfo Info() = 0;
  virtual int64_t InstanceID() = 0;
  virtual util::Result<store::BlacklistPage> ListBlacklist(int64_t offset, int64_t limit) = 0;
  virtual util::Error AddExcludePath(const std::vector<model::Path>& paths) = 0;
  virtual util::Error DelExcludePath(const std::vector<model::Path>& paths) = 0;
  virtual void AppendChangedFile(const model::Path& rel) = 0;
  // The user's choice for the deletions the mass-deletion guard holds: carry out exactly those
  // (`confirm`) or copy them back to the side that lost them. An error when nothing is held. The
  // caller starts the folder afterwards.
  virtual util::Error ResolveHeldDeletions(bool confirm) = 0;
  virtual std::shared_ptr<core::FolderHelper> GetFolderHelper() = 0;
  // When the run timer will start the next pass, on the timer's wall clock; nothing when no
  // pass is pending.
  virtual std::optional<std::chrono::system_clock::time_point> NextRun() = 0;
};

util::Result<std::shared_ptr<Folder>> NewFolder(const model::SyncConfig& config,
                                                std::shared_ptr<core::Holder> holder,
                                                FolderCallbacks callbacks,
                                                FolderSettings settings = {});

// The two-way engine for mode 0; the copy engine for modes 1 to 4 (mode 3 with the file exchange
// to the users its extra data names).
EngineFactory DefaultEngineFactory(double maxDeleteShare = 0.5);

}  // namespace syncagent::folder
