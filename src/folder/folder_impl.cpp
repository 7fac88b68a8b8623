/*
 * Runs one folder's life: watcher reports, user requests and the timer become engine passes, and
 * the engine's replies become status changes. A changed path is collected in changedFiles_,
 * scheduleToRunMerge sets the timer, startMerge hands the batch to the engine, and
 * receiveEngineStatusChange moves the folder on when the pass ends. init must succeed first, since
 * it connects the sinks and builds the engine. Passes are started and stopped under runMu_ but
 * with statusMu_ free, because the engine's reports take statusMu_. Closing down and restarting
 * after such a report are left to the tasks_ executor.
 */
#include "folder/folder_impl.h"

#include <random>
#include <utility>

#include "core/holder.h"
#include "core/sync_errors.h"
#include "fs/ignore.h"
#include "i18n/i18n.h"
#include "platform/file_in_use.h"
#include "platform/heap.h"
#include "store/db.h"
#include "util/assert.h"
#include "util/format.h"

namespace syncagent::folder {

namespace {

int64_t newInstanceID() {
  std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  // The shift clears the top bit, so the cast never gives a negative ID: a draw of 2^64-1 becomes
  // 2^63-1.
  return static_cast<int64_t>(gen() >> 1);
}

}  // namespace

core::FolderStatus folderImpl::publicStatus(St s) {
  switch (s) {
    case St::listening:
      return core::FolderStatus::Listening;
    case St::scanning:
      return core::FolderStatus::Scanning;
    case St::stopping:
      return core::FolderStatus::Stopping;
    case St::stopped:
      return core::FolderStatus::Stopped;
    case St::destroying:
      return core::FolderStatus::Destroying;
    case St::destroyed:
      return core::FolderStatus::Destroyed;
  }
  // Each case above returns, so only a value outside the enumeration gets here.
  util::AssertFail("unknown folder status");
}

// Takes over the parts and sets the first status: a paused folder begins as stopped and keeps its
// stored message. Sinks, engine, watcher and check thread wait for init, which can return an
// error.
folderImpl::folderImpl(FolderParts parts, FolderCallbacks callbacks, FolderSettings settings)
    : config_(std::move(parts.config)),
      root_(config_.LocalPath),
      callbacks_(std::move(callbacks)),
      settings_(std::move(settings)),
      instanceID_(newInstanceID()),
      log_(util::Logger("folder").WithScope(root_.String())),
      holder_(std::move(parts.holder)),
      localFs_(std::move(parts.localFs)),
      db_(std::move(parts.db)),
      taskRepo_(std::move(parts.taskRepo)),
      helper_(std::move(parts.helper)),
      events_(std::move(parts.events)),
      networkChecker_(std::move(parts.networkChecker)),
      scheduler_(std::move(parts.scheduler)),
      tasks_(util::NewExecutor(4)),
      status_(config_.Paused ? St::stopped : St::listening),
      folderMsg_(config_.Msg),
      notices_(std::move(parts.notices)) {}

// The sinks come first, so that an engine built on the helper can report from its beginning; the
// check thread comes last, when what it may use exists. An early return leaves the later parts
// unset, and the destructor tests for that.
util::Error folderImpl::init() {
  helper_->SetSinks(HelperSinks{[this](const model::Path& rel) {
                                  AppendChangedFile(rel);
                                  scheduleToRunMerge(settings_.changeDelay);
                                },
                                [this](const util::Error& err) { errorHandle(err); },
                                [this](const model::Path& rel) {
                                  if (callbacks_.discoveryFile)
                                    callbacks_.discoveryFile(root_, rel);
                                },
                                [this](const model::Path& rel) {
                                  if (callbacks_.fileFinish) callbacks_.fileFinish(root_, rel);
                                }});
  EngineFactory factory = settings_.engineFactory ? settings_.engineFactory
                                                  : DefaultEngineFactory(settings_.maxDeleteShare);
  auto engine = factory(EngineParts{helper_, holder_, config_, settings_.copySettings});
  if (!engine.ok()) return engine.error();
  engine_ = std::move(*engine);
  {
    std::lock_guard<std::mutex> held(heldMu_);
    // A plain pointer under its own lock lets Info read the held deletions without runMu_. Start,
    // Stop and Destroy hold runMu_ while they send the status, which calls Info, so taking it
    // there would deadlock.
    heldSource_ = engine_.get();
  }
  // The engine's own thread reports through its pointer, never through engine_, which the
  // destructor clears while that thread may still report.
  engine_->RegisterStatusChangeHandle([this, engine = engine_.get()](core::EngineStatus s) {
    receiveEngineStatusChange(s, *engine);
  });
  // A copy folder without automatic backup has no watcher and lives by its timer alone.
  if (config_.SyncMode == model::SyncModeDual || config_.AutoBackup) {
    if (util::Error err = startWatcher(!config_.Paused); !err.ok()) {
      log_.Errorf("创建FileWatcher出错: %v", err);
      return err;
    }
  }
  // Does nothing for a paused folder, whose status is stopped; Start schedules its first pass.
  scheduleToRunMerge(std::chrono::milliseconds(-1));
  if (!config_.Paused) askCheckSoon();
  checkThread_ = std::thread([this] { checkMissingFilesLoop(); });
  return {};
}

void folderImpl::askCheckSoon() {
  if (config_.SyncMode != model::SyncModeDual) return;
  {
    std::lock_guard<std::mutex> l(checkMu_);
    // Set under checkMu_, so a thread that tests the flag under that lock before waiting cannot
    // miss the notification.
    checkSoon_ = true;
  }
  checkCond_.notify_all();
}

folderImpl::~folderImpl() {
  // Set before anything is taken apart: from here on startMerge, scheduleToRunMerge and
  // receiveEngineStatusChange return without acting.
  dying_ = true;
  life_.Cancel();
  std::shared_ptr<core::FolderEngine> engine;
  {
    // Every other use of engine_ holds runMu_: one under way ends first.
    std::lock_guard<std::mutex> run(runMu_);
    // Only the pointer is taken under runMu_. Stopping the engine while holding it could deadlock,
    // because an error reported by the ending pass calls Stop, which needs runMu_.
    engine = std::move(engine_);
  }
  {
    std::lock_guard<std::mutex> held(heldMu_);
    // Cleared before the engine is freed, so a late Info gets empty counts instead of reaching a
    // dead engine.
    heldSource_ = nullptr;
  }
  if (engine) {
    engine->Stop();
    engine.reset();  // joins a pass still running
  }
  stopWatcher();
  { std::lock_guard<std::mutex> lock(checkMu_); }
  // The lock taken and released just above waits for a thread that is between testing its
  // condition under checkMu_ and going to sleep; without it this notification could come too early
  // and the join would hang.
  checkCond_.notify_all();
  if (checkThread_.joinable()) checkThread_.join();
  // Goes before the scheduler, which the queued closing task uses.
  tasks_.reset();
  if (scheduler_) scheduler_->Cancel();
  scheduler_.reset();
  // The sinks capture this folder, while the helper is shared and may outlive it.
  helper_->DetachSinks();
}

// ---- status ----

void folderImpl::setStatusLocked(St s, std::string msg) {
  // The caller holds statusMu_. The message has its own lock because Info reads it in places where
  // statusMu_ is already held. The text is taken by value, so folderMsg_ itself may be passed in
  // to be kept.
  status_ = s;
  std::lock_guard<std::mutex> lock(msgMu_);
  folderMsg_ = std::move(msg);
}

void folderImpl::sendStatusLocked() {
  // The caller holds statusMu_, so neither Info nor anything it calls may take that lock.
  if (events_) events_->Send(core::NewFolderStatusEvent(root_.String(), Info()));
  if (callbacks_.statusHandler) {
    callbacks_.statusHandler(FolderMsg{instanceID_, root_, publicStatus(status())});
  }
}

core::FolderStatus folderImpl::Status() { return publicStatus(status()); }
bool folderImpl::IsStopped() { return status() == St::stopped; }
bool folderImpl::IsDestroyed() { return status() == St::destroyed; }

core::FolderInfo folderImpl::Info() {
  core::FolderInfo info;
  info.SyncMode = config_.SyncMode;
  info.FolderId = helper_->GetFolderId();
  info.LocalRootPath = root_.String();
  info.RemoteRootPath = config_.RemotePath.AsPath().String();
  info.RemoteRootPathID = config_.RemotePath.FileID;
  info.FolderStatus = publicStatus(status());
  {
    std::lock_guard<std::mutex> lock(msgMu_);
    // A status message hides the notices. Without one they are translated and joined: "a" and "b"
    // give "a; b".
    if (!folderMsg_.empty()) {
      info.FolderMsg = i18n::TrMessage(folderMsg_);
    } else {
      for (const std::string& note : notices_) {
        info.FolderMsg += (info.FolderMsg.empty() ? "" : "; ") + i18n::TrMessage(note);
      }
    }
  }
  info.ExcludePaths = helper_->GetExcludePaths();
  info.ExtraData = config_.ExtraData;
  info.AutoBackup = config_.AutoBackup;
  info.CreateTime = config_.CreateTime;
  core::HeldDeletions held = heldNow();
  info.HeldLocalDeletes = held.localDeletes;
  info.HeldRemoteDeletes = held.remoteDeletes;
  info.HeldRestores = held.restores;
  return info;
}

core::HeldDeletions folderImpl::heldNow() {
  std::lock_guard<std::mutex> lock(heldMu_);
  return heldSource_ != nullptr ? heldSource_->Held() : core::HeldDeletions{};
}

// Announces the status in every case, even when the request changes nothing.
void folderImpl::Start(bool force) {
  std::lock_guard<std::mutex> run(runMu_);
  std::lock_guard<std::mutex> lock(statusMu_);
  St s = status();
  if (s != St::stopping) pendToStart_ = false;
  switch (s) {
    case St::stopping:
      // The stop has not finished; receiveEngineStatusChange sees this flag when it has and starts
      // the folder then.
      pendToStart_ = true;
      break;
    case St::scanning:
      // The pass goes on undisturbed; the blacklisted paths become dirty records, which afterPass
      // reads when it ends.
      if (force) helper_->ChangeBlackListToDirty();
      break;
    case St::stopped:
    case St::listening: {
      // afterPass marks the records it hands to the next pass and deletes the marked ones after
      // that pass. A mark left by a cancelled pass must go, or the record would be deleted
      // although its path was not looked at.
      if (util::Error err = db_->ClearMarkOfProcessingDirtyRecord(); !err.ok()) {
        log_.Errorf("failed to clear mark of processing dirty record: %v", err);
        // A folder whose journal cannot be written, for example one closed by a deep stop, stays
        // stopped and shows the error as its message.
        setStatusLocked(St::stopped, err.String());
        break;
      }
      setStatusLocked(St::listening, "");
      // A folder made stopped has a watcher that ignores everything, and a deep stop removed the
      // watcher: started again, it needs one that listens, or deep changes would wait for the
      // hourly check.
      if (config_.SyncMode == model::SyncModeDual || config_.AutoBackup) {
        std::lock_guard<std::mutex> w(watcherMu_);
        if (!watcherListening_) {
          if (watcher_) watcher_->Stop();
          watcher_.reset();
          auto watcher = newWatcher(
              root_, [this](const std::string& p) { receiveFileChange(p); }, fs::kWatcherListening);
          if (watcher.ok()) {
            watcher_ = std::move(*watcher);
            // Set on success only, so a failed attempt is repeated by the next Start. The folder
            // starts without a watcher meanwhile.
            watcherListening_ = true;
          } else {
            log_.Errorf("创建FileWatcher出错: %v", watcher.error());
          }
        }
      }
      if (force) {
        helper_->ChangeBlackListToDirty();
        // The user's start of a folder the deletion guard stopped confirms what it held back.
        if (guardStopped_ && engine_) engine_->ConfirmDeletions();
      }
      // Any start uses the flag up, so a later forced start does not confirm deletions it was not
      // meant for.
      guardStopped_ = false;
      askCheckSoon();
      // Must follow the change to listening, since scheduleToRunMerge ignores a folder in any
      // other status.
      scheduleToRunMerge(settings_.startDelay);
      break;
    }
    case St::destroying:
    case St::destroyed:
      break;
  }
  sendStatusLocked();
}

void folderImpl::Stop(const std::string& msg, bool deepStop) {
  std::lock_guard<std::mutex> run(runMu_);
  bool stopEngine = false;
  {
    std::lock_guard<std::mutex> lock(statusMu_);
    // A stop asked for now wins over a restart asked for earlier; after it, a start no longer
    // answers the deletion guard.
    pendToStart_ = false;
    guardStopped_ = false;
    St s = status();
    if (deepStop) stopWatcher();
    if (s == St::listening || s == St::scanning) {
      if (deepStop) closeDbWhenStopped_ = true;
      // A listening folder takes this way too, although no pass runs: only the engine's report
      // moves stopping on to stopped.
      setStatusLocked(St::stopping, msg);
      stopEngine = true;
    } else if (deepStop) {
      if (s == St::stopped || s == St::destroyed) {
        // No pass uses the databases in these two states, so they can be closed at once.
        closeDatabases();
      } else {
        closeDbWhenStopped_ = true;  // the pass is still ending
      }
    }
    sendStatusLocked();
  }
  // Called with statusMu_ released, because the engine's report takes it and may come before this
  // call returns. runMu_ stays held, so no new pass can start in between.
  if (stopEngine && engine_) engine_->Stop();
}

void folderImpl::Destroy() {
  std::lock_guard<std::mutex> run(runMu_);
  bool stopEngine = false;
  {
    std::lock_guard<std::mutex> lock(statusMu_);
    St s = status();
    // A repeated request is announced again but does not stop the engine twice. A stopped folder
    // also goes through the engine, whose report leads to destroyed.
    if (s != St::destroying && s != St::destroyed) {
      setStatusLocked(St::destroying, "");
      stopEngine = true;
    }
    sendStatusLocked();
  }
  if (stopEngine && engine_) engine_->Stop();
}

void folderImpl::WaitUntilToDestroy() {
  std::unique_lock<std::mutex> lock(destroyedMu_);
  // Waits for the flag set after the database files are dealt with, not for the destroyed status,
  // which comes earlier. A call made after that returns at once.
  destroyedCond_.wait(lock, [&] { return destroyedDone_; });
}

// ---- passes ----

void folderImpl::scheduleToRunMerge(std::optional<std::chrono::milliseconds> delay) {
  // Changes found during a pass are not lost here: they stay in changedFiles_, and afterPass
  // schedules the next run.
  if (dying_ || status() != St::listening) return;
  std::optional<core::Duration> d;
  if (delay) d = std::chrono::duration_cast<core::Duration>(*delay);
  // A copy folder runs only inside its daily window: a change, a start or dirty work outside it
  // waits for the window's next opening (what a negative delay asks of the timer).
  if (d && config_.SyncMode != model::SyncModeDual && !scheduler_->isNowSuitable()) {
    d = core::Duration(-1);
  }
  scheduler_->Schedule([this] { startMerge(); }, d);
}

void folderImpl::startMerge() {
  if (dying_) return;
  std::lock_guard<std::mutex> run(runMu_);
  if (!engine_) return;  // the destructor has taken it
  {
    std::lock_guard<std::mutex> lock(statusMu_);
    // A stop or destroy may have come between the timer's firing and this lock; it wins.
    if (status() != St::listening) return;
    if (engine_->IsBusy()) {
      log_.Warningf("merge engine is running");
      scheduler_->Schedule([this] { startMerge(); },
                           std::chrono::duration_cast<core::Duration>(settings_.changeDelay));
      return;
    }
    // Must precede StartMerge: a report that met the folder still listening would be ignored, and
    // the end of the pass would go unnoticed.
    setStatusLocked(St::scanning, "");
    sendStatusLocked();
  }
  core::ChangedFiles changes;
  {
    std::lock_guard<std::mutex> lock(changedMu_);
    // The swap empties the shared set, so changes that arrive during the pass collect for the next
    // one. The copy in inFlight_ is what a cancelled pass gives back.
    changes.swap(changedFiles_);
    inFlight_ = changes;
  }
  engine_->StartMerge(std::move(changes));
}

void folderImpl::receiveEngineStatusChange(core::EngineStatus engineStatus,
                                           core::FolderEngine& engine) {
  // Takes statusMu_ but never runMu_, which Stop and Destroy hold while they call the engine. The
  // flags below carry the decisions out of the locked block, so the follow-up work runs without
  // the status lock.
  log_.Infof("receive engine status change: %v", core::ToString(engineStatus));
  // The folder is going away and stops its engine itself: nothing to follow any more.
  if (dying_) return;
  bool idle = engineStatus == core::EngineStatus::Idle;
  bool canceled = engineStatus == core::EngineStatus::Canceled;
  bool passEnded = false, passCanceled = false, destroyed = false, restart = false;
  {
    std::lock_guard<std::mutex> lock(statusMu_);
    St s = status();
    switch (s) {
      case St::scanning:
        if (idle) {
          setStatusLocked(St::listening, "");
          sendStatusLocked();
          passEnded = true;
        } else if (engineStatus != core::EngineStatus::Running) {
          // A cancelled pass cannot belong here: Stop and Destroy change the status before they
          // tell the engine, and the destructor sets dying_ first.
          util::AssertFail(util::Format("错误的状态: folder-engine %v-%v", publicStatus(s),
                                        core::ToString(engineStatus)));
        }
        break;
      case St::stopping:
        // An engine that finished on its own just before it was told to stop ends the stop too.
        if (idle || canceled) {
          // Keeps the message given to Stop. Reading it without msgMu_ is allowed because it is
          // written only with statusMu_ held.
          setStatusLocked(St::stopped, folderMsg_);
          // A deep stop closes the databases here and not in Stop, because the pass needed them
          // until now.
          if (closeDbWhenStopped_) closeDatabases();
          sendStatusLocked();
          passCanceled = canceled;
          passEnded = idle;
          restart = pendToStart_;
          pendToStart_ = false;
        } else if (engineStatus == core::EngineStatus::Running) {
          util::AssertFail(util::Format("错误的状态: folder-engine %v-%v", publicStatus(s),
                                        core::ToString(engineStatus)));
        }
        break;
      case St::destroying:
        if (idle || canceled) {
          setStatusLocked(St::destroyed, "");
          sendStatusLocked();
          destroyed = true;
        }
        break;
      case St::listening:
      case St::stopped:
      case St::destroyed:
        // A late repeat of an engine status (a second "canceled", say): nothing to do.
        log_.Warningf("folder[%v] ignores engine status %v in status %v", root_,
                      core::ToString(engineStatus), publicStatus(s));
        return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(changedMu_);
    // The changes a cancelled pass took are looked at again by the next one.
    if (passCanceled) changedFiles_.insert(inFlight_.begin(), inFlight_.end());
    // If a pass took {a, b} and c changed meanwhile, a cancellation leaves {a, b, c} for the next
    // pass, while a normal end leaves {c}.
    if (passEnded || passCanceled) inFlight_.clear();
  }
  if (passCanceled && callbacks_.passCanceled) callbacks_.passCanceled(root_);
  // The status is read again because a stop may have come since the lock was released; no new run
  // is scheduled then.
  if (passEnded && status() == St::listening) afterPass(engine);
  if (destroyed && !dying_) {
    tasks_->Execute([this] {
      // Timer and watcher go first, so that neither brings new work to closed databases. The files
      // are closed before they are deleted, and waiters are woken last.
      if (scheduler_) scheduler_->Cancel();
      stopWatcher();
      closeDatabases();
      destroyDatabase();
      {
        std::lock_guard<std::mutex> lock(destroyedMu_);
        destroyedDone_ = true;
      }
      destroyedCond_.notify_all();
    });
  }
  if (restart && !dying_) {
    log_.Infof("folder starts self again");
    // Start needs runMu_, which a Stop still waiting inside the engine may hold, so it cannot be
    // called on this thread.
    tasks_->Execute([this] { Start(false); });
  }
}

// The dirty cycle after a pass: paths that failed are looked at again soon.
void folderImpl::afterPass(core::FolderEngine& engine) {
  // The marked records were handed to the pass that has just ended, so they are done with. What
  // remains failed during that pass or was never handed on, and the loop below marks it for the
  // next one.
  if (util::Error err = db_->DelProcessingDirtyRecords(); !err.ok()) {
    log_.Errorf("删除已处理的dirty记录出错: %v", err);
  }
  bool dirtyWork = false;
  auto dirty = db_->GetAllDirtyRecords();
  if (!dirty.ok()) {
    log_.Errorf("查询dirty表出错: %v", dirty.error());
  } else {
    // One snapshot serves all the paths, and none is taken when there is nothing to check.
    const platform::WritersSnapshot writing =
        dirty->empty() ? platform::WritersSnapshot() : platform::WritersSnapshot::Take();
    for (const auto& p : *dirty) {
      // A file another program holds locked or open for writing is looked at once it is closed
      // (the watcher reports that), not every few seconds meanwhile.
      const model::Path abs = helper_->GetLocalAbsPath(p);
      if (localFs_->IsOpenInExcludeMode(abs) || writing.Holds(abs.String())) {
        log_.Infof("文件打开中, 不检查: %v", p);
        continue;
      }
      AppendChangedFile(p.NewChild(core::FakeFileName));
      // If marking fails, the record survives the next clean-up and the path is merely looked at
      // once more.
      if (util::Error err = db_->MarkDirtyRecordProcessing(p); !err.ok()) {
        log_.Warningf("修改dirty记录version失败: path: %v, error: %v", p, err);
      }
      dirtyWork = true;
    }
  }
  // A copy folder walks everything in every run and keeps to its schedule: a path that failed is
  // looked at again by the next scheduled run, not every few seconds.
  bool twoWay = config_.SyncMode == model::SyncModeDual;
  // A rescan the engine asks for applies to every mode, though scheduleToRunMerge still holds a
  // copy folder to its window.
  if ((dirtyWork && twoWay) || engine.NeedRescan()) {
    scheduleToRunMerge(settings_.changeDelay);
  } else {
    scheduleToRunMerge(std::nullopt);
  }
  // What the pass held (listings, items, the journal's rows) is free now: back to the system,
  // so that an idle agent's size is what it uses, not its largest pass.
  platform::ReleaseFreeHeap();
}

void folderImpl::AppendChangedFile(const model::Path& rel) {
  std::lock_guard<std::mutex> lock(changedMu_);
  // Only records the path; the caller schedules the run. Being a set, it keeps a path reported
  // many times once.
  changedFiles_.insert(rel);
}

void folderImpl::receiveFileChange(const std::string& absolutePath) {
  model::Path p = model::NewPath(absolutePath);
  if (!(p == root_) && !root_.IsParentOf(p)) {
    log_.Errorf("错误发送了文件变动通知: root-path: %v, changed-file: %v", root_, p);
    return;
  }
  // The root itself (a watcher that lost events reports it) means "look at everything": the
  // empty relative path is a parent of every path.
  model::Path rel = p.StripParentDir(root_);
  // Ignored and excluded paths are dropped before they can start a pass. The root is exempt, so a
  // request to look at everything always gets through.
  if (!rel.IsEmpty() &&
      (fs::DefaultIgnoreFileJudge().IsIgnored(rel.String()) || helper_->IsNoSyncPath(rel))) {
    return;
  }
  AppendChangedFile(rel);
  scheduleToRunMerge(settings_.changeDelay);
}

void folderImpl::errorHandle(const util::Error& err) {
  // A broken network is not this folder's own fault: the manager is told, and the folder is not
  // stopped with an error of its own.
  if (networkChecker_ && networkChecker_->AccumulateCheck(err)) {
    if (callbacks_.networkIsBroken) callbacks_.networkIsBroken();
    return;
  }
  core::StopDecision decision = core::IsMustStopSync(err);
  if (!decision.stop) return;
  Stop(decision.message, false);
  core::HeldDeletions held = heldNow();
  // Set after Stop, which clears the flag. The error must contain the guard's own message; if the
  // folder stopped for another reason while deletions are held, a forced start does not confirm
  // them.
  if (!held.Empty() && err.String().find(held.message) != std::string::npos) {
    std::lock_guard<std::mutex> lock(statusMu_);
    guardStopped_ = true;
  }
}

util::Error folderImpl::ResolveHeldDeletions(bool confirm) {
  std::lock_guard<std::mutex> run(runMu_);
  if (!engine_ || engine_->Held().Empty()) return util::Error(i18n::Tr("没有等待确认的删除"));
  if (confirm) {
    log_.Infof("the user confirmed the held deletions");
    engine_->ConfirmDeletions();
  } else {
    log_.Infof("the user chose to restore the held deletions");
    engine_->RestoreDeletions();
  }
  std::lock_guard<std::mutex> lock(statusMu_);
  // The question is answered. Left set, the flag would make a forced start confirm deletions the
  // user has just chosen to restore.
  guardStopped_ = false;
  return {};
}

// ---- resources ----

util::Result<std::unique_ptr<fs::fileWatcher>> folderImpl::newWatcher(
    const model::Path& root, fs::FileChangeCallback callback, std::string_view status) {
  if (settings_.watcherFactory) return settings_.watcherFactory(root, std::move(callback), status);
  return fs::newFileWatcher(root, std::move(callback), status);
}

util::Error folderImpl::startWatcher(bool listening) {
  // Created before watcherMu_ is taken, so the lock covers only the exchange of the pointer and
  // its flag.
  auto watcher = newWatcher(
      root_, [this](const std::string& p) { receiveFileChange(p); },
      listening ? fs::kWatcherListening : fs::kWatcherPaused);
  if (!watcher.ok()) return watcher.error();
  std::lock_guard<std::mutex> lock(watcherMu_);
  watcher_ = std::move(*watcher);
  watcherListening_ = listening;
  return {};
}

void folderImpl::stopWatcher() {
  std::unique_ptr<fs::fileWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(watcherMu_);
    // Moved out under the lock and stopped outside it, so a slow stop blocks nobody. A second call
    // finds no watcher and does nothing, as when a deep stop is followed by destruction.
    watcher = std::move(watcher_);
    watcherListening_ = false;
  }
  if (watcher) watcher->Stop();
}

void folderImpl::closeDatabases() {
  std::lock_guard<std::mutex> lock(dbMu_);
  // Several paths lead here, such as a deep stop followed by Destroy; the flag makes sure each
  // database is closed once.
  if (dbClosed_) return;
  dbClosed_ = true;
  db_->CloseDb();
  if (taskRepo_) taskRepo_->CloseDb();
}

util::Result<store::BlacklistPage> folderImpl::ListBlacklist(int64_t offset, int64_t limit) {
  return db_->GetBlackList(offset, limit);
}

util::Error folderImpl::AddExcludePath(const std::vector<model::Path>& paths) {
  return helper_->AddExcludePath(paths);
}

util::Error folderImpl::DelExcludePath(const std::vector<model::Path>& paths) {
  // The helper reports each exclusion it removes through the sink set in init, which records the
  // path and schedules a run.
  return helper_->DelExcludePath(paths);
}

}  // namespace syncagent::folder
