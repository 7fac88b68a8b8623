/*
 * Keeps a map from local root path to live sync folder, admits new ones after an overlap check,
 * and passes requests on to the folder found under a path. Folders report back through callbacks,
 * and those status reports, not the calls that asked for the change, move a folder out of the map
 * into a retired list. Folder destructors join threads, so retired folders are dropped later, from
 * a create, a destroy or the manager's destructor. One mutex guards the status, the map, the
 * network memory, the retired list and the waiting stop notices. Initialisation must run once
 * after construction, before the manager is handed out.
 */
#include "folder/folder_manager.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/folder_helper.h"
#include "core/holder.h"
#include "core/network_checker.h"
#include "i18n/i18n.h"
#include "store/common_db.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::folder {

namespace {

// Translates the text first and formats afterwards, so the text serves as the lookup key and needs
// one %v for the cause. The cause is also attached to the new error.
util::Error trError(std::string_view text, const util::Error& cause) {
  return util::Error::WithCause(util::Format(i18n::Tr(text), cause.String()), cause);
}

class folderManagerImpl final : public FolderManager {
 public:
  folderManagerImpl(std::shared_ptr<core::Holder> holder,
                    std::function<void(const FolderManagerStatus&)> statusHandler,
                    FolderManagerSettings settings)
      : holder_(std::move(holder)),
        statusHandler_(std::move(statusHandler)),
        settings_(std::move(settings)),
        fileStatus_(shell::NewFileStatusManager(settings_.fileStatus)) {}

  // The network callback and the folders' callbacks capture this, so both are let go here in the
  // body, while the members they use still exist. Once the map has been swapped out, a late status
  // report finds no entry for its path and returns without touching anything.
  ~folderManagerImpl() override {
    resumeHandle_.Reset();
    fileStatus_->Stop();
    std::map<std::string, std::shared_ptr<Folder>> folders;
    std::vector<std::shared_ptr<Folder>> retired;
    {
      std::lock_guard<std::mutex> lock(mu_);
      folders.swap(folders_);
      retired.swap(retired_);
    }
    // Dropped outside the lock: a folder's threads may still report to the manager.
    folders.clear();
    retired.clear();
  }

  // Only a failure to read the stored folders is returned. A file-status server that does not
  // start is logged, and the manager carries on without it.
  util::Error init() {
    resumeHandle_ = holder_->GetNetworkChecker()->RegisterBrokenCallback(
        [this] { resumeAllDueToNetworkResume(); });
    util::Error err = loadFolderFromDb();
    if (util::Error e = fileStatus_->Start(); !e.ok()) {
      log_.Errorf("启动FileStatusManager失败: %v", e);
    }
    return err;
  }

  // Works in three steps: check under the lock, build without it, then check again and insert.
  // NewFolder must run unlocked because the callbacks it receives take mu_, and a std::mutex
  // cannot be locked twice by one thread.
  util::Error CreateFolder(const model::SyncConfig& config) override {
    purgeRetired();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (util::Error err = admitLocked(config); !err.ok()) {
        // With IgnoreExistError an overlap counts as success although no folder is created. A
        // stopped manager is still reported, which is why the sentinel is told apart from the
        // overlap errors.
        return config.IgnoreExistError && !err.Is(errManagerStopped) ? util::Error() : err;
      }
    }
    auto built = NewFolder(config, holder_, callbacks(), settings_.folder);
    if (!built.ok()) {
      log_.Errorf("添加任务失败folder[ local: %v, remote: %v ]: %v", config.LocalPath,
                  config.RemotePath.AsPath(), built.error());
      return built.error();
    }
    std::shared_ptr<Folder> folder = std::move(*built);
    if (config.Persist) {
      auto id = storeSyncConfig(config);
      if (!id.ok()) {
        log_.Errorf("保持配置出错: %v", id.error());
        return id.error();  // the folder is dropped here, its threads joined
      }
      // The id exists only once the configuration has been stored, so the helper receives it after
      // construction and before the folder becomes reachable through the map.
      folder->GetFolderHelper()->SetFolderId(*id);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked again: another create or the manager's stop may have come in meanwhile.
      if (util::Error err = admitLocked(config); !err.ok()) return err;
      folders_[config.LocalPath.String()] = folder;
    }
    log_.Infof("成功添加同步folder[ local: %v, remote: %v ]", config.LocalPath,
               config.RemotePath.AsPath());
    fileStatus_->RegisterFolder({config.LocalPath, folder->GetFolderHelper()});
    return {};
  }

  // The stored state is changed to listening before the folder runs. If the database cannot be
  // opened or written, the folder is not started, so it does not run against a stored state that
  // says stopped.
  util::Error StartFolder(const model::Path& path, bool force) override {
    auto folder = find(path);
    if (!folder) return unknown(path);
    {
      std::lock_guard<std::mutex> lock(mu_);
      stoppedByNetwork_.erase(path.String());
    }
    auto db = holder_->CommonDb();
    if (!db.ok()) {
      log_.Errorf("获取配置数据库出错: %v", db.error());
      return trError("获取配置数据库出错: %v", db.error());
    }
    const std::string listening(core::ToString(core::FolderStatus::Listening));
    if (util::Error err = (*db)->ChangeSyncStatus(path, listening, ""); !err.ok()) {
      log_.Errorf("修改同步状态出错: %v", err);
      return trError("修改同步状态出错: %v", err);
    }
    folder->Start(force);
    return {};
  }

  // The choice must reach the folder before the start, so that the next run sees it. If the folder
  // refuses the choice, it is not started. The start goes through StartFolder and so updates the
  // stored state too.
  util::Error ResolveHeldDeletions(const model::Path& path, bool confirm) override {
    auto folder = find(path);
    if (!folder) return unknown(path);
    if (util::Error err = folder->ResolveHeldDeletions(confirm); !err.ok()) return err;
    return StartFolder(path, false);
  }

  // Without persist, the stored state and the network memory stay as they are, so a folder the
  // network had stopped can still be restarted on resume. With persist, a database failure returns
  // before the folder is asked to stop.
  util::Error StopFolder(const model::Path& path, bool persist, const std::string& msg,
                         bool deepStop, bool waitToStop) override {
    if (persist) {
      auto db = holder_->CommonDb();
      if (!db.ok()) {
        log_.Errorf("获取配置数据库出错: %v", db.error());
        return trError("获取配置数据库出错: %v", db.error());
      }
      const std::string stopped(core::ToString(core::FolderStatus::Stopped));
      if (util::Error err = (*db)->ChangeSyncStatus(path, stopped, msg); !err.ok()) {
        log_.Errorf("修改同步状态出错: %v", err);
        return trError("修改同步状态出错: %v", err);
      }
      // The user's stop sticks: a network resume does not start this folder again.
      std::lock_guard<std::mutex> lock(mu_);
      stoppedByNetwork_.erase(path.String());
    }
    // The lock taken in the block above has been released by now, which matters because find locks
    // mu_ itself.
    auto folder = find(path);
    if (!folder) return unknown(path);
    folder->Stop(msg, deepStop);
    if (!waitToStop) return {};
    // Stop is asynchronous, so the wait polls. With the default settings, 241 looks with a 500 ms
    // sleep after each give up after about 120.5 seconds. The folder may still stop later; the
    // error only says that it had not done so in time.
    for (int i = 0; i < settings_.stopPollTries; ++i) {
      if (folder->IsStopped()) return {};
      std::this_thread::sleep_for(settings_.stopPollInterval);
    }
    return util::Error("停止同步失败");
  }

  // Destroy only begins the work. The folder's own Destroyed report removes the stored
  // configuration and moves the object to retired_, through folderStatusChangeHandle.
  util::Error DestroyFolder(const model::Path& path) override {
    if (auto folder = find(path)) {
      folder->Destroy();
      folder->WaitUntilToDestroy();
      fileStatus_->UnregisterFolder(path);
    }
    // Placed after the if block on purpose: the local folder pointer has gone out of scope there,
    // so it no longer raises the use count that purgeRetired tests. If something else still holds
    // the folder, a later purge drops it.
    purgeRetired();
    return {};
  }

  util::Result<core::FolderInfo> FolderStatus(const model::Path& path) override {
    auto folder = find(path);
    if (!folder) return unknown(path);
    return folder->Info();
  }

  void CloseDatabases() override {
    for (auto& f : snapshot()) f->CloseDatabases();
  }

  std::vector<core::FolderInfo> FoldersStatus() override {
    std::vector<core::FolderInfo> out;
    for (auto& f : snapshot()) out.push_back(f->Info());
    // The snapshot comes in path order, and the stable sort keeps that order for folders with
    // equal creation times, so the list does not shuffle between calls.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.CreateTime < b.CreateTime; });
    return out;
  }

  util::Result<store::BlacklistPage> ListFolderBlacklist(const model::Path& path, int64_t offset,
                                                         int64_t limit) override {
    auto folder = find(path);
    if (!folder) return unknown(path);
    return folder->ListBlacklist(offset, limit);
  }

  util::Error AddFolderExcludePath(const model::Path& path,
                                   const std::vector<model::Path>& paths) override {
    auto folder = find(path);
    if (!folder) return unknown(path);
    return folder->AddExcludePath(paths);
  }

  util::Error DelFolderExcludePath(const model::Path& path,
                                   const std::vector<model::Path>& paths) override {
    auto folder = find(path);
    if (!folder) return unknown(path);
    return folder->DelExcludePath(paths);
  }

  FolderManagerStatus Status() override {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }

  void Stop(std::function<void()> notice) override { stopImpl(std::move(notice)); }

 private:
  static const util::Error errManagerStopped;

  // Ties a folder's events to the manager: discovered files become dirty in the file-status
  // server, finished ones are cleared singly, and a cancelled pass clears the whole root. The
  // lambdas hold a plain this, so no folder may call them after the manager is gone.
  FolderCallbacks callbacks() {
    FolderCallbacks cb;
    cb.statusHandler = [this](const FolderMsg& msg) { folderStatusChangeHandle(msg); };
    cb.discoveryFile = [this](const model::Path& root, const model::Path& rel) {
      fileStatus_->AddDirtyFile(root, rel);
    };
    cb.fileFinish = [this](const model::Path& root, const model::Path& rel) {
      fileStatus_->DelDirtyFile(root, rel);
    };
    cb.passCanceled = [this](const model::Path& root) { fileStatus_->ClearDirtyFiles(root); };
    cb.networkIsBroken = [this] { stopAllDueToBrokenNetwork(); };
    return cb;
  }

  util::Error unknown(const model::Path& path) {
    return util::Error(util::Format(i18n::Tr("同步不存在: %v"), path));
  }

  std::shared_ptr<Folder> find(const model::Path& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = folders_.find(path.String());
    return it == folders_.end() ? nullptr : it->second;
  }

  // Copies the pointers so that callers can work on the folders without mu_. A folder in the copy
  // may leave the map meanwhile, but its object stays alive until the copy goes.
  std::vector<std::shared_ptr<Folder>> snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<Folder>> out;
    for (auto& [_, f] : folders_) out.push_back(f);
    return out;
  }

  // A new folder is admitted while the manager runs and when it overlaps no other folder.
  util::Error admitLocked(const model::SyncConfig& config) {
    if (status_ != FolderManagerRunning) return errManagerStopped;
    const model::Path& l = config.LocalPath;
    const model::Path& m = config.RemotePath.AsPath();
    // Local paths are compared before remote ones, and the first clash found is the one reported.
    // With /data/a present, a new /data/a/b meets the parent case and a new /data the child case,
    // and both errors name /data/a. A folder that clashes on neither side reaches continue, and
    // the next one is tried.
    for (const auto& [_, f] : folders_) {
      core::FolderInfo info = f->Info();
      model::Path p = model::NewPath(info.LocalRootPath);
      model::Path r = model::NewPath(info.RemoteRootPath);
      std::string_view text;
      model::Path named;
      if (p.IsParentOf(l)) {
        text = "本地父目录已经在同步中: %v", named = p;
      } else if (l.IsParentOf(p)) {
        text = "本地子目录已经在同步中: %v", named = p;
      } else if (l == p) {
        text = "本地本目录已经在同步中: %v", named = p;
      } else if (r.IsParentOf(m)) {
        text = "云端父目录已经在同步中: %v", named = r;
      } else if (m.IsParentOf(r)) {
        text = "云端子目录已经在同步中: %v", named = r;
      } else if (m == r) {
        text = "云端本目录已经在同步中: %v", named = r;
      } else {
        continue;
      }
      util::Error err(util::Format(i18n::Tr(text), named));
      log_.Errorf("检查同步folder[ local: %v, remote: %v ]出错: %v", l, m, err);
      return err;
    }
    return {};
  }

  util::Result<int64_t> storeSyncConfig(const model::SyncConfig& config) {
    auto db = holder_->CommonDb();
    if (!db.ok()) {
      log_.Errorf("获取配置数据库出错: %v", db.error());
      return trError("获取配置数据库出错: %v", db.error());
    }
    auto id = (*db)->SetSyncConfig(config);
    if (!id.ok()) {
      log_.Errorf("保存同步配置出错: %v", id.error());
      return trError("保存同步配置出错: %v", id.error());
    }
    return *id;
  }

  // Each stored configuration goes through CreateFolder and its overlap check. One that fails is
  // logged and skipped, so a single bad entry does not keep the others from loading.
  util::Error loadFolderFromDb() {
    auto db = holder_->CommonDb();
    if (!db.ok()) {
      log_.Errorf("获取配置数据库出错: %v", db.error());
      return trError("获取配置数据库出错: %v", db.error());
    }
    auto configs = (*db)->GetSyncConfigs();
    if (!configs.ok()) {
      log_.Errorf("获取同步配置出错: %v", configs.error());
      return trError("获取同步配置出错: %v", configs.error());
    }
    for (const auto& config : *configs) {
      if (util::Error err = CreateFolder(config); !err.ok()) {
        log_.Errorf("创建同步出错: %v", err);
      }
    }
    return {};
  }

  // Called by a folder with its status lock held: only the manager's own state is touched here.
  void folderStatusChangeHandle(const FolderMsg& msg) {
    std::vector<std::function<void()>> notices;
    bool stoppedNow = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = folders_.find(msg.path.String());
      // The path alone does not identify a folder, since one may be destroyed and another created
      // at the same place. Comparing instance ids discards a late report from the old object,
      // which could otherwise remove its successor. Reports sent before CreateFolder has inserted
      // the folder are dropped here as well.
      if (it == folders_.end() || it->second->InstanceID() != msg.instanceID) return;
      if (msg.status == core::FolderStatus::Destroyed) {
        realDestroyFolderLocked(it);
      } else if (status_ == FolderManagerStopping && msg.status == core::FolderStatus::Stopped) {
        // Retired, not released: this runs inside the folder's own report, and losing the last
        // reference here would run its destructor in the middle of that call.
        retired_.push_back(it->second);
        folders_.erase(it);
      }
      if (status_ == FolderManagerStopping && folders_.empty()) {
        // The test and the change share one lock, so either this method or stopImpl completes the
        // stop, never both. With three folders, the first two reports leave the map at two and one
        // entries, and the third empties it and finishes.
        status_ = std::string(FolderManagerStopped);
        notices.swap(stopNotices_);
        stoppedNow = true;
      }
    }
    if (stoppedNow) finishStop(notices);
  }

  // The entry leaves the map only after its stored configuration is deleted. On a database error
  // it stays, so the path remains taken for new folders until stopImpl sweeps it out.
  void realDestroyFolderLocked(std::map<std::string, std::shared_ptr<Folder>>::iterator it) {
    auto db = holder_->CommonDb();
    if (!db.ok()) {
      log_.Errorf("获取配置数据库出错: %v", db.error());
      return;
    }
    if (util::Error err = (*db)->DelSyncConfig(model::NewPath(it->first)); !err.ok()) {
      log_.Errorf("删除同步配置出错: %v", err);
      return;
    }
    stoppedByNetwork_.erase(it->first);
    retired_.push_back(it->second);
    folders_.erase(it);
  }

  void stopImpl(std::function<void()> notice) {
    std::vector<std::shared_ptr<Folder>> folders;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (status_ == FolderManagerStopped) {
        folders.clear();
      } else {
        // Notices are queued before the status is tested, so a second call during a stop adds its
        // notice to the same queue and returns without stopping the folders again.
        if (notice) stopNotices_.push_back(std::move(notice));
        if (status_ == FolderManagerStopping) return;
        status_ = std::string(FolderManagerStopping);
        for (auto& [_, f] : folders_) folders.push_back(f);
        // A moved-from std::function has an unspecified value, so it is cleared explicitly; the
        // test below relies on null to mean that the manager was not already stopped.
        notice = nullptr;
      }
    }
    if (notice) {  // already stopped
      notice();
      return;
    }
    resumeHandle_.Reset();
    fileStatus_->Stop();
    // Works on the copied list with mu_ free, because a stopping folder may report back at once
    // and that report locks mu_ and erases from folders_.
    for (auto& f : folders) {
      f->Stop("", true);
      fileStatus_->UnregisterFolder(model::NewPath(f->Info().LocalRootPath));
    }
    std::vector<std::function<void()>> notices;
    bool stoppedNow = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A destroyed folder whose configuration could not be deleted reports nothing more.
      for (auto it = folders_.begin(); it != folders_.end();) {
        if (it->second->IsDestroyed()) {
          retired_.push_back(it->second);
          it = folders_.erase(it);
        } else {
          ++it;
        }
      }
      // Needed when there are no folders at all, or when just destroyed ones were left: no further
      // report would arrive to complete the stop.
      if (status_ == FolderManagerStopping && folders_.empty()) {
        status_ = std::string(FolderManagerStopped);
        notices.swap(stopNotices_);
        stoppedNow = true;
      }
    }
    if (stoppedNow) finishStop(notices);
  }

  // Call this with mu_ released, since the handler and the notices may call back into the manager.
  // It can run inside a folder's status report, with that folder's status lock held, so they must
  // not block or wait for a folder.
  void finishStop(const std::vector<std::function<void()>>& notices) {
    if (statusHandler_) statusHandler_(std::string(FolderManagerStopped));
    for (const auto& n : notices) n();
  }

  void stopAllDueToBrokenNetwork() {
    std::vector<std::shared_ptr<Folder>> toStop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (status_ != FolderManagerRunning) return;
      for (auto& [path, f] : folders_) {
        // Folders already stopped or stopping are not remembered, so the resume does not start
        // something that the network did not stop.
        if (f->IsStopped() || f->Status() == core::FolderStatus::Stopping) continue;
        stoppedByNetwork_[path] = f;
        toStop.push_back(f);
      }
    }
    // Calls the folder directly and not StopFolder, so the stored state is left unchanged by an
    // outage.
    for (auto& f : toStop) f->Stop("网络异常", false);
  }

  void resumeAllDueToNetworkResume() {
    std::map<std::string, std::weak_ptr<Folder>> remembered;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (status_ != FolderManagerRunning) return;
      // Swapping takes the whole memory at once, and the lock must be free afterwards because find
      // and StartFolder take it again.
      remembered.swap(stoppedByNetwork_);
    }
    for (auto& [path, weak] : remembered) {
      // Only the folder object that the network stopped; one re-created since is left alone.
      auto folder = find(model::NewPath(path));
      if (!folder || folder != weak.lock()) continue;
      if (util::Error err = StartFolder(model::NewPath(path), false); !err.ok()) {
        log_.Errorf("restart folder %v after the network came back: %v", path, err);
      }
    }
  }

  // Drops folders that left the manager once nothing else holds them (their own threads are
  // joined by their destructors, which must not run on those threads).
  void purgeRetired() {
    std::vector<std::shared_ptr<Folder>> drop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = retired_.begin(); it != retired_.end();) {
        // A count of one means that retired_ holds the last reference. The folder is no longer in
        // folders_, so find and snapshot cannot hand out new ones.
        if (it->use_count() == 1) {
          drop.push_back(std::move(*it));
          it = retired_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The destructors run here, after mu_ is released: they join the folder's threads, and one of
    // those may be waiting for mu_ to deliver a report.
    drop.clear();
  }

  std::shared_ptr<core::Holder> holder_;
  std::function<void(const FolderManagerStatus&)> statusHandler_;
  FolderManagerSettings settings_;
  util::Logger log_{"FolderManager"};
  // Must stay declared after settings_: members are initialised in declaration order, and this one
  // is built from settings_.fileStatus.
  std::unique_ptr<shell::FileStatusManager> fileStatus_;
  core::CallbackHandle resumeHandle_;

  std::mutex mu_;
  FolderManagerStatus status_{FolderManagerRunning};               // guarded by mu_
  std::map<std::string, std::shared_ptr<Folder>> folders_;         // guarded by mu_
  // Weak pointers, so that remembering a folder neither keeps it alive nor raises the count
  // purgeRetired looks at.
  std::map<std::string, std::weak_ptr<Folder>> stoppedByNetwork_;  // guarded by mu_
  std::vector<std::shared_ptr<Folder>> retired_;                   // guarded by mu_
  std::vector<std::function<void()>> stopNotices_;                 // guarded by mu_
};

const util::Error folderManagerImpl::errManagerStopped =
    util::Error::Sentinel("FolderManager已经停止");

}  // namespace

NewFolderManagerResult NewFolderManager(
    std::shared_ptr<core::Holder> holder,
    std::function<void(const FolderManagerStatus&)> statusHandler, FolderManagerSettings settings) {
  auto manager = std::make_shared<folderManagerImpl>(std::move(holder), std::move(statusHandler),
                                                     std::move(settings));
  // The manager is returned even when init fails, so callers must look at err; the pointer is not
  // null in that case.
  util::Error err = manager->init();
  return {manager, err};
}

}  // namespace syncagent::folder
