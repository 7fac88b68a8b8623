// The folder object (internal to the folder library); see folder.h for its contract.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/account.h"
#include "core/events.h"
#include "core/network_checker.h"
#include "folder/folder.h"
#include "folder/folder_helper_impl.h"
#include "fs/file_watcher.h"
#include "fs/local_fs.h"
#include "store/task_repo.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/log.h"

namespace syncagent::folder {

// The parts NewFolder assembles before the folder exists.
struct FolderParts {
  model::SyncConfig config;
  std::shared_ptr<core::Holder> holder;
  std::shared_ptr<fs::LocalFs> localFs;
  std::shared_ptr<store::Db> db;
  std::shared_ptr<store::TaskRepo> taskRepo;
  std::shared_ptr<folderHelperImpl> helper;
  std::unique_ptr<core::scheduleTimerImpl> scheduler;
  std::shared_ptr<core::EventSender> events;
  std::shared_ptr<core::NetworkChecker> networkChecker;
  // Lasting notes (a database was damaged and rebuilt), shown while the status has no message.
  std::vector<std::string> notices;
};

class folderImpl final : public Folder {
 public:
  folderImpl(FolderParts parts, FolderCallbacks callbacks, FolderSettings settings);
  ~folderImpl() override;

  // The second half of construction: engine, watcher, first run, hourly check.
  util::Error init();

  void Start(bool force) override;
  util::Error ResolveHeldDeletions(bool confirm) override;
  void Stop(const std::string& msg, bool deepStop) override;
  void Destroy() override;
  void WaitUntilToDestroy() override;
  void CloseDatabases() override { closeDatabases(); }
  core::FolderStatus Status() override;
  bool IsStopped() override;
  bool IsDestroyed() override;
  core::FolderInfo Info() override;
  int64_t InstanceID() override { return instanceID_; }
  util::Result<store::BlacklistPage> ListBlacklist(int64_t offset, int64_t limit) override;
  util::Error AddExcludePath(const std::vector<model::Path>& paths) override;
  util::Error DelExcludePath(const std::vector<model::Path>& paths) override;
  void AppendChangedFile(const model::Path& rel) override;
  std::shared_ptr<core::FolderHelper> GetFolderHelper() override { return helper_; }
  std::optional<std::chrono::system_clock::time_point> NextRun() override {
    return scheduler_ ? scheduler_->NextRun() : std::nullopt;
  }

 private:
  enum class St { listening, scanning, stopping, stopped, destroying, destroyed };
  static core::FolderStatus publicStatus(St s);

  St status() const { return status_.load(); }
  void setStatusLocked(St s, std::string msg);
  void sendStatusLocked();
  util::Result<std::unique_ptr<fs::fileWatcher>> newWatcher(const model::Path& root,
                                                            fs::FileChangeCallback callback,
                                                            std::string_view status);
  util::Error startWatcher(bool listening);
  void stopWatcher();
  void closeDatabases();
  void scheduleToRunMerge(std::optional<std::chrono::milliseconds> delay);
  void startMerge();
  void receiveEngineStatusChange(core::EngineStatus engineStatus, core::FolderEngine& engine);
  void afterPass(core::FolderEngine& engine);
  void receiveFileChange(const std::string& absolutePath);
  void errorHandle(const util::Error& err);
  void checkMissingFilesLoop();
  // A two-way folder that starts checks at once for changes made while the agent was not running.
  void askCheckSoon();
  void checkMissingFiles();
  void destroyDatabase();

  const model::SyncConfig config_;
  const model::Path root_;
  const FolderCallbacks callbacks_;
  const FolderSettings settings_;
  const int64_t instanceID_;
  util::Logger log_;
  std::shared_ptr<core::Holder> holder_;
  std::shared_ptr<fs::LocalFs> localFs_;
  std::shared_ptr<store::Db> db_;
  std::shared_ptr<store::TaskRepo> taskRepo_;
  std::shared_ptr<folderHelperImpl> helper_;
  std::shared_ptr<core::EventSender> events_;
  std::shared_ptr<core::NetworkChecker> networkChecker_;
  std::unique_ptr<core::scheduleTimerImpl> scheduler_;
  std::shared_ptr<core::FolderEngine> engine_;
  // What Info reads of the engine (its held deletions), from any thread, the engine's own
  // status reports included: cleared by the destructor before the engine goes.
  core::HeldDeletions heldNow();
  std::mutex heldMu_;
  core::FolderEngine* heldSource_ = nullptr;  // guarded by heldMu_
  std::unique_ptr<util::Executor> tasks_;     // background tasks: restart, destroy
  util::Context life_ = util::Context::Background().WithCancel();
  std::atomic<bool> dying_{false};

  std::mutex runMu_;  // serialises starting a pass, stopping and destroying
  std::mutex statusMu_;
  std::atomic<St> status_;
  // Written with statusMu_ and msgMu_ held, read with either: Info runs both inside and outside
  // the status lock, and msgMu_ is taken for nothing else.
  std::string folderMsg_;
  std::mutex msgMu_;
  const std::vector<std::string> notices_;
  bool pendToStart_ = false;         // guarded by statusMu_
  bool guardStopped_ = false;        // the deletion guard stopped it; guarded by statusMu_
  bool closeDbWhenStopped_ = false;  // guarded by statusMu_

  std::mutex watcherMu_;
  std::unique_ptr<fs::fileWatcher> watcher_;  // guarded by watcherMu_
  bool watcherListening_ = false;             // guarded by watcherMu_

  std::mutex changedMu_;
  core::ChangedFiles changedFiles_;  // guarded by changedMu_
  // Shares a mutex with changedFiles_, so changes can pass from one set to the other in a single
  // step that no other holder of the lock sees half done.
  core::ChangedFiles inFlight_;      // guarded by changedMu_: the changes the running pass took

  std::mutex dbMu_;
  bool dbClosed_ = false;  // guarded by dbMu_

  std::mutex checkMu_;
  std::condition_variable checkCond_;
  // A check asked for now (guarded by checkMu_): a two-way folder that starts looks at once for
  // what changed on the disk while no notification could arrive (the agent not running).
  bool checkSoon_ = false;
  std::thread checkThread_;

  std::mutex destroyedMu_;
  std::condition_variable destroyedCond_;
  // The condition variable alone is not enough: a wakeup can be spurious and a notification sent
  // before the wait is lost, so a waiter tests this flag under destroyedMu_.
  bool destroyedDone_ = false;  // guarded by destroyedMu_
};

}  // namespace syncagent::folder
