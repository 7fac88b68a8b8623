// The folder helper: how an engine (and the file-status service) sees its folder — the roots,
// the configuration, the databases, the excluded paths, and the folder's sinks for errors and for
// the file-sync notices the file manager shows.
//
// Paths given to and returned by the helper are relative to the folder root ("a/b.txt"), except
// the root paths and the Get…AbsPath results. The databases stay open while an engine pass runs;
// the folder closes them only after its engine reported the pass ended.
// Thread-safe: every operation may be called from any thread (the excluded paths are guarded by
// the helper's own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/file_info.h"
#include "model/path.h"
#include "model/sync_config.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::store {
class Db;
class TaskRepo;
class CommonDb;
}  // namespace syncagent::store

namespace syncagent::core {

class FolderHelper {
 public:
  virtual ~FolderHelper() = default;

  virtual std::shared_ptr<store::Db> GetDb() = 0;
  // None for a folder without a task database.
  virtual std::shared_ptr<store::TaskRepo> GetTaskDb() = 0;
  virtual std::shared_ptr<store::CommonDb> GetCommonDb() = 0;
  virtual model::Path GetDbFile() = 0;
  // The empty path when there is no task database.
  virtual model::Path GetTaskDbFile() = 0;

  virtual int64_t GetFolderId() = 0;
  virtual void SetFolderId(int64_t id) = 0;
  virtual model::SyncMode GetSyncMode() = 0;
  virtual int64_t GetCreateTime() = 0;
  virtual bool IsAutoBackup() = 0;
  virtual bool NeedEncrypt() = 0;
  virtual std::string GetExtraData() = 0;

  virtual model::Path GetLocalRootPath() = 0;
  // The local root with `rel` appended.
  virtual model::Path GetLocalAbsPath(const model::Path& rel) = 0;
  // The remote root path with its folder id (version 0).
  virtual model::RemotePath GetRemoteRootPath() = 0;
  // The remote root path with `rp`'s path appended, keeping `rp`'s ids.
  virtual model::RemotePath GetRemoteAbsPath(const model::RemotePath& rp) = 0;
  // The remote root's details (path stack, organisation) have been fetched this session.
  virtual bool IsRemotePathFetched() = 0;
  virtual void SetRemotePathInfo(const model::PathStack& pathStack,
                                 const model::FileVerboseInfo& verbose) = 0;
  virtual model::FileVerboseInfo GetRemotePathVerboseInfo() = 0;
  virtual model::PathStack GetRemotePathStack() = 0;

  // The journal's blacklist (a lookup error counts as false); moving it back to dirty rows.
  virtual bool IsBlackListFile(const model::Path& rel) = 0;
  virtual util::Error ChangeBlackListToDirty() = 0;
  // `rel` is an excluded path or lies below one.
  virtual bool IsNoSyncPath(const model::Path& rel) = 0;
  // Adds paths not yet excluded and stores the set in the common database.
  virtual util::Error AddExcludePath(const std::vector<model::Path>& paths) = 0;
  // Removes the given paths and those below them, reports each removed path as changed so the
  // next pass synchronises it, and stores the set.
  virtual util::Error DelExcludePath(const std::vector<model::Path>& paths) = 0;
  // Replaces the set without storing it.
  virtual void ResetSyncPaths(const std::vector<model::Path>& paths) = 0;
  // The excluded paths, in no particular order.
  virtual std::vector<std::string> GetExcludePaths() = 0;

  // Marks `rel` dirty in the journal so the next pass looks at it again.
  virtual util::Error MarkDirty(const model::Path& rel) = 0;
  // The folder's error sink: network errors go to the network checker, errors that must stop the
  // folder stop it, the others are left to the engine.
  virtual void HandleError(const util::Error& err) = 0;
  // A decided item's path is about to be synchronised / a job on it has finished.
  virtual void NoticeFileDiscovered(const model::Path& rel) = 0;
  virtual void NoticeFileFinished(const model::Path& rel) = 0;
};

// The logger `name` for work done for the folder `helper` serves: its lines carry the folder's
// local root, so that with several folders each line can be told apart.
inline util::Logger FolderLog(FolderHelper& helper, std::string name) {
  return util::Logger(std::move(name)).WithScope(helper.GetLocalRootPath().String());
}

}  // namespace syncagent::core
