// The transfer controller: construction, start and stop, and the task loop.

#include "core/sync_errors.h"
#include "store/task_item.h"
#include "transfer/file_transfer_impl.h"
#include "transfer/local_source.h"
#include "transfer/transfer_session.h"
#include "util/assert.h"
#include "util/format.h"

namespace syncagent::transfer {

std::shared_ptr<store::Db> transferSession::GetJournalRepo() { util::AssertFail("not suitable"); }

// The initializers after holder_ read the member, because the parameter has already been moved
// from; holder_ must therefore stay declared before the members built from it.
fileTransferImpl::fileTransferImpl(std::shared_ptr<core::Holder> holder,
                                   FileTransferSettings settings,
                                   std::shared_ptr<store::TaskRepo> repo,
                                   std::shared_ptr<store::CommonDb> common, unsigned concurrent)
    : holder_(std::move(holder)),
      settings_(std::move(settings)),
      repo_(std::move(repo)),
      commonDb_(std::move(common)),
      localFs_(holder_->LocalFs()),
      remoteFs_(holder_->RemoteFs()),
      checker_(holder_->GetNetworkChecker()),
      scheduler_(core::NewScheduler(std::chrono::milliseconds(500))),
      executor_(util::NewExecutor(concurrent)),
      concurrent_(concurrent) {
  auto rootSpeed = util::NewSpeedometer();
  progress_ = settings_.progress ? settings_.progress
                                 : core::NewTransferProgress(holder_->EventWriter(), rootSpeed);
  // With no directory configured, a database at /data/task.db gives /data/transfer_tmp.
  std::string tempDir = settings_.encryptTempDir;
  if (tempDir.empty()) {
    tempDir = model::NewPath(repo_->GetDbPath()).Parent().NewChild("transfer_tmp").String();
  }
  // Done before the session exists, so no task of this object can have a file in use there yet.
  removeStaleCopies(*localFs_, tempDir);
  session_ = std::make_shared<transferSession>(repo_, progress_, rootSpeed, tempDir);
}

// The order matters: Stop ends the task loop, cancelling lifeCtx_ comes before the joins, and the
// scheduler and executor go last. The joins hold expMu_, so an expansion thread must not need that
// lock in order to finish.
fileTransferImpl::~fileTransferImpl() {
  Stop();
  lifeCtx_.Cancel();
  {
    std::lock_guard<std::mutex> lock(expMu_);
    for (auto& e : expansions_) {
      if (e->thread.joinable()) e->thread.join();
    }
    expansions_.clear();
  }
  scheduler_.reset();  // joins the timer; a run that fires late sees "stopped" and returns
  executor_.reset();
}

// NewFileTransfer calls this before it hands the object out, so no loop can be reading rows yet.
util::Error fileTransferImpl::init() {
  removeOrphans(util::Error("父任务不存在"));
  return {};
}

TransferStatus fileTransferImpl::Status() {
  std::lock_guard<std::mutex> lock(statusMu_);
  return status_;
}

// Acts only from the stopped state; in any other state it changes nothing. A new context is made
// because Stop cancelled the previous one. statusMu_ is held while runMu_ is taken, here and
// through wake() in Stop, so code holding runMu_ must not ask for statusMu_.
void fileTransferImpl::Start() {
  {
    std::lock_guard<std::mutex> lock(statusMu_);
    if (status_ != TransferStatusStopped) return;
    stoppedByStop_ = false;
    ctx_ = util::Context::Background().WithCancel();
    status_ = TransferStatusIdle;
    scheduler_->Reset();
    // No worker runs while stopped: rows left "running" by the stop, or waiting for a retry,
    // may run again.
    if (util::Error err = repo_->ClearRunningStatusOfAllTask(); !err.ok()) {
      log_.Errorf("failed to reset running task flag: %v", err);
    }
    {
      std::lock_guard<std::mutex> run(runMu_);
      pendingRetry_.clear();
    }
    if (!networkHandle_.IsRegistered()) {
      networkHandle_ = checker_->RegisterBrokenCallback([this] {
        // Cleared first, so that a loop woken next no longer sees a broken network. An idle
        // controller gets a new loop from scheduleToRun; a loop pausing in runTasks notices at its
        // next poll.
        networkIsBroken_ = false;
        wake();
        scheduleToRun();
      });
      // The callback was dropped while stopped: a recovery seen meanwhile is not announced again.
      if (!checker_->IsChecking()) networkIsBroken_ = false;
    }
  }
  // Called after the lock is released, since scheduleToRun takes the same non-recursive mutex.
  scheduleToRun();
}

// Returns only once the status has left "stopping"; a second caller arriving meanwhile waits for
// the same end. While a loop is active that end comes from taskLoop, after its wait for the
// executor, so a task on a worker must not call this: it would wait for itself.
void fileTransferImpl::Stop() {
  core::CallbackHandle handle;
  {
    std::unique_lock<std::mutex> lock(statusMu_);
    stoppedByStop_ = true;
    if (status_ == TransferStatusStopped) return;
    if (status_ == TransferStatusIdle || status_ == TransferStatusWorking) {
      bool working = status_ == TransferStatusWorking;
      // An idle controller has no loop to wait for and is stopped at once.
      status_ = working ? TransferStatusStopping : TransferStatusStopped;
      ctx_.Cancel();
      scheduler_->Cancel();
      // A loop that was scheduled but has not begun never will (the timer is cancelled, and a
      // run that fires anyway finds the status changed): nobody else would end the stop.
      if (working && !loopActive_) status_ = TransferStatusStopped;
      // The loop may be asleep in waitForWake, which checks the context only when notified or
      // timed out, so the wake has to follow the cancellation.
      wake();
    }
    statusCv_.wait(lock, [&] { return status_ != TransferStatusStopping; });
    statusCv_.notify_all();
    handle = std::move(networkHandle_);
  }
  handle.Reset();  // outside the lock: a callback in progress may be waiting for it
}

void fileTransferImpl::waitWhileStopping() {
  std::unique_lock<std::mutex> lock(statusMu_);
  statusCv_.wait(lock, [&] { return status_ != TransferStatusStopping; });
}

// The setting is stored before it is applied: when the write fails, both the executor and
// concurrent_ keep the old limit.
util::Error fileTransferImpl::ResetConcurrent(unsigned n) {
  if (n == 0 || n > kMaxConcurrent) {
    return util::Error(util::Format("并发数必须在1到%d之间: %d", kMaxConcurrent, n));
  }
  if (util::Error err = commonDb_->SetTransferConcurrent(n); !err.ok()) {
    log_.Errorf("failed to set transfer concurrent: %v", err);
    return err;
  }
  concurrent_ = n;
  executor_->Reset(n);
  return {};
}

// Requests made while a loop is pending or active collapse into one more pass: of ten calls before
// the first pass ends, the first schedules the loop and the other nine set rerun_, giving two
// passes. While stopping or stopped the request is dropped.
void fileTransferImpl::scheduleToRun() {
  std::lock_guard<std::mutex> lock(statusMu_);
  if (status_ == TransferStatusIdle) {
    status_ = TransferStatusWorking;
    scheduler_->Schedule([this] { taskLoop(); },
                         std::chrono::duration_cast<core::Duration>(settings_.loopDelay));
  } else if (status_ == TransferStatusWorking) {
    rerun_ = true;
  }
}

void fileTransferImpl::taskLoop() {
  util::Context ctx = util::Context::Background();
  {
    std::lock_guard<std::mutex> lock(statusMu_);
    // The status alone does not tell a scheduled loop from an active one, so loopActive_ keeps a
    // second run out.
    if (status_ != TransferStatusWorking || loopActive_) return;
    loopActive_ = true;
    // Copied under the lock because Start assigns a new context to ctx_.
    ctx = ctx_;
  }
  // The limit set last, also by a ResetConcurrent made while no loop ran.
  executor_->Reset(concurrent_);
  for (;;) {
    runTasks(ctx);
    executor_->Wait();
    prune(true);
    // Checking rerun_ and leaving "working" happen under one lock. A scheduleToRun therefore
    // either sets rerun_ in time for this check or finds the status idle and schedules a new loop;
    // no request falls in between.
    std::lock_guard<std::mutex> lock(statusMu_);
    if (rerun_ && !ctx.Done()) {
      rerun_ = false;
      continue;
    }
    rerun_ = false;
    loopActive_ = false;
    if (status_ == TransferStatusStopping) {
      status_ = TransferStatusStopped;
      // Releases the callers blocked in Stop and waitWhileStopping.
      statusCv_.notify_all();
    } else if (status_ == TransferStatusWorking) {
      status_ = TransferStatusIdle;
    }
    break;
  }
  log_.Infof("all task is finish");
}

// Hands out tasks until none is left or the context is cancelled. It does not wait for the
// workers; taskLoop does that afterwards.
void fileTransferImpl::runTasks(const util::Context& ctx) {
  while (!ctx.Done()) {
    if (networkIsBroken_) {
      ctx.WaitFor(settings_.networkPoll);
      continue;
    }
    releaseDueRetries();
    auto item = getOneTask(ctx);
    if (!item.ok()) {
      if (item.error().Is(core::ErrNoMoreTask)) {
        log_.Infof("there is no task to do");
        return;
      }
      // getOneTask also reports cancellation as an error, which is no database failure and is not
      // logged as one.
      if (ctx.Done()) return;
      log_.Errorf("failed to get task: %v", item.error());
      // Pauses so that a database that keeps failing is not queried in a tight loop.
      ctx.WaitFor(settings_.dbErrorPoll);
      continue;
    }
    // An invalid item without an error means "look again": the network broke, or the row was given
    // up because its parent could not be read.
    if (item->IsValid()) runOne(ctx, std::move(*item));
  }
}

// Blocks until a row can be run. It returns ErrNoMoreTask only when the table offers no row and no
// running task, cancellation, pending retry or expansion could still produce one.
util::Result<store::TaskItem> fileTransferImpl::getOneTask(const util::Context& ctx) {
  for (;;) {
    if (util::Error err = ctx.Err(); !err.ok()) return err;
    if (networkIsBroken_) return store::TaskItem{};  // the caller pauses
    uint64_t seen = 0;
    int64_t running = 0;
    std::optional<std::chrono::steady_clock::time_point> nextRetry;
    {
      std::lock_guard<std::mutex> lock(runMu_);
      // The sequence and the counts must be read before the query. If seen is 7 and a wake after
      // the query makes it 8, waitForWake returns at once instead of sleeping through the news.
      // Counts read after the query could drop to zero just behind it and end the loop with new
      // rows unread.
      seen = wakeSeq_;
      running = runningTaskNum_ + cancelling_;
      for (auto& [id, at] : pendingRetry_) {
        if (!nextRetry || at < *nextRetry) nextRetry = at;
      }
    }
    bool expanding = false;
    {
      std::lock_guard<std::mutex> lock(pruneMu_);
      expanding = activeExpansions_ > 0;
    }
    store::Task row = repo_->GetOneTask();
    if (!row.IsValid()) {
      if (running == 0 && !nextRetry && !expanding) return core::ErrNoMoreTask;
      // Running tasks may release children, retries come due, expansions store rows: each
      // wakes the loop; the poll is only a safety net.
      auto limit = settings_.busyPoll;
      if (nextRetry) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *nextRetry - std::chrono::steady_clock::now());
        // With a busyPoll of 1000 ms, a retry due in 200 ms limits the wait to 200 ms, and one
        // overdue by 30 ms gives 1 ms rather than a negative wait.
        limit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
      }
      waitForWake(ctx, seen, limit);
      releaseDueRetries();
      continue;
    }
    store::TaskItem item = store::NewTaskItem(row);
    auto parentFileId = parentFileIdOf(row.ParentId);
    if (!parentFileId.ok()) {
      // Never counted as running and never started: given up at once.
      failTree(item, parentFileId.error(), false);
      return store::TaskItem{};
    }
    item.ParentFileID = *parentFileId;
    std::lock_guard<std::mutex> lock(runMu_);
    // Counted before the task is created, so that the next query, finding no row, does not take
    // the work as finished while this item is still under way.
    ++runningTaskNum_;
    return item;
  }
}

// Takes over an item already counted by getOneTask. The paths on which the task never runs must
// therefore call finishCounted themselves, or the loop would never see the count reach zero.
void fileTransferImpl::runOne(const util::Context& ctx, store::TaskItem item) {
  const int64_t id = item.TaskId;
  util::Context taskCtx = ctx.WithCancel();
  auto created = CreateTask(taskCtx, session_, item, localFs_, remoteFs_, this);
  if (!created.ok()) {
    log_.Errorf("failed to create task: taskId:%v, err:%v", id, created.error());
    failTree(item, created.error(), false);
    finishCounted(id, true);
    return;
  }
  std::shared_ptr<TaskInf> task = std::move(*created);
  {
    std::lock_guard<std::mutex> lock(runMu_);
    // Registered before it is queued, so the task and its context can be found through running_
    // while it still waits for a worker.
    running_[id] = runningTask{task, taskCtx};
    ++retry_[id];
  }
  const uint64_t generation = cancelAllGeneration_.load();
  executor_->Execute([this, task, taskCtx, id, generation] {
    // The row was taken before a worker was free; "cancel all" may have removed it meanwhile.
    if (cancelAllGeneration_.load() != generation && !rowExists(id)) {
      taskCtx.Cancel();
      {
        std::lock_guard<std::mutex> lock(runMu_);
        auto it = running_.find(id);
        if (it != running_.end() && it->second.task == task) running_.erase(it);
      }
      finishCounted(id, true);
      return;
    }
    task->Run();
    taskCtx.Cancel();  // releases the context from its parent
    {
      std::lock_guard<std::mutex> lock(runMu_);
      auto it = running_.find(id);
      // A newer attempt at the same id may have taken this entry already; comparing the task
      // pointer keeps the older run from erasing it.
      if (it != running_.end() && it->second.task == task) running_.erase(it);
    }
    // The loop may be waiting for this task to end or to release rows.
    wake();
  });
}

// A parent row's file id is final once the row is "success" (which it is when a child is taken),
// and ids are never reused: it is read once and kept.
util::Result<int64_t> fileTransferImpl::parentFileIdOf(int64_t parentId) {
  {
    std::lock_guard<std::mutex> lock(runMu_);
    if (auto it = parentFileIds_.find(parentId); it != parentFileIds_.end()) return it->second;
  }
  // Read without holding runMu_, so a slow query does not block the workers; two callers missing
  // at once would merely store the same id twice.
  auto parent = repo_->GetTaskById(parentId);
  if (!parent.ok()) return parent.error();
  if (!parent->IsValid()) return util::Error("父任务不存在");
  std::lock_guard<std::mutex> lock(runMu_);
  // A full cache is emptied as a whole, which bounds its size at the cost of reading some parents
  // again.
  if (parentFileIds_.size() >= kParentCacheSize) parentFileIds_.clear();
  parentFileIds_[parentId] = parent->FileID;
  return parent->FileID;
}

// A failed query counts as "exists", so a database error does not make a worker drop a task whose
// row may still be there.
bool fileTransferImpl::rowExists(int64_t id) {
  auto row = repo_->GetTaskById(id);
  return !row.ok() || row->IsValid();
}

void fileTransferImpl::wake() {
  {
    std::lock_guard<std::mutex> lock(runMu_);
    // The change is made under runMu_, so it cannot slip in between a waiter's check of wakeSeq_
    // and its going to sleep.
    ++wakeSeq_;
  }
  loopCv_.notify_all();
}

void fileTransferImpl::waitForWake(const util::Context& ctx, uint64_t seen,
                                   std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(runMu_);
  // Returns at once if a wake came since seen was read; otherwise on a wake, on a cancellation
  // followed by a wake, or when the limit runs out.
  loopCv_.wait_for(lock, limit, [&] { return wakeSeq_ != seen || ctx.Done(); });
}

// Every step that can fail on the settings or databases comes before construction, and the object
// is returned stopped: no task runs until Start.
util::Result<std::shared_ptr<FileTransfer>> NewFileTransfer(std::shared_ptr<core::Holder> holder,
                                                            FileTransferSettings settings) {
  const util::Logger log("FileTransfer");
  auto repo = holder->GetTransferDb();
  if (!repo.ok()) {
    log.Errorf("failed to create or open task db: %v", repo.error());
    return repo.error();
  }
  if (util::Error err = (*repo)->ClearRunningStatusOfAllTask(); !err.ok()) {
    log.Errorf("failed to reset running task flag: %v", err);
    return err;
  }
  auto common = holder->CommonDb();
  if (!common.ok()) {
    log.Errorf("failed to create or open common db: %v", common.error());
    return common.error();
  }
  auto stored = (*common)->GetTransferConcurrent();
  if (!stored.ok()) {
    log.Errorf("failed to get transfer concurrent config: %v", stored.error());
    return stored.error();
  }
  // A stored 0 stands for "not set". With a default of 0 as well the result is 1, so the executor
  // gets at least one worker.
  unsigned concurrent = *stored != 0 ? *stored : std::max(1u, settings.defaultConcurrent);
  if (concurrent > kMaxConcurrent) {
    // A value this program never stores: a damaged setting does not start thousands of workers.
    log.Warningf("transfer concurrent %v is out of range, using %v", concurrent, kMaxConcurrent);
    concurrent = kMaxConcurrent;
  }
  // The holder is moved away here, so both databases must have been fetched from it before.
  auto impl = std::make_shared<fileTransferImpl>(std::move(holder), std::move(settings), *repo,
                                                 *common, concurrent);
  if (util::Error err = impl->init(); !err.ok()) return err;
  return std::shared_ptr<FileTransfer>(impl);
}

}  // namespace syncagent::transfer
