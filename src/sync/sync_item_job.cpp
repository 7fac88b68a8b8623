// The job's life: Run (bookkeeping row, the dispatch by instruction and direction, the outcome's
// records), the subtree status, and Finalize.
#include "sync/sync_item_job.h"

#include <filesystem>

#include "core/sync_errors.h"
#include "i18n/i18n.h"
#include "sdk/errors.h"
#include "util/format.h"

namespace syncagent::sync {

std::shared_ptr<SyncItemJob> NewSyncItemJob(std::shared_ptr<JobDeps> deps,
                                            model::FileSyncItem item) {
  return std::make_shared<syncItemJobImpl>(std::move(deps), std::move(item));
}

syncItemJobImpl::syncItemJobImpl(std::shared_ptr<JobDeps> deps, model::FileSyncItem item)
    : deps_(std::move(deps)),
      item_(std::move(item)),
      log_(core::FolderLog(*deps_->helper, "SyncItemJob")) {
  deleteExistItem_ = item_.Instruction == model::Instruction::ChangeType;
}

// The parent owns its sub-jobs through shared pointers while each sub-job points back with a bare
// pointer, so the tree has no ownership cycle, but a sub-job must not use its parent after that
// job is gone.
void syncItemJobImpl::AppendSubJob(std::shared_ptr<SyncItemJob> job) {
  job->SetParent(this);
  subJobs_.push_back(std::move(job));
}

std::string syncItemJobImpl::JobDescribe() const {
  return i18n::Tr(item_.Success ? "成功" : "失败") + " -- " + item_.FilePath.String();
}

bool syncItemJobImpl::isCanceled() const { return deps_->ctx.Done(); }

// An ok error is swapped for a real one, so a failed item carries something to log and report even
// when the caller had no cause at hand.
void syncItemJobImpl::fail(util::Error err) {
  item_.Success = false;
  item_.Err = err.ok() ? util::Error("unknown failure") : std::move(err);
}

// A note may be a non-ok error, so a set `Err` alone does not mean failure; test `Success`.
void syncItemJobImpl::succeed(util::Error note) {
  item_.Success = true;
  item_.Err = std::move(note);
}

// Read when the job runs, not when the tree is built, so the parent job's id counts as it stands
// after that job's own run. The result is 0 when neither source has one, and doNew treats that as
// a failure.
int64_t syncItemJobImpl::parentId() {
  if (item_.ParentFileID > 0) return item_.ParentFileID;
  return parent_ != nullptr ? parent_->GetFileID() : 0;
}

void syncItemJobImpl::Run() {
  prepareJobInfo();
  if (status_ != JobStatus::kNotStarted) {
    log_.Errorf("job already run: %v", item_.FilePath);
    return;
  }
  status_ = JobStatus::kRunning;
  doJob();
  // Set before the bookkeeping because Finalize, which a successful leaf calls further down, skips
  // the sync-log row and the folder notice unless the status is finished.
  status_ = JobStatus::kFinished;
  // A failure while the pass was being stopped is the stop's doing, not the item's.
  canceled_ = !item_.Success && (isCanceled() || core::IsCancellation(item_.Err));

  // A file's metadata update gets its sync-log row here; a directory's does not.
  bool dirMeta = item_.IsDir() && item_.Instruction == model::Instruction::UpdateMetadata;
  if (item_.Instruction != model::Instruction::None && !dirMeta) storeSyncLog();
  storeRecord();
  if (!item_.FilePath.IsEmpty()) reportError();
  if (item_.Success) {
    // A leaf knows its whole result now, and `allSuccess_` must be set first because Finalize
    // reads it before removing the dirty mark. A job with sub-jobs has to wait: once they ran, its
    // owner calls UpdateJobStatus and then Finalize. A failed leaf is not finalized here either.
    if (subJobs_.empty()) {
      allSuccess_ = true;
      Finalize();
    }
  } else if (!canceled_) {
    log_.Warningf("同步操作失败,不再运行子任务: %v", item_.Err);
  }
}

// Runs for successes too, so the folder's handler also receives ok errors and the notes given to
// succeed. Cancelled items and missing permissions are dropped here and do not reach it.
void syncItemJobImpl::reportError() {
  if (canceled_) return;
  if (!item_.Err.ok() && fs::IsNoPermissionError(item_.Err)) return;
  // An upload the service refuses for lack of space waits for space (its path stays dirty and its
  // sync-log row says why); it stops neither the folder nor the uploads that fit.
  if (const sdk::SdkError* sdkErr = sdk::AsSdkError(item_.Err);
      sdkErr != nullptr && sdkErr->IsStorageInsufficientError()) {
    log_.Warningf("云端存储不足, 等待空间后再上传: %v: %v", item_.FilePath, item_.Err);
    return;
  }
  deps_->helper->HandleError(item_.Err);
}

// The handlers return nothing; Run reads the outcome from `item_.Success` and `item_.Err`, so each
// path has to end in fail or succeed. The switch has no default: a value outside the enum drops to
// the failure at the bottom.
void syncItemJobImpl::doJob() {
  switch (item_.Instruction) {
    case model::Instruction::None:
    case model::Instruction::UpdateMetadata:
      return succeed();
    case model::Instruction::Conflict:
      return conflict();
    case model::Instruction::New:
      return doNew();
    case model::Instruction::Update:
      return doUpdate();
    case model::Instruction::ChangeType:
      return doChangeType();
    case model::Instruction::Delete:
      return doDelete();
    case model::Instruction::Rename:
      return doRename();
  }
  log_.Errorf("不支持的Instruction: %v", item_.Instruction);
  fail(util::Error(util::Format("不支持的Instruction: %v", item_.Instruction)));
}

void syncItemJobImpl::doNew() {
  // An entry inside a directory created in this same pass can arrive without a parent id. With
  // ParentFileID 0 and a parent job whose FileID is 42, the item takes 42 and keeps it for the
  // steps that follow.
  if (item_.ParentFileID <= 0) {
    int64_t id = parentId();
    if (id <= 0) {
      log_.Errorf("ParentPathID 未空: %v", item_.FilePath);
      return fail(util::Error(util::Format("ParentPathID 未空: %v", item_.FilePath)));
    }
    item_.ParentFileID = id;
  }
  bool up = item_.Direction == model::Direction::Up;
  bool down = item_.Direction == model::Direction::Down;
  // Past this check `!up` can only mean down, which is what lets the dispatch below choose with a
  // single test. The other handlers rely on the same check.
  if (!up && !down) {
    return fail(
        util::Error(util::Format(i18n::Tr("新增上传文件,未支持的操作方向: %v"), item_.Direction)));
  }
  if (item_.IsFile()) return up ? upload() : download();
  if (item_.IsDir()) return up ? createRemoteDirectory() : createLocalDirectory();
  fail(util::Error(
      util::Format(i18n::Tr("新增上传文件,未支持的文件类型: %v"), int(item_.FileType))));
}

void syncItemJobImpl::doUpdate() {
  bool up = item_.Direction == model::Direction::Up;
  bool down = item_.Direction == model::Direction::Down;
  if (!up && !down) {
    return fail(util::Error(util::Format(i18n::Tr("更新文件,未支持的操作: %v"), item_.Direction)));
  }
  if (item_.IsFile()) return up ? upload() : download();
  // A directory coming down has no content to transfer, so it succeeds at once and leaves the rest
  // to the bookkeeping in Run.
  if (item_.IsDir()) return up ? queryInfo() : succeed();
  fail(util::Error(util::Format(i18n::Tr("更新文件,未支持的文件类型: %v"), int(item_.FileType))));
}

// IsFile and IsDir speak of the type the entry is to become: a local directory that turned into a
// file goes up through upload. Unlike doNew, no parent id is filled in from the parent job here.
void syncItemJobImpl::doChangeType() {
  bool up = item_.Direction == model::Direction::Up;
  bool down = item_.Direction == model::Direction::Down;
  if (!up && !down) {
    return fail(
        util::Error(util::Format(i18n::Tr("改变文件类型,未支持的操作方向: %v"), item_.Direction)));
  }
  if (up && item_.IsFile()) return upload();
  if (up && item_.IsDir()) return createRemoteDirectory();
  if (down && item_.IsFile()) return download();
  if (down && item_.IsDir()) return createLocalDirectory();
  fail(util::Error(util::Format(i18n::Tr(up ? "改变云端文件类型,未支持的文件类型: %v"
                                            : "改变本地文件类型,未支持的文件类型: %v"),
                                int(item_.FileType))));
}

void syncItemJobImpl::doDelete() {
  bool up = item_.Direction == model::Direction::Up;
  bool down = item_.Direction == model::Direction::Down;
  if (!up && !down) {
    return fail(
        util::Error(util::Format(i18n::Tr("删除文件,未支持的操作方向: %v"), item_.Direction)));
  }
  // Both types share one removal call per side, so an unknown type has to be turned away here or
  // it would reach the removal.
  if (!item_.IsFile() && !item_.IsDir()) {
    return fail(util::Error(util::Format(
        i18n::Tr(up ? "删除云端文件,未支持的文件类型: %v" : "删除本地文件,未支持的文件类型: %v"),
        int(item_.FileType))));
  }
  up ? removeRemote() : removeLocal();
}

void syncItemJobImpl::doRename() {
  bool up = item_.Direction == model::Direction::Up;
  bool down = item_.Direction == model::Direction::Down;
  if (!up && !down) {
    return fail(util::Error(
        util::Format(i18n::Tr("本地重命名文件,未支持的操作方向: %v"), item_.Direction)));
  }
  if (!item_.IsFile() && !item_.IsDir()) {
    return fail(util::Error(util::Format(i18n::Tr(up ? "云端重命名文件,未支持的文件类型: %v"
                                                     : "本地重命名文件,未支持的文件类型: %v"),
                                         int(item_.FileType))));
  }
  if (up) return remoteMove();
  // Both names are registered before the move starts, so a change noticed at either one while it
  // is still running already counts as the engine's own. A remote move touches no local name and
  // registers none here.
  deps_->engine->AddSelfTouchedFile(item_.FilePath);
  deps_->engine->AddSelfTouchedFile(item_.RenameTarget);
  localMove();
}

// Looks only at direct sub-jobs and trusts their stored result, so it must be called from the
// leaves upwards. If a grandchild failed and the child between was not updated first, this job
// would read a stale value.
void syncItemJobImpl::UpdateJobStatus() {
  bool all = item_.Success;
  for (const auto& sub : subJobs_) all = all && sub->RecursiveSuccess();
  allSuccess_ = all;
}

// The own mutex is let go before asking the parent, so the climb to the root holds one lock at a
// time.
bool syncItemJobImpl::IsParentsLock() const {
  {
    std::lock_guard<std::mutex> l(dirLockLock_);
    if (dirLock_) return true;
  }
  return parent_ != nullptr && parent_->IsParentsLock();
}

// One lock covers a whole tree, so nothing is created when an ancestor already holds one. Failing
// to get a lock is only logged: the job goes on without it.
void syncItemJobImpl::lockDir(const model::Path& absDir) {
  if (!deps_->settings.dirLocks) return;
  if (parent_ != nullptr && parent_->IsParentsLock()) return;
  auto info = deps_->localFs->GetFileInfo(absDir);
  if (!info.ok() || !info->IsDir()) {
    log_.Warningf("目标不是目录: %v", absDir);
    return;
  }
  // Recorded before it takes its name, so that one a crash leaves behind is known as ours.
  const std::string markPath =
      (std::filesystem::path(absDir.String()) / platform::kDirLockFileName).string();
  // Remembers whether the mark row reached the journal, so a lock that fails afterwards takes back
  // just the row it wrote.
  bool announced = false;
  auto lock = platform::NewDirLock(absDir.String(), [&](uint64_t inode) {
    util::Error err = deps_->db->SetOwnMark({markPath, inode});
    announced = err.ok();
    return err;
  });
  if (!lock.ok()) {
    log_.Warningf("创建本地目录锁 '%v' 失败: %v", absDir, lock.error());
    if (announced) (void)deps_->db->DelOwnMark(markPath);
    return;
  }
  std::lock_guard<std::mutex> l(dirLockLock_);
  dirLock_ = std::move(*lock);
}

// The lock is moved out under the mutex and removed from disk outside it, so other threads asking
// IsParentsLock do not wait for disk or journal. If the removal fails the mark row stays, and the
// file left behind is still known as ours. A second call finds no lock and returns.
void syncItemJobImpl::releaseDirLock() {
  std::unique_ptr<platform::DirLock> lock;
  {
    std::lock_guard<std::mutex> l(dirLockLock_);
    lock = std::move(dirLock_);
  }
  if (!lock) return;
  if (util::Error err = lock->Unlock(); !err.ok()) {
    log_.Warningf("删除目录锁 '%v' 失败: %v", lock->Path(), err);
    return;
  }
  (void)deps_->db->DelOwnMark(lock->Path());
}

// The flag makes repeated calls harmless, since both Run and the job's owner may get here. A job
// that never ran writes no row and sends no notice.
void syncItemJobImpl::Finalize() {
  if (finalizeCalled_) return;
  finalizeCalled_ = true;
  if (status_ == JobStatus::kFinished && !logAlreadyStored_ &&
      item_.Instruction != model::Instruction::None) {
    storeSyncLog();
  }
  releaseDirLock();
  if (status_ == JobStatus::kFinished && !item_.GetFinalName().IsEmpty()) {
    deps_->helper->NoticeFileFinished(item_.GetFinalName());
  }
  // The mark goes only when the whole subtree succeeded: if one of three files in a directory
  // failed, the directory stays dirty and the next pass looks at it again.
  if (allSuccess_ && deleteDirty_ && !item_.FilePath.IsEmpty()) {
    delDirtyRecord(item_.FilePath);
  }
}

}  // namespace syncagent::sync
