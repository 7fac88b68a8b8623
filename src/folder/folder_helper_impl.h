// The folder helper of one folder (internal to the folder library): the configuration, the
// databases and the excluded paths, and the sinks through which engines reach the folder.
// The folder detaches the sinks before it dies, so an engine or file-status server that still
// holds the helper reaches nothing afterwards.
// Thread-safe: the excluded paths and the sinks have their own locks; the rest is fixed at
// construction or atomic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/folder_helper.h"
#include "model/sync_config.h"

namespace syncagent::folder {

struct HelperSinks {
  std::function<void(const model::Path&)> appendChangedFile;
  std::function<void(const util::Error&)> handleError;
  std::function<void(const model::Path&)> fileDiscovered;
  std::function<void(const model::Path&)> fileFinished;
};

class folderHelperImpl final : public core::FolderHelper {
 public:
  folderHelperImpl(const model::SyncConfig& config, std::shared_ptr<store::Db> db,
                   std::shared_ptr<store::TaskRepo> taskRepo,
                   std::shared_ptr<store::CommonDb> commonDb, model::Path taskDbFile);

  void SetSinks(HelperSinks sinks);
  void DetachSinks() { SetSinks({}); }

  std::shared_ptr<store::Db> GetDb() override { return db_; }
  std::shared_ptr<store::TaskRepo> GetTaskDb() override { return taskRepo_; }
  std::shared_ptr<store::CommonDb> GetCommonDb() override { return commonDb_; }
  model::Path GetDbFile() override;
  model::Path GetTaskDbFile() override { return taskDbFile_; }
  int64_t GetFolderId() override { return folderId_; }
  void SetFolderId(int64_t id) override { folderId_ = id; }
  model::SyncMode GetSyncMode() override { return config_.SyncMode; }
  int64_t GetCreateTime() override { return config_.CreateTime; }
  bool IsAutoBackup() override { return config_.AutoBackup; }
  bool NeedEncrypt() override { return config_.FileEncrypt; }
  std::string GetExtraData() override { return config_.ExtraData; }
  model::Path GetLocalRootPath() override { return config_.LocalPath; }
  model::Path GetLocalAbsPath(const model::Path& rel) override;
  model::RemotePath GetRemoteRootPath() override;
  model::RemotePath GetRemoteAbsPath(const model::RemotePath& rp) override;
  bool IsRemotePathFetched() override;
  void SetRemotePathInfo(const model::PathStack& pathStack,
                         const model::FileVerboseInfo& verbose) override;
  model::FileVerboseInfo GetRemotePathVerboseInfo() override;
  model::PathStack GetRemotePathStack() override;
  bool IsBlackListFile(const model::Path& rel) override;
  util::Error ChangeBlackListToDirty() override;
  bool IsNoSyncPath(const model::Path& rel) override;
  util::Error AddExcludePath(const std::vector<model::Path>& paths) override;
  util::Error DelExcludePath(const std::vector<model::Path>& paths) override;
  void ResetSyncPaths(const std::vector<model::Path>& paths) override;
  std::vector<std::string> GetExcludePaths() override;
  util::Error MarkDirty(const model::Path& rel) override;
  void HandleError(const util::Error& err) override;
  void NoticeFileDiscovered(const model::Path& rel) override;
  void NoticeFileFinished(const model::Path& rel) override;

 private:
  bool isExcludedLocked(const model::Path& rel) const;
  util::Error storeExcludesLocked();
  HelperSinks sinks();

  const model::SyncConfig config_;
  const std::shared_ptr<store::Db> db_;
  const std::shared_ptr<store::TaskRepo> taskRepo_;
  const std::shared_ptr<store::CommonDb> commonDb_;
  const model::Path taskDbFile_;
  std::atomic<int64_t> folderId_;

  std::mutex remoteMu_;
  bool remoteFetched_ = false;             // guarded by remoteMu_
  model::PathStack remotePathStack_;       // guarded by remoteMu_
  model::FileVerboseInfo remoteVerbose_;   // guarded by remoteMu_

  std::mutex lock_;
  std::set<model::Path> excludePaths_;  // guarded by lock_

  std::mutex sinksMu_;
  HelperSinks sinks_;  // guarded by sinksMu_
};

}  // namespace syncagent::folder
