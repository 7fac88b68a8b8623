/*
 * Answers an engine's questions about its folder: where a path lies on either side, what is
 * excluded or blacklisted, and what is known of the remote root. Reports go the other way, through
 * replaceable sinks into the folder. Separate mutexes guard the remote details, the exclusions and
 * the sinks, and a sink runs with none of them held. Exclusions are judged from a set in memory,
 * which is written out whole after an addition or removal.
 */
#include "folder/folder_helper_impl.h"

#include <utility>

#include "store/common_db.h"
#include "store/db.h"

namespace syncagent::folder {

folderHelperImpl::folderHelperImpl(const model::SyncConfig& config, std::shared_ptr<store::Db> db,
                                   std::shared_ptr<store::TaskRepo> taskRepo,
                                   std::shared_ptr<store::CommonDb> commonDb,
                                   model::Path taskDbFile)
    : config_(config),
      db_(std::move(db)),
      taskRepo_(std::move(taskRepo)),
      commonDb_(std::move(commonDb)),
      taskDbFile_(std::move(taskDbFile)),
      folderId_(config.FolderId) {
  // Fills the set in memory only; nothing is stored, since the paths come from the configuration.
  ResetSyncPaths(config.ExcludePaths);
}

void folderHelperImpl::SetSinks(HelperSinks sinks) {
  std::lock_guard<std::mutex> lock(sinksMu_);
  sinks_ = std::move(sinks);
}

HelperSinks folderHelperImpl::sinks() {
  std::lock_guard<std::mutex> lock(sinksMu_);
  // Returns a copy, so the caller runs the sink after sinksMu_ is released and the sink may use
  // this helper freely.
  return sinks_;
}

model::Path folderHelperImpl::GetDbFile() { return model::NewPath(db_->GetDbPath()); }

model::Path folderHelperImpl::GetLocalAbsPath(const model::Path& rel) {
  return config_.LocalPath.Append(rel);
}

model::RemotePath folderHelperImpl::GetRemoteRootPath() {
  return model::RemotePath(config_.RemotePath.AsPath(), config_.RemotePath.FileID, 0);
}

model::RemotePath folderHelperImpl::GetRemoteAbsPath(const model::RemotePath& rp) {
  // Only the path is joined to the root; the file ID and version stay those of rp.
  return model::RemotePath(config_.RemotePath.AsPath().Append(rp.AsPath()), rp.FileID,
                           rp.VersionID);
}

bool folderHelperImpl::IsRemotePathFetched() {
  std::lock_guard<std::mutex> lock(remoteMu_);
  return remoteFetched_;
}

void folderHelperImpl::SetRemotePathInfo(const model::PathStack& pathStack,
                                         const model::FileVerboseInfo& verbose) {
  std::lock_guard<std::mutex> lock(remoteMu_);
  remotePathStack_ = pathStack;
  remoteVerbose_ = verbose;
  // Set under the same lock as the two values, so whoever sees true can read details that are
  // really there.
  remoteFetched_ = true;
}

model::FileVerboseInfo folderHelperImpl::GetRemotePathVerboseInfo() {
  std::lock_guard<std::mutex> lock(remoteMu_);
  return remoteVerbose_;
}

model::PathStack folderHelperImpl::GetRemotePathStack() {
  std::lock_guard<std::mutex> lock(remoteMu_);
  return remotePathStack_;
}

bool folderHelperImpl::IsBlackListFile(const model::Path& rel) {
  auto in = db_->IsInBlacklist(rel);
  // A failed query counts as "not blacklisted".
  return in.ok() && *in;
}

util::Error folderHelperImpl::ChangeBlackListToDirty() { return db_->ChangeBlacklistToDirtRecords(); }

bool folderHelperImpl::isExcludedLocked(const model::Path& rel) const {
  // The caller holds lock_. An entry covers itself and what lies below it: "a/b" also excludes
  // "a/b/c".
  for (const auto& p : excludePaths_) {
    if (p == rel || p.IsParentOf(rel)) return true;
  }
  return false;
}

bool folderHelperImpl::IsNoSyncPath(const model::Path& rel) {
  std::lock_guard<std::mutex> lock(lock_);
  return isExcludedLocked(rel);
}

util::Error folderHelperImpl::storeExcludesLocked() {
  // Without a common database the change lives in memory only and still counts as a success.
  if (!commonDb_) return {};
  std::vector<model::Path> all(excludePaths_.begin(), excludePaths_.end());
  return commonDb_->ResetExcludePath(config_.LocalPath, config_.RemotePath.AsPath(), all);
}

util::Error folderHelperImpl::AddExcludePath(const std::vector<model::Path>& paths) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& p : paths) {
    // The empty path would exclude the whole folder; it is not an exclusion.
    if (p.IsEmpty() || isExcludedLocked(p)) continue;
    // Paths already covered are skipped above: with "a" in the set, adding "a/b" changes nothing.
    // Adding them the other way round keeps both, and the lookup works the same.
    excludePaths_.insert(p);
  }
  return storeExcludesLocked();
}

util::Error folderHelperImpl::DelExcludePath(const std::vector<model::Path>& paths) {
  std::vector<model::Path> removed;
  util::Error err;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& p : paths) {
      for (auto it = excludePaths_.begin(); it != excludePaths_.end();) {
        // Removes p and the exclusions below it: from {a/b, a/c, d}, deleting "a" leaves {d}.
        // Deleting "a/b/c" while only "a/b" is excluded removes nothing.
        if (*it == p || p.IsParentOf(*it)) {
          removed.push_back(*it);
          it = excludePaths_.erase(it);
        } else {
          ++it;
        }
      }
    }
    err = storeExcludesLocked();
  }
  // Reported outside the lock: the folder schedules a pass for each.
  if (auto append = sinks().appendChangedFile) {
    // Done even if storing failed, because the set in memory has already changed and these paths
    // take part in syncing again.
    for (const auto& p : removed) append(p);
  }
  return err;
}

void folderHelperImpl::ResetSyncPaths(const std::vector<model::Path>& paths) {
  std::lock_guard<std::mutex> lock(lock_);
  excludePaths_.clear();
  for (const auto& p : paths) {
    if (!p.IsEmpty()) excludePaths_.insert(p);
  }
}

std::vector<std::string> folderHelperImpl::GetExcludePaths() {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::string> out;
  for (const auto& p : excludePaths_) out.push_back(p.String());
  return out;
}

util::Error folderHelperImpl::MarkDirty(const model::Path& rel) { return db_->SetDirtyRecord(rel); }

void folderHelperImpl::HandleError(const util::Error& err) {
  // An unset sink is skipped, so after DetachSinks a report ends here.
  if (auto handle = sinks().handleError) handle(err);
}

void folderHelperImpl::NoticeFileDiscovered(const model::Path& rel) {
  if (auto notice = sinks().fileDiscovered) notice(rel);
}

void folderHelperImpl::NoticeFileFinished(const model::Path& rel) {
  if (auto notice = sinks().fileFinished) notice(rel);
}

}  // namespace syncagent::folder
