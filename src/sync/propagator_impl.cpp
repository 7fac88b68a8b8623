/*
 * Turns the decided items of one pass into jobs and runs them in phases. Run fills the JobDeps
 * shared by the jobs, group builds the job tree and sets aside the removals of directories, and
 * run executes the tree on worker threads, then the removals, then the settling on the calling
 * thread. While they run, jobs call back into the propagator as their host to record renames, ask
 * about pending moves and report progress. Each phase ends with a journal flush.
 */
#include "sync/propagator_impl.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "fs/adjust_rename.h"
#include "i18n/i18n.h"
#include "sync/dir_settle.h"
#include "util/done_wait.h"
#include "util/format.h"
#include "util/readable.h"

namespace syncagent::sync {

PropagatorFactory NewPropagatorFactory(PropagatorSettings settings) {
  // The settings are captured by value, so the factory can be called for many passes and each
  // propagator gets its own copy.
  return [settings](model::FileSyncItemSlice items, PropagatorDeps deps) {
    return std::make_unique<propagatorImpl>(std::move(items), std::move(deps), settings);
  };
}

propagatorImpl::propagatorImpl(model::FileSyncItemSlice items, PropagatorDeps deps,
                               PropagatorSettings settings)
    : syncItems_(std::move(items)),
      given_(std::move(deps)),
      settings_(std::move(settings)),
      log_(core::FolderLog(*given_.helper, "Propagator")) {
  // With no worker the queue would never be served and not even the root job would run.
  if (settings_.maxJobs < 1) settings_.maxJobs = 1;
}

propagatorImpl::~propagatorImpl() = default;

void propagatorImpl::Run(const util::Context& ctx) {
  deps_ = std::make_shared<JobDeps>();
  deps_->ctx = ctx;
  deps_->helper = given_.helper;
  deps_->db = given_.helper->GetDb();
  deps_->commonDb = given_.helper->GetCommonDb();
  deps_->localFs = given_.localFs;
  deps_->remoteFs = given_.remoteFs;
  deps_->trash = given_.trash;
  deps_->sender = given_.eventSender;
  deps_->engine = given_.engine;
  deps_->host = this;
  deps_->settings = settings_.job;
  deps_->localRoot = given_.helper->GetLocalRootPath().String();
  // Taken before the first job runs, so it holds the dirty paths as the pass found them. If the
  // query fails the set stays empty and the pass goes on.
  if (auto dirty = deps_->db->GetAllDirtyRecords(); dirty.ok()) {
    deps_->dirtyAtStart.insert(dirty->begin(), dirty->end());
  } else {
    log_.Errorf("查询dirty表出错: %v", dirty.error());
  }
  group();
  run();
  log_.Infof("sync finished");
}

void propagatorImpl::group() {
  // The stack and removedDir below rely on a directory coming before its contents, with those
  // contents in one unbroken run.
  model::SortFileSyncItems(syncItems_);
  model::FileSyncItem rootItem;
  rootItem.FileType = model::FileTypeDirectory;
  rootItem.FileID = given_.helper->GetRemoteRootPath().FileID;
  root_ = NewSyncItemJob(deps_, rootItem);

  std::vector<std::pair<model::Path, SyncItemJob*>> stack{{model::Path(), root_.get()}};
  std::optional<model::Path> removedDir;
  for (auto& item : syncItems_) {
    const model::Path final = item.GetFinalName();
    if (removedDir && removedDir->IsParentOf(final)) {
      log_.V(2).Debugf("上级目录将被删除或替换, 跳过: %v", final);
      continue;
    }
    while (stack.size() > 1 && !stack.back().first.IsParentOf(final)) stack.pop_back();
    // These flags are read here because the item is moved into its job below.
    bool counted = item.Instruction != model::Instruction::None;
    bool isDir = item.IsDir();
    // Held back are the deletion of a directory and a type change whose item is not a directory.
    // Such a job joins no parent, and items below its path get no job at all.
    bool heldBack = isDir ? item.Instruction == model::Instruction::Delete
                          : item.Instruction == model::Instruction::ChangeType;
    bool move = item.Instruction == model::Instruction::Rename;
    auto job = NewSyncItemJob(deps_, std::move(item));
    if (move) moveJobs_.push_back(job);
    if (heldBack) {
      removedDir = final;
      deleteDirectoryJobs_.push_back(job);
    } else {
      stack.back().second->AppendSubJob(job);
    }
    if (isDir) stack.emplace_back(final, job.get());
    if (counted) ++totalTaskNum_;
  }
  // Every item now lives in its job.
  model::FileSyncItemSlice().swap(syncItems_);
  log_.Infof("sync task number: %v", totalTaskNum_);
}

void propagatorImpl::run() {
  const util::Context& ctx = deps_->ctx;
  util::WorkQueue<std::shared_ptr<SyncItemJob>> queue(ctx);
  queue.Push(root_);
  std::mutex finishedMu;
  std::vector<std::shared_ptr<SyncItemJob>> finished;  // guarded by finishedMu: in taking order

  // A fixed set of workers takes jobs in queue order; a job's sub-jobs join the queue once it
  // succeeded. The tree is done when the queue is empty and no job runs. A job is recorded before
  // it runs, so it always comes before the sub-jobs it releases.
  auto worker = [&] {
    while (auto job = queue.Pop()) {
      {
        std::lock_guard<std::mutex> l(finishedMu);
        finished.push_back(*job);
      }
      (*job)->Run();
      JobFinish(**job);
      if ((*job)->SelfSuccess()) {
        // Sub-jobs are pushed before Done; otherwise the queue could look finished between the two
        // calls and the workers would leave early. The sub-jobs of a failed job are never pushed.
        for (const auto& sub : (*job)->SubJobs()) queue.Push(sub);
      }
      queue.Done();
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < settings_.maxJobs; ++i) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  // The workers have been joined, so finished is used without its mutex from here on.
  flush("the jobs");

  // Whole directories go last, one at a time.
  for (const auto& job : deleteDirectoryJobs_) {
    if (ctx.Done()) break;
    job->Run();
    JobFinish(*job);
    finished.push_back(job);
  }
  flush("the removals of directories");

  // Reverse taking order puts sub-jobs before their parents: root, a, a/b is settled as a/b, a,
  // root. The statuses are complete before the first Finalize starts.
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) (*it)->UpdateJobStatus();
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) (*it)->Finalize();
  flush("settling the jobs");

  // Held-back jobs are not part of the tree, so they need their own walk.
  rememberUnrun(*root_);
  for (const auto& job : deleteDirectoryJobs_) rememberUnrun(*job);

  if (!settings_.settleDirectories || ctx.Done()) return;
  std::set<model::Path> dirs;
  for (const auto& job : finished) {
    const auto& item = job->Item();
    // A move changes the directories at both ends. For a/b/c.txt the inner loop adds a/b and then
    // a.
    for (const model::Path* p : {&item.FilePath, &item.RenameTarget}) {
      for (model::Path d = p->Parent(); !d.IsEmpty(); d = d.Parent()) dirs.insert(d);
    }
    // A directory's own job may have changed it (created it, locked it); one that only carried
    // its contents along is among their parents above.
    if (item.IsDir() && item.Instruction != model::Instruction::Delete &&
        item.Instruction != model::Instruction::None && job->SelfSuccess()) {
      dirs.insert(item.GetFinalName());
    }
  }
  // The empty path stands for the sync root, which is not settled.
  dirs.erase(model::Path());
  SettleDirectories(*deps_, std::vector<model::Path>(dirs.begin(), dirs.end()), settings_.maxJobs);
  flush("settling the directories");
}

void propagatorImpl::flush(const char* phase) {
  // The end of a phase commits its journal writes (the pass's batch, store/db.h).
  if (util::Error err = deps_->db->Flush(); !err.ok()) {
    log_.Errorf("提交同步记录出错 (%v): %v", phase, err);
  }
}

void propagatorImpl::rememberUnrun(const SyncItemJob& job) {
  const auto& item = job.Item();
  if (!job.WasRun() && item.Instruction != model::Instruction::None) {
    // Both ends of a move are marked; RenameTarget may be empty and is then skipped.
    for (const model::Path* p : {&item.FilePath, &item.RenameTarget}) {
      if (p->IsEmpty()) continue;
      if (util::Error err = deps_->helper->MarkDirty(*p); !err.ok()) {
        log_.Errorf("记录dirty出错: path: %v, error: %v", *p, err);
      }
    }
  }
  for (const auto& sub : job.SubJobs()) rememberUnrun(*sub);
}

void propagatorImpl::AddLocalRename(const model::Path& from, const model::Path& to) {
  std::lock_guard<std::mutex> l(renameMu_);
  localRenamed_[from] = to;
}

void propagatorImpl::AddRemoteRename(const model::Path& from, const model::Path& to) {
  std::lock_guard<std::mutex> l(renameMu_);
  remoteRenamed_[from] = to;
}

model::Path propagatorImpl::AdjustRenameForLocal(const model::Path& path) {
  std::lock_guard<std::mutex> l(renameMu_);
  return fs::adjustRename(localRenamed_, path);
}

model::Path propagatorImpl::AdjustRenameForRemote(const model::Path& path) {
  std::lock_guard<std::mutex> l(renameMu_);
  return fs::adjustRename(remoteRenamed_, path);
}

bool propagatorImpl::IsPendingMoveSource(model::Direction direction, const model::Path& path,
                                         const SyncItemJob* self, int64_t* sourceID) {
  // The caller must hold MoveMutex, because movesDone_ is read here without locking. moveJobs_ is
  // not changed after group. renameMu_ is taken inside, so it must not be held on entry.
  for (const auto& job : moveJobs_) {
    if (job.get() == self || movesDone_.count(job.get()) != 0) continue;
    const auto& item = job->Item();
    if (item.Direction != direction) continue;
    model::Path src = direction == model::Direction::Down ? AdjustRenameForLocal(item.FilePath)
                                                          : AdjustRenameForRemote(item.FilePath);
    // The service keeps one spelling of a name: there, a source in another spelling is the same.
    const bool same = direction == model::Direction::Up ? src.EqualIgnoreCase(path) : src == path;
    // A source that already equals its target after the adjustment was carried along by another
    // move and no longer occupies the path.
    if (same && !(src == item.RenameTarget)) {
      if (sourceID) *sourceID = item.FileID;
      return true;
    }
  }
  return false;
}

// Before Run there is no deps_, and the answer is false.
bool propagatorImpl::IsStopped() { return deps_ && deps_->ctx.Done(); }

void propagatorImpl::sendFileMessage(const std::string& text) {
  if (!given_.eventSender) return;
  int64_t done = finishTaskNum_.load();
  // Whole percent, rounded down: 3 of 7 gives 42. A pass with nothing to count reports 0 instead
  // of dividing by zero.
  int64_t progress = totalTaskNum_ > 0 ? done * 100 / totalTaskNum_ : 0;
  given_.eventSender->Send(
      core::NewMessageEvent(core::EventTypeFileMessage, deps_->localRoot, text, progress));
}

void propagatorImpl::JobFinish(SyncItemJob& job) {
  if (job.IsNoneInstructionJob()) return;
  // The atomic increment gives each finishing job its own number, though messages from different
  // workers may arrive out of order. Failed jobs count too.
  int64_t done = ++finishTaskNum_;
  sendFileMessage(util::Format(i18n::Tr("[ %v/%v ] %v"), done, totalTaskNum_, job.JobDescribe()));
}

void propagatorImpl::Progress(const std::string& filename, const model::Direction& direction,
                              int /*percent*/, int64_t speed) {
  // The event carries the progress of the whole pass; the file's own percentage is not used.
  sendFileMessage(util::Format(i18n::Tr("[ %v/%v ] %v -- %v: %v/s"), finishTaskNum_.load(),
                               totalTaskNum_, filename, direction, util::ToReadable(speed)));
}

}  // namespace syncagent::sync
