// Internal to the transfer library: the controller's implementation, split over
// file_transfer.cpp (construction, start and stop, the task loop), file_transfer_expand.cpp
// (requests into task rows) and file_transfer_result.cpp (task outcomes, retries, sync log).
//
// Failures and thread-safety: as file_transfer.h.
// Locks, taken one at a time except `statusMu_` before `runMu_`: `statusMu_` (status, rerun, the
// controller context, the network callback); `runMu_` (running tasks, attempt counts, pending
// retries, the running count, the parent cache and the loop's wake-up sequence); `pruneMu_` (the
// number of expansions running; held while pruning so that no prune overlaps the start of an
// expansion); `treeMu_` (taken before `pruneMu_`: one failed subtree is removed at a time, so
// that a sweep for orphans never sees the children of a subtree half removed); `expMu_` (the
// expansion threads; CancelAllTask joins them while holding it, and they never take it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/scheduler.h"
#include "store/common_db.h"
#include "transfer/file_transfer.h"
#include "transfer/task.h"
#include "util/executor.h"
#include "util/log.h"

namespace syncagent::transfer {

class fileTransferImpl final : public FileTransfer, public TaskCallback {
 public:
  fileTransferImpl(std::shared_ptr<core::Holder> holder, FileTransferSettings settings,
                   std::shared_ptr<store::TaskRepo> repo, std::shared_ptr<store::CommonDb> common,
                   unsigned concurrent);
  ~fileTransferImpl() override;

  // Construction steps after the fields: running rows back to "wait", orphans removed.
  util::Error init();

  void Start() override;
  void Stop() override;
  util::Error ProcessTransferRequest(const TransferRequest& req) override;
  void CancelTask(int64_t taskId) override;
  void CancelAllTask() override;
  util::Error ResetConcurrent(unsigned n) override;
  TransferStatus Status() override;

  util::Error Success(const store::TaskItem& item) override;
  util::Error Fail(const store::TaskItem& item, const util::Error& err) override;

 private:
  struct runningTask {
    std::shared_ptr<TaskInf> task;
    util::Context ctx = util::Context::Background();
  };
  struct expansion {
    util::Context ctx = util::Context::Background();
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // The loop (file_transfer.cpp).
  void scheduleToRun();
  void taskLoop();
  void runTasks(const util::Context& ctx);
  // The next runnable item, counted as running; an item that is not valid when a row was taken
  // and failed at once; core::ErrNoMoreTask when nothing runs, waits or is being stored.
  util::Result<store::TaskItem> getOneTask(const util::Context& ctx);
  void runOne(const util::Context& ctx, store::TaskItem item);
  // The row is still there (a failed lookup counts as yes).
  bool rowExists(int64_t id);
  util::Result<int64_t> parentFileIdOf(int64_t parentId);
  // Wakes the loop when it waits for running tasks or expansions.
  void wake();
  // Waits for a wake-up after `seen`, at most `limit`, or until `ctx` ends.
  void waitForWake(const util::Context& ctx, uint64_t seen, std::chrono::milliseconds limit);
  void waitWhileStopping();
  bool stoppedByStop() {
    std::lock_guard<std::mutex> lock(statusMu_);
    return stoppedByStop_;
  }

  // Expansion (file_transfer_expand.cpp).
  void startExpansion(TransferRequest req);
  void endExpansion();
  void joinFinishedExpansions();
  void expandUpload(const util::Context& ctx, const TransferRequest& req);
  void expandDownload(const util::Context& ctx, const TransferRequest& req);
  void expandLocal(const util::Context& ctx, const model::Path& path, int64_t parentId,
                   bool autoRename, const std::string& newName, bool encrypt);
  void expandRemote(const util::Context& ctx, const model::RemoteFileInfo& info, int64_t parentId,
                    const model::Path& folder, bool autoRename, const std::string& newName);
  util::Result<std::vector<std::string>> listLocalNames(const util::Context& ctx,
                                                        const model::Path& dir);
  util::Result<std::vector<model::RemoteFileInfo>> listRemote(const util::Context& ctx,
                                                              const model::RemoteFileInfo& dir,
                                                              const model::Path& target);
  util::Result<int64_t> storeRow(const store::Task& row);
  // A failed sync-log row and a finish report for an entry that gets no task.
  void reportSkipped(const std::string& path, model::FileType type,
                     const model::Direction& direction, const std::string& message);

  // Outcomes (file_transfer_result.cpp).
  void finishCounted(int64_t id, bool forget);
  void failTree(const store::TaskItem& item, const util::Error& err, bool canceled);
  void failTreeLocked(const store::TaskItem& item, const util::Error& err, bool canceled);
  void dropResumeRecords(int64_t id);
  void storeJobHistory(const store::TaskItem& item, const std::string& msg);
  void storeJobHistory(const store::TaskSummaryInfo& task, const std::string& msg);
  // Deletes finished rows: at once when `now`, else at most every kPruneInterval.
  void prune(bool now = false);
  void scheduleRetry(int64_t id, std::chrono::milliseconds delay);
  void releaseDueRetries();
  std::chrono::milliseconds retryDelay(int runs) const;
  // Fails every waiting row whose parent row is gone, with `reason` as its message.
  void removeOrphans(const util::Error& reason);

  const util::Logger log_{"FileTransfer"};
  const std::shared_ptr<core::Holder> holder_;
  const FileTransferSettings settings_;
  const std::shared_ptr<store::TaskRepo> repo_;
  const std::shared_ptr<store::CommonDb> commonDb_;
  const std::shared_ptr<fs::LocalFs> localFs_;
  const std::shared_ptr<fs::RemoteFs> remoteFs_;
  const std::shared_ptr<core::NetworkChecker> checker_;
  std::shared_ptr<core::Progress> progress_;
  std::shared_ptr<Session> session_;
  std::unique_ptr<core::scheduleTimerImpl> scheduler_;
  std::unique_ptr<util::Executor> executor_;
  std::atomic<unsigned> concurrent_;
  std::atomic<bool> networkIsBroken_{false};
  std::atomic<uint64_t> cancelAllGeneration_{0};  // counts CancelAllTask calls

  std::mutex statusMu_;
  std::condition_variable statusCv_;
  TransferStatus status_ = TransferStatusStopped;  // guarded by statusMu_
  bool rerun_ = false;                             // guarded by statusMu_
  bool loopActive_ = false;                        // guarded by statusMu_; a loop has begun
  bool stoppedByStop_ = false;  // guarded by statusMu_; Stop was called and no Start since
  util::Context ctx_ = util::Context::Background().WithCancel();  // guarded by statusMu_
  core::CallbackHandle networkHandle_;                            // guarded by statusMu_

  std::mutex runMu_;
  std::condition_variable loopCv_;
  std::map<int64_t, runningTask> running_;  // guarded by runMu_
  std::map<int64_t, int> retry_;            // guarded by runMu_; runs started per task
  std::map<int64_t, std::chrono::steady_clock::time_point> pendingRetry_;  // guarded by runMu_
  int64_t runningTaskNum_ = 0;                                             // guarded by runMu_
  int cancelling_ = 0;    // cancels of waiting trees under way; guarded by runMu_
  uint64_t wakeSeq_ = 0;  // guarded by runMu_
  std::map<int64_t, int64_t> parentFileIds_;  // guarded by runMu_; parent row id → its file id
  static constexpr size_t kParentCacheSize = 10000;

  std::mutex treeMu_;
  std::mutex pruneMu_;
  int activeExpansions_ = 0;                           // guarded by pruneMu_
  std::chrono::steady_clock::time_point lastPrune_{};  // guarded by pruneMu_
  static constexpr std::chrono::milliseconds kPruneInterval{200};

  std::mutex expMu_;
  std::list<std::shared_ptr<expansion>> expansions_;  // guarded by expMu_
  // Parent of the expansions: a request answered OK is stored completely, also across a stop;
  // only CancelAllTask and the end of the controller cut it short.
  const util::Context lifeCtx_ = util::Context::Background().WithCancel();
};

}  // namespace syncagent::transfer
