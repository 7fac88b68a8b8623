// The folder manager: every synchronised folder of the signed-in user.
//
// At start it re-creates the folders stored in the common database and starts the file-status
// server; afterwards it creates (refusing a folder that overlaps another, by whole path
// components, locally or remotely), starts, stops and destroys folders, keeps their stored state
// in step, stops every running folder while the network is down and restarts those when it is
// back (never a folder the user stopped), and shuts everything down on `Stop`.
// `Stop(notice)` returns at once; `notice` is called once, without blocking, when every folder has
// stopped. A folder created or destroyed while the manager stops never holds the stop up.
// Thread-safety: every operation may be called from any thread. Lock order: a folder's locks,
// then the manager's lock; the manager never calls into a folder while holding its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/folder_info.h"
#include "folder/folder.h"
#include "model/path.h"
#include "model/sync_config.h"
#include "shell/file_status_manager.h"
#include "store/db.h"
#include "util/error.h"

namespace syncagent::core {
class Holder;
}

namespace syncagent::folder {

using FolderManagerStatus = std::string;
inline constexpr std::string_view FolderManagerRunning = "running";
inline constexpr std::string_view FolderManagerStopping = "stopping";
inline constexpr std::string_view FolderManagerStopped = "stopped";

struct FolderManagerSettings {
  FolderSettings folder;
  shell::FileStatusSettings fileStatus;
  // StopFolder with waitToStop looks this often, this many times, before it gives up.
  std::chrono::milliseconds stopPollInterval{500};
  int stopPollTries = 241;
};

class FolderManager {
 public:
  virtual ~FolderManager() = default;

  virtual util::Error CreateFolder(const model::SyncConfig& config) = 0;
  virtual util::Error StartFolder(const model::Path& path, bool force) = 0;
  // The user's choice for the deletions the mass-deletion guard holds in that folder (see
  // Folder::ResolveHeldDeletions); the folder is started afterwards.
  virtual util::Error ResolveHeldDeletions(const model::Path& path, bool confirm) = 0;
  virtual util::Error StopFolder(const model::Path& path, bool persist, const std::string& msg,
                                 bool deepStop, bool waitToStop) = 0;
  // Destroys the folder with its stored configuration and databases; no error for an unknown one.
  virtual util::Error DestroyFolder(const model::Path& path) = 0;
  virtual util::Result<core::FolderInfo> FolderStatus(const model::Path& path) = 0;
  // Every folder, oldest first.
  virtual std::vector<core::FolderInfo> FoldersStatus() = 0;
  virtual util::Result<store::BlacklistPage> ListFolderBlacklist(const model::Path& path,
                                                                 int64_t offset, int64_t limit) = 0;
  virtual util::Error AddFolderExcludePath(const model::Path& path,
                                           const std::vector<model::Path>& paths) = 0;
  virtual util::Error DelFolderExcludePath(const model::Path& path,
                                           const std::vector<model::Path>& paths) = 0;
  virtual FolderManagerStatus Status() = 0;
  virtual void Stop(std::function<void()> notice) = 0;
  // Closes every folder's databases at once (Folder::CloseDatabases).
  virtual void CloseDatabases() = 0;
};

struct NewFolderManagerResult {
  std::shared_ptr<FolderManager> manager;
  util::Error err;  // loading the stored folders failed (the manager still works)
};

// `statusHandler` is told "stopped" once the manager has stopped.
NewFolderManagerResult NewFolderManager(
    std::shared_ptr<core::Holder> holder,
    std::function<void(const FolderManagerStatus&)> statusHandler,
    FolderManagerSettings settings = {});

}  // namespace syncagent::folder
