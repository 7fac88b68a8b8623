// The transfer controller: what happens when a task ends — rows marked or removed, retries with
// backoff, pauses on network failures, sync-log rows and finish reports — and cancellation of one
// task.
#include <chrono>
#include <deque>

#include "core/sync_errors.h"
#include "fs/remote_fs.h"
#include "model/sync_config.h"
#include "store/task_item.h"
#include "transfer/download_partial.h"
#include "transfer/file_transfer_impl.h"
#include "util/clock.h"

namespace syncagent::transfer {

namespace {

// Failures that another run cannot mend.
bool isFinal(const util::Error& err) {
  return fs::IsParentNotExist(err) || fs::IsNoPermissionError(err) || fs::IsNoSuchFileError(err) ||
         IsPermanentError(err);
}

}  // namespace

util::Error fileTransferImpl::Success(const store::TaskItem& item) {
  const int64_t id = item.TaskId;
  if (id > 0) {
    if (util::Error err = repo_->TaskSuccess(id, store::TaskExtraInfo{item.FileID}); !err.ok()) {
      log_.Errorf("failed to mark task success: %v", err);
      finishCounted(id, true);
      return err;
    }
    prune();
    storeJobHistory(item, "");
    session_->NoticeTaskFinish(item.Summary(), true);
  }
  // Counted down only now: the loop must not see "nothing running" while this row still hides
  // its children.
  finishCounted(id, true);
  return {};
}

util::Error fileTransferImpl::Fail(const store::TaskItem& item, const util::Error& err) {
  const int64_t id = item.TaskId;
  if (checker_->AccumulateCheck(err)) networkIsBroken_ = true;
  bool controllerStopped = false;
  {
    std::lock_guard<std::mutex> lock(statusMu_);
    controllerStopped = ctx_.Done();
  }
  const bool canceled = err.Is(core::ErrTaskCanceled);
  if (!controllerStopped && !rowExists(id)) {
    // "Cancel all" removed the row while the task ran: nothing is retried, and what the task
    // kept for a retry (a partial download, resume records) goes too.
    failTree(item, err, canceled);
    finishCounted(id, true);
    return {};
  }
  if (!canceled && fs::IsNetworkError(err)) {
    // Not the task's fault: paused, back to "wait" without counting this run.
    session_->PauseTask(item.Summary(), err.String());
    {
      std::lock_guard<std::mutex> lock(runMu_);
      if (auto it = retry_.find(id); it != retry_.end() && it->second > 0) --it->second;
    }
    scheduleRetry(id, retryDelay(1));
    finishCounted(id, false);
    return {};
  }
  if (!canceled && core::IsCancellation(err) && controllerStopped) {
    // Stopped: the row stays "running" and runs again after the next Start.
    finishCounted(id, false);
    return {};
  }
  int runs = 0;
  {
    std::lock_guard<std::mutex> lock(runMu_);
    runs = retry_.count(id) ? retry_[id] : 0;
  }
  if (!canceled && !isFinal(err) && runs < settings_.maxRuns) {
    log_.Infof("task fail:taskId:%v, retry later", id);
    scheduleRetry(id, retryDelay(runs));
    finishCounted(id, false);
    return {};
  }
  failTree(item, err, canceled);
  finishCounted(id, true);
  return {};
}

void fileTransferImpl::finishCounted(int64_t id, bool forget) {
  {
    std::lock_guard<std::mutex> lock(runMu_);
    if (runningTaskNum_ > 0) --runningTaskNum_;
    if (forget) retry_.erase(id);
    ++wakeSeq_;
  }
  loopCv_.notify_all();
}

std::chrono::milliseconds fileTransferImpl::retryDelay(int runs) const {
  const auto& d = settings_.retryDelays;
  if (d.empty()) return std::chrono::milliseconds(0);
  size_t i = runs <= 1 ? 0 : static_cast<size_t>(runs - 1);
  return d[std::min(i, d.size() - 1)];
}

// The row stays "running" (so that nothing takes it) until its wait is over; a stop and start
// in between returns it to "wait" at once.
void fileTransferImpl::scheduleRetry(int64_t id, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(runMu_);
  pendingRetry_[id] = std::chrono::steady_clock::now() + delay;
}

void fileTransferImpl::releaseDueRetries() {
  std::vector<int64_t> due;
  {
    std::lock_guard<std::mutex> lock(runMu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = pendingRetry_.begin(); it != pendingRetry_.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = pendingRetry_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int64_t id : due) {
    if (util::Error err = repo_->ClearRunningStatusOfTaskById(id); !err.ok()) {
      log_.Errorf("failed to clean running state of task '%v': %v", id, err);
    }
  }
}

void fileTransferImpl::CancelTask(int64_t taskId) {
  bool waitingRetry = false;
  {
    std::lock_guard<std::mutex> lock(runMu_);
    if (auto it = running_.find(taskId); it != running_.end()) {
      it->second.task->Cancel();
      it->second.ctx.Cancel();
      return;
    }
    waitingRetry = pendingRetry_.erase(taskId) > 0;
    if (waitingRetry) {
      retry_.erase(taskId);
      // Counted until its rows are gone: the loop must not find "no task" and go idle (pruning
      // for good) while the cancelled tree, and the success rows above it, are still stored.
      ++cancelling_;
    }
  }
  if (!waitingRetry) return;  // only queued: left alone
  auto row = repo_->GetTaskById(taskId);
  if (row.ok() && row->IsValid()) failTree(store::NewTaskItem(*row), core::ErrTaskCanceled, true);
  {
    std::lock_guard<std::mutex> lock(runMu_);
    --cancelling_;
  }
  wake();
}

void fileTransferImpl::failTree(const store::TaskItem& item, const util::Error& err,
                                bool canceled) {
  std::lock_guard<std::mutex> lock(treeMu_);
  failTreeLocked(item, err, canceled);
}

void fileTransferImpl::failTreeLocked(const store::TaskItem& item, const util::Error& err,
                                      bool canceled) {
  const int64_t id = item.TaskId;
  const std::string msg = canceled ? "任务被取消" : err.String();
  log_.Infof("task fail:taskId:%v, delete it and its children tasks", id);
  auto row = repo_->GetTaskById(id);
  if (!row.ok()) {
    log_.Errorf("failed to query task: taskId:%v, err:%v", id, row.error());
    return;
  }
  std::vector<store::Task> rows;
  if (row->IsValid()) rows.push_back(*row);
  // Breadth first: the failed row, then everything below it.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].IsDir()) continue;
    auto children = repo_->GetChildrenTasks(rows[i].Id);
    if (!children.ok()) {
      log_.Errorf("failed to query children task of taskId '%v': %v", rows[i].Id, children.error());
      continue;
    }
    rows.insert(rows.end(), children->begin(), children->end());
  }
  // The failed item itself first (also when its row was already gone, as after cancelling all),
  // then each row below it.
  storeJobHistory(item, msg);
  session_->NoticeTaskFinish(item.Summary(), false);
  if (item.Direction == model::Direction::Down && !item.IsDir()) {
    removeDownloadLeftovers(*localFs_, item.Path, id);
  }
  if (rows.empty() || rows[0].Id != id) dropResumeRecords(id);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (util::Error e = repo_->DeleteTaskById(rows[i].Id); !e.ok()) {
      log_.Errorf("failed to delete failed task: taskId:%v, err:%v", rows[i].Id, e);
    }
    dropResumeRecords(rows[i].Id);
    if (rows[i].Direction == model::Direction::Down && !rows[i].IsDir() && rows[i].Id != id) {
      removeDownloadLeftovers(*localFs_, model::NewPath(rows[i].Path), rows[i].Id);
    }
    if (i == 0 && rows[i].Id == id) continue;
    store::TaskItem child = store::NewTaskItem(rows[i]);
    storeJobHistory(child, "父目录操作失败");
    session_->NoticeTaskFinish(child.Summary(), false);
  }
  prune();
}

void fileTransferImpl::dropResumeRecords(int64_t id) {
  repo_->DelUpload(id);
  repo_->DelEtags(id);
  repo_->DelDownload(id);
}

void fileTransferImpl::storeJobHistory(const store::TaskItem& item, const std::string& msg) {
  storeJobHistory(item.Summary(), msg);
}

void fileTransferImpl::storeJobHistory(const store::TaskSummaryInfo& task, const std::string& msg) {
  model::AutoBackupLog log;
  log.EventState = msg.empty();
  log.CreatedAt = util::Clock::Default()->NowUnix();
  log.Path = task.Path;
  log.Msg = msg;
  log.FileType = task.FileType;
  log.SyncMode = model::SyncModeFileTransfer;
  log.EventType = static_cast<model::EventType>(0);
  switch (task.Direction) {
    case model::Direction::Up:
      log.EventType = model::EventTypeUpload;
      break;
    case model::Direction::Down:
      log.EventType = model::EventTypeDownload;
      break;
    case model::Direction::None:
      break;
  }
  if (task.FileType == model::FileTypeDirectory) log.EventType = model::EventTypeCreateDir;
  if (util::Error err = commonDb_->SetSyncLog(log); !err.ok()) {
    log_.Errorf("failed to store sync log of %q: %v", task.Path, err);
  }
}

void fileTransferImpl::prune(bool now) {
  // Never while an expansion stores rows: a directory that finished before its children were
  // stored would go, and the children after it could never run.
  std::lock_guard<std::mutex> lock(pruneMu_);
  if (activeExpansions_ > 0) return;
  // Finished rows wait a little to be pruned together: one transaction for many tasks instead of
  // one per task. The loop prunes for good before it goes idle.
  auto at = std::chrono::steady_clock::now();
  if (!now && at - lastPrune_ < kPruneInterval) return;
  lastPrune_ = at;
  if (auto n = repo_->TryDeleteTask(); !n.ok()) {
    log_.Errorf("failed to delete successful task: %v", n.error());
  }
}

void fileTransferImpl::removeOrphans(const util::Error& reason) {
  std::lock_guard<std::mutex> lock(treeMu_);
  auto orphans = repo_->GetOrphanTasks();
  if (!orphans.ok()) {
    log_.Errorf("failed to query orphan tasks: %v", orphans.error());
    return;
  }
  for (const auto& row : *orphans) {
    failTreeLocked(store::NewTaskItem(row), reason, false);
  }
}

}  // namespace syncagent::transfer
