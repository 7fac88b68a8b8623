// The common database: one SQLite file per user with the folder configurations
// ("folder_config") and their excluded sub-paths ("AUTOBACKUP_EXCLUDE"), the sync log
// ("AUTO_BACKUP_LOG") and simple settings ("setting").
//
// Multi-step changes run in one transaction. Errors are logged under "CommonDB" and returned
// wrapped in the text of the failed step ("保存同步配置表出错: <cause>"); nothing is thrown.
// Thread-safe: the folders, the transfer controller and the control API share one connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/path.h"
#include "model/sync_config.h"
#include "store/connection_settings.h"
#include "util/error.h"

namespace syncagent::store {

// Values of folder_config.backup_state; this program writes only 1 and 2.
enum BackupState : int {
  backupStateBackupping = 1,
  backupStatePaused = 2,
  backupStateFinish_Success = 3,
  backupStateFinish_Fail = 4,
  backupStateError = 5,
};

class CommonDb {
 public:
  virtual ~CommonDb() = default;

  virtual const std::string& GetDbPath() const = 0;
  // Closes the file; a failure is only logged.
  virtual void CloseDb() = 0;

  // Every folder with its excluded paths, in id order.
  virtual util::Result<std::vector<model::SyncConfig>> GetSyncConfigs() = 0;
  // Inserts the folder (active, created now) and its excluded paths; the new folder id. A second
  // folder with the same local root fails.
  virtual util::Result<int64_t> SetSyncConfig(const model::SyncConfig& config) = 0;
  // Deletes the folder and its excluded paths.
  virtual util::Error DelSyncConfig(const model::Path& localRoot) = 0;
  // Replaces the folder's excluded paths.
  virtual util::Error ResetExcludePath(const model::Path& localRoot, const model::Path& remoteRoot,
                                       const std::vector<model::Path>& paths) = 0;
  // Adds one excluded path with only its local paths set.
  virtual util::Error SetExcludePaths(const model::Path& localRoot,
                                      const model::Path& excludePath) = 0;
  // "scanning" and "listening" store the folder as active; any other status as paused.
  virtual util::Error ChangeSyncStatus(const model::Path& localRoot, const std::string& status,
                                       const std::string& msg) = 0;

  // Inserts a sync-log row (created now) and writes its id into `log.ID`.
  virtual util::Error SetSyncLog(model::AutoBackupLog& log) = 0;
  // The rows of one mode, newest first, skipping `offset` and at most `size`.
  virtual util::Result<std::vector<model::AutoBackupLog>> GetSyncLogs(int64_t offset, int64_t size,
                                                                      int syncMode) = 0;
  virtual util::Error ClearSyncLogs(int syncMode) = 0;

  // The number of parallel manual transfers; 0 when not set.
  virtual util::Result<uint32_t> GetTransferConcurrent() = 0;
  virtual util::Error SetTransferConcurrent(uint32_t n) = 0;

  // A value of the "setting" table; nullopt when the key is not set.
  virtual util::Result<std::optional<std::string>> GetSetting(const std::string& key) = 0;
  virtual util::Error SetSetting(const std::string& key, const std::string& value) = 0;
};

// Opens (creating when missing) the common database at `path`, completes its tables and moves
// the folders of the legacy table "AUTO_BACKUP_PARAM" into "folder_config". A failure after the
// file was opened closes it again.
util::Result<std::unique_ptr<CommonDb>> NewCommonDb(const std::string& path,
                                                    const ConnectionSettings& settings = {});

// Moves the common database from its old location to its new one before it is opened: nothing
// happens when there is no old file or the new one exists; an old file that still has the
// legacy table stays where it is (a fresh database is then made at the new place).
util::Error MigrantDb(const std::string& oldPath, const std::string& newPath);

}  // namespace syncagent::store
