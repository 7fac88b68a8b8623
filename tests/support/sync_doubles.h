// Test doubles of the folder side of a two-way engine: an account with settable free space and a
// folder helper over a real journal, recording what the engine reports (errors, discovered
// paths). Shared by the unit and the integration tests of the sync library.
// Threads: the recorded lists are guarded; the doubles may be called from the engine's threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/folder_helper.h"
#include "store/common_db.h"
#include "store/db.h"

namespace syncagent::testsupport {

class TestAccount : public core::Account {
 public:
  explicit TestAccount(model::HashMethod method = model::HashMethodSha1,
                       core::StorageType storage = std::string(core::StorageTypeLocal))
      : method_(std::move(method)), storage_(std::move(storage)) {}
  util::Error Init() override { return {}; }
  std::string GetUID() override { return "u1"; }
  core::StorageType GetStorageType() override { return storage_; }
  model::HashMethod GetHashMethod() override { return method_; }
  model::Path GetCommonDbPath(std::string_view) override { return {}; }
  model::Path GetFileTransferDbPath(std::string_view) override { return {}; }
  std::optional<int64_t> LocalFreeStorageSize(const std::string&) override {
    std::lock_guard<std::mutex> l(mu_);
    return localFree_;
  }
  std::optional<int64_t> RemoteFreeStorageSize(int64_t, bool force) override {
    std::lock_guard<std::mutex> l(mu_);
    if (force) ++forcedQuotaReads_;
    return remoteFree_;
  }
  void SetFree(std::optional<int64_t> local, std::optional<int64_t> remote) {
    std::lock_guard<std::mutex> l(mu_);
    localFree_ = local;
    remoteFree_ = remote;
  }
  int ForcedQuotaReads() {
    std::lock_guard<std::mutex> l(mu_);
    return forcedQuotaReads_;
  }

 private:
  model::HashMethod method_;
  core::StorageType storage_;
  std::mutex mu_;
  std::optional<int64_t> localFree_ = int64_t{1} << 40;
  std::optional<int64_t> remoteFree_ = int64_t{1} << 40;
  int forcedQuotaReads_ = 0;
};

class TestHelper : public core::FolderHelper {
 public:
  TestHelper(model::Path localRoot, model::RemotePath remoteRoot, std::shared_ptr<store::Db> db)
      : localRoot_(std::move(localRoot)), remoteRoot_(std::move(remoteRoot)), db_(std::move(db)) {}

  std::shared_ptr<store::Db> GetDb() override { return db_; }
  std::shared_ptr<store::TaskRepo> GetTaskDb() override { return nullptr; }
  std::shared_ptr<store::CommonDb> GetCommonDb() override {
    std::lock_guard<std::mutex> l(mu_);
    return commonDb_;
  }
  void SetCommonDb(std::shared_ptr<store::CommonDb> db) {
    std::lock_guard<std::mutex> l(mu_);
    commonDb_ = std::move(db);
  }
  model::Path GetDbFile() override { return model::NewPath(db_->GetDbPath()); }
  model::Path GetTaskDbFile() override { return {}; }
  int64_t GetFolderId() override { return 1; }
  void SetFolderId(int64_t) override {}
  model::SyncMode GetSyncMode() override { return model::SyncMode{}; }
  int64_t GetCreateTime() override { return 0; }
  bool IsAutoBackup() override { return false; }
  bool NeedEncrypt() override { return false; }
  std::string GetExtraData() override { return {}; }
  model::Path GetLocalRootPath() override { return localRoot_; }
  model::Path GetLocalAbsPath(const model::Path& rel) override { return localRoot_.Append(rel); }
  model::RemotePath GetRemoteRootPath() override { return remoteRoot_; }
  model::RemotePath GetRemoteAbsPath(const model::RemotePath& rp) override {
    return model::RemotePath(remoteRoot_.AsPath().Append(rp.AsPath()), rp.FileID, rp.VersionID);
  }
  bool IsRemotePathFetched() override {
    std::lock_guard<std::mutex> l(mu_);
    return fetched_;
  }
  void SetRemotePathInfo(const model::PathStack& stack,
                         const model::FileVerboseInfo& verbose) override {
    std::lock_guard<std::mutex> l(mu_);
    stack_ = stack;
    verbose_ = verbose;
    fetched_ = true;
  }
  model::FileVerboseInfo GetRemotePathVerboseInfo() override {
    std::lock_guard<std::mutex> l(mu_);
    return verbose_;
  }
  model::PathStack GetRemotePathStack() override {
    std::lock_guard<std::mutex> l(mu_);
    return stack_;
  }
  bool IsBlackListFile(const model::Path& rel) override {
    auto r = db_->IsInBlacklist(rel);
    return r.ok() && *r;
  }
  util::Error ChangeBlackListToDirty() override { return db_->ChangeBlacklistToDirtRecords(); }
  bool IsNoSyncPath(const model::Path& rel) override {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& p : excluded_) {
      if (p == rel || p.IsParentOf(rel)) return true;
    }
    return false;
  }
  util::Error AddExcludePath(const std::vector<model::Path>& paths) override {
    std::lock_guard<std::mutex> l(mu_);
    excluded_.insert(excluded_.end(), paths.begin(), paths.end());
    return {};
  }
  util::Error DelExcludePath(const std::vector<model::Path>&) override { return {}; }
  void ResetSyncPaths(const std::vector<model::Path>& paths) override {
    std::lock_guard<std::mutex> l(mu_);
    excluded_ = paths;
  }
  std::vector<std::string> GetExcludePaths() override { return {}; }
  util::Error MarkDirty(const model::Path& rel) override { return db_->SetDirtyRecord(rel); }
  void HandleError(const util::Error& err) override {
    std::function<void(const util::Error&)> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      errors_.push_back(err);
      fn = onError_;
    }
    if (fn) fn(err);
  }
  void NoticeFileDiscovered(const model::Path& rel) override {
    std::lock_guard<std::mutex> l(mu_);
    discovered_.push_back(rel);
  }
  void NoticeFileFinished(const model::Path& rel) override {
    std::lock_guard<std::mutex> l(mu_);
    finished_.push_back(rel);
  }

  std::vector<util::Error> Errors() {
    std::lock_guard<std::mutex> l(mu_);
    return errors_;
  }
  std::vector<model::Path> Discovered() {
    std::lock_guard<std::mutex> l(mu_);
    return discovered_;
  }
  std::vector<model::Path> Finished() {
    std::lock_guard<std::mutex> l(mu_);
    return finished_;
  }
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    errors_.clear();
    discovered_.clear();
    finished_.clear();
  }
  // Called (outside the double's lock) for every error handed to the folder.
  void OnError(std::function<void(const util::Error&)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    onError_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  model::Path localRoot_;
  model::RemotePath remoteRoot_;
  std::shared_ptr<store::Db> db_;
  bool fetched_ = false;
  model::PathStack stack_;
  model::FileVerboseInfo verbose_;
  std::vector<model::Path> excluded_;
  std::vector<util::Error> errors_;
  std::vector<model::Path> discovered_;
  std::vector<model::Path> finished_;
  std::shared_ptr<store::CommonDb> commonDb_;
  std::function<void(const util::Error&)> onError_;
};

}  // namespace syncagent::testsupport
