/*
 * Keeps a copy session's work as database rows and books what became of each piece. Discovery
 * enters through StoreTask; the worker threads of RunCopyPropagation pull rows through GetOneTask,
 * which has itemOf rebuild the item, and run them with the pool as callback. Success and Fail then
 * write the result to the journal, the row and the sync log. The counts of running and ended items
 * and the list of held-back ids share the wait's lock, and an item handed out has to come back
 * through one Success or Fail call. Settle belongs after the workers have joined.
 */
#include "copy/task_pool.h"

#include <chrono>
#include <thread>

#include "copy/copy_session.h"
#include "core/sync_errors.h"
#include "fs/remote_fs.h"
#include "sdk/errors.h"
#include "store/common_db.h"
#include "store/db.h"
#include "util/clock.h"
#include "util/format.h"

namespace syncagent::copy {

namespace {

// A relative path of safe names, as discovery stores them.
bool isStoredPath(const std::string& text) {
  // The path object has to print back exactly the text it was built from, so a spelling it would
  // normalise is refused. The empty path of the root row does not pass either.
  if (text.empty() || text[0] == '/' || model::NewPath(text).String() != text) return false;
  for (const auto& part : model::NewPath(text).Components()) {
    if (!model::IsSafeName(part)) return false;
  }
  return true;
}

model::DbFileInfo recordOf(const store::TaskItem& item, const model::Path& path) {
  model::DbFileInfo r;
  r.FileType = item.FileType;
  r.Path = path;
  r.Filename = path.GetFileName().String();
  // A directory is recorded with size 0 whatever size its item carries.
  r.Size = item.IsDir() ? 0 : item.Size;
  r.Hash = item.Hash.empty() ? model::Hash() : model::ParseHash(item.Hash);
  r.Inode = item.Inode;
  model::SetLocalTimes(r, store::TimesOf(item));
  r.FileID = item.FileID;
  r.VersionID = item.VersionID;
  r.RemoteModTime = item.RemoteModTime;
  r.ParentFileID = item.ParentFileID;
  return r;
}

// Refusals of the service that concern the item alone: no room for it, or no right to write
// where it goes. They stop neither the folder nor the other items.
bool refusedForItself(const util::Error& err) {
  if (fs::IsNoPermissionError(err)) return true;
  const sdk::SdkError* sdkErr = sdk::AsSdkError(err);
  return sdkErr != nullptr && sdkErr->IsStorageInsufficientError();
}

}  // namespace

// The pool keeps a reference to the session and waits on its context, so the session has to
// outlive the pool.
TaskPool::TaskPool(CopySession& session) : session_(session), wait_(session.Ctx()) {}

TaskPool::~TaskPool() = default;

util::Error TaskPool::prepareRootTask() {
  // Held across the lookup and the insert, so walkers storing their first items together produce
  // one root row. A failure leaves rootPrepared_ false, and the next StoreTask tries again.
  std::lock_guard<std::mutex> lock(rootMu_);
  if (rootPrepared_) return {};
  auto repo = session_.GetTaskRepo();
  // A resumed session keeps its root row.
  auto existing = repo->GetTask("");
  if (existing.ok() && existing->IsValid() && existing->SessionId == session_.SessionId()) {
    rootPrepared_ = true;
    return {};
  }
  store::Task root;
  root.SessionId = session_.SessionId();
  root.FileType = model::FileTypeDirectory;
  // Success from the start: a row is released by its parent's success, and no task runs for the
  // root to bring that about.
  root.Status = store::TaskStatusSuccess;
  root.FileID = session_.RemoteRootId();
  root.Instruction = model::Instruction::None;
  root.Direction = session_.Direction();
  auto made = repo->CreateTask(root);
  if (!made.ok()) {
    session_.Log().Errorf("failed to create root task");
    session_.Log().Errorf("failed to prepare root task: %v", made.error());
    return util::Error::WithCause(util::Format("failed to prepare root task: %v", made.error()),
                                  made.error());
  }
  rootPrepared_ = true;
  return {};
}

util::Error TaskPool::StoreTask(const store::TaskItem& item) {
  if (util::Error err = prepareRootTask(); !err.ok()) return err;
  if (item.Instruction == model::Instruction::None) return {};
  if (!item.IsDir()) session_.AddTransferSize(item.Size);
  auto repo = session_.GetTaskRepo();
  // This may be a more distant ancestor than the direct parent, when the directories between had
  // nothing to do and stored no row.
  auto parent = repo->GetNearestParent(item.Path.String());
  if (!parent.ok()) {
    session_.Log().Errorf("failed to query parent task: %v", parent.error());
    return parent.error();
  }
  if (!parent->IsValid()) {
    std::string text = util::Format("invalid state: no parent for '%v'", item.Path);
    session_.Log().Errorf("%v", text);
    return util::Error(text);
  }
  store::Task row;
  row.ParentId = parent->Id;
  row.SessionId = session_.SessionId();
  row.Path = item.Path.String();
  row.Name = item.Name;
  row.Size = item.Size;
  row.FileType = item.FileType;
  row.Hash = item.Hash;
  row.Inode = item.Inode;
  row.LocalModTime = item.LocalModTime;
  row.LocalModTimeNs = item.LocalModTimeNs;
  row.LocalChangeTimeNs = item.LocalChangeTimeNs;
  row.FileID = item.FileID;
  row.VersionID = item.VersionID;
  row.RemoteModTime = item.RemoteModTime;
  row.Encrypt = item.Encrypt;
  row.KeyId = item.EncryptKeyPair.KeyId;
  row.EncryptionKey = item.EncryptKeyPair.CipherText;
  row.Instruction = item.Instruction;
  row.Direction = item.Direction;
  row.Status = store::TaskStatusWait;
  if (auto made = repo->CreateTask(row); !made.ok()) {
    session_.Log().Errorf("failed to store task: %v", made.error());
    return made.error();
  }
  session_.Progress()->NoticeNewTask(item);
  return {};
}

util::Result<store::TaskItem> TaskPool::itemOf(const store::Task& row) {
  store::TaskItem item = store::NewTaskItem(row);
  if (!isStoredPath(row.Path)) {
    return transfer::NewPermanentError(
        util::Error(util::Format("任务记录的路径无效: %q", row.Path)));
  }
  // A row of the other direction would write to the folder's source side.
  if (row.Direction != session_.Direction()) {
    return transfer::NewPermanentError(
        util::Error(util::Format("任务记录的方向无效: %q", row.Direction)));
  }
  model::Path parentPath = item.Path.Parent();
  auto repo = session_.GetTaskRepo();
  auto parentRow = repo->GetTaskById(row.ParentId);
  if (!parentRow.ok()) return parentRow.error();
  // ParentId may name a distant ancestor, so its remote id counts only when the paths match. If
  // "a/b/c.txt" hangs under "a" because "a/b" has no row, "a" differs from "a/b" and the journal
  // is asked for "a/b" instead.
  if (parentRow->IsValid() && parentRow->Path == parentPath.String()) {
    // The parent directory's own row: its id is the one its task created or found.
    item.ParentFileID = parentPath.IsEmpty() ? session_.RemoteRootId() : parentRow->FileID;
    return item;
  }
  if (parentPath.IsEmpty()) {
    item.ParentFileID = session_.RemoteRootId();
    return item;
  }
  auto record = session_.GetJournalRepo()->GetRecordByPath(parentPath);
  if (!record.ok()) {
    session_.Log().Errorf("failed to get record '%v': %v", parentPath, record.error());
    return record.error();
  }
  // The journal is the last source of the parent id; without a record there is no known remote
  // folder to work in.
  if (!record->IsValid()) {
    session_.Log().Errorf("parent record '%v' does not exist", parentPath);
    return transfer::NewPermanentError(
        util::Error(util::Format("parent record '%v' does not exist", parentPath)));
  }
  item.ParentFileID = record->FileID;
  return item;
}

util::Result<store::TaskItem> TaskPool::GetOneTask() {
  auto repo = session_.GetTaskRepo();
  while (true) {
    if (util::Error err = session_.Ctx().Err(); !err.ok()) return err;
    uint64_t endedBefore;
    int64_t runningBefore;
    {
      auto lock = wait_.Lock();
      // Taken before the query so that a task ending during it is not missed. If endedBefore is 4
      // and a task ends meanwhile, ended_ is 5 and the wait below returns at once.
      endedBefore = ended_;
      runningBefore = running_;
    }
    store::Task row = repo->GetOneTask();
    if (!row.IsValid()) {
      // Read before taking the wait's lock, which is never held while another lock is taken.
      bool discovered = session_.DiscoveryFinished();
      auto lock = wait_.Lock();
      if (runningBefore == 0 && running_ == 0 && discovered) {
        return core::ErrNoMoreTask;
      }
      // Rows become runnable when a running directory task ends; those discovery stores meanwhile
      // are looked for again after the idle wait.
      auto until = std::chrono::steady_clock::now() + session_.Deps().settings.idleWait;
      // Ends on another finished task, on the idle time running out, or on the end of the context,
      // which the check at the top of the loop turns into its error.
      wait_.Wait(
          lock, [&] { return ended_ != endedBefore; }, until);
      continue;
    }
    {
      auto lock = wait_.Lock();
      ++running_;
    }
    auto item = itemOf(row);
    if (!item.ok()) {
      store::TaskItem bad = store::NewTaskItem(row);
      // The row already counts as running, so one that cannot become an item is booked through
      // Fail like a task that ran; otherwise running_ would stay too high.
      Fail(bad, item.error());
      continue;
    }
    return *item;
  }
}

void TaskPool::taskEnded() {
  {
    auto lock = wait_.Lock();
    --running_;
    ++ended_;
  }
  // Wakes all waiters, since the end of one directory can release many rows. The lock is already
  // released, so a woken worker can take it.
  wait_.NotifyAll();
}

// Once the session's context is done, whatever error a task brings counts as a cancellation, so
// work cut short by a stop is held back instead of marked failed.
bool TaskPool::isCancellation(const util::Error& err) const {
  return core::IsCancellation(err) || session_.Ctx().Done();
}

util::Error TaskPool::Success(const store::TaskItem& done) {
  taskEnded();
  // An item without a row id only gives back its running count; there is nothing to book.
  if (done.TaskId <= 0) return {};
  store::TaskItem item = done;
  // A download reports the absolute path it wrote.
  const model::Path root = session_.LocalRoot();
  // With the root /home/u/docs, /home/u/docs/a/b.txt becomes a/b.txt, the relative form the
  // journal is keyed by.
  if (root.IsParentOf(item.Path)) item.Path = item.Path.StripParentDir(root);
  auto journal = session_.GetJournalRepo();
  bool changedType = item.Instruction == model::Instruction::ChangeType;
  // The journal is written before the row turns to success. An interruption in between leaves a
  // journal record beside an unfinished row, not a succeeded row whose path the journal lacks.
  if (util::Error err = journal->DelRecord(item.Path, changedType); !err.ok()) {
    session_.Log().Errorf("failed to delete old journal of '%v': %v", item.Path, err);
    return err;
  }
  if (util::Error err = journal->SetRecord(recordOf(item, item.Path)); !err.ok()) {
    session_.Log().Errorf("failed to store journal: %v", err);
    return err;
  }
  if (util::Error err = session_.GetTaskRepo()->TaskSuccess(item.TaskId, {item.FileID});
      !err.ok()) {
    session_.Log().Errorf("failed to mark task success: %v", err);
    return err;
  }
  storeJobHistory(item, {});
  session_.NoticeTaskFinish(item.Summary(), true);
  return {};
}

// The first matching case wins: a cancellation or network error holds the row back, a missing
// remote parent drops the parent's entries, and other errors go to failRow. A refusal that
// concerns the item alone skips ReportError but still passes through the later checks.
util::Error TaskPool::Fail(const store::TaskItem& item, const util::Error& err) {
  taskEnded();
  if (isCancellation(err) || fs::IsNetworkError(err)) {
    if (isCancellation(err)) {
      session_.Log().Infof("task canceled: %v", item.Path);
    } else {
      session_.Log().Warningf("task held back by a network error: %v: %v", item.Path, err);
      session_.ReportError(err);
    }
    auto lock = wait_.Lock();
    heldBack_.push_back(item.TaskId);
    return {};
  }
  if (refusedForItself(err)) {
    // The service refuses this one item (no room left for it, a folder it may not write to):
    // the item fails with its sync-log row saying why, and the rest of the run goes on.
    session_.Log().Warningf("task refused by the service: %v: %v", item.Path, err);
  } else {
    session_.ReportError(err);
  }
  auto repo = session_.GetTaskRepo();
  auto journal = session_.GetJournalRepo();
  // The remote parent is gone, so its journal record and task row are out of date and are dropped.
  // This branch bypasses failRow: the item gets a progress notice, but no fail mark, dirty mark or
  // sync-log row.
  if (fs::IsParentNotExist(err)) {
    model::Path parent = item.Path.Parent();
    if (util::Error e = journal->DelRecord(parent, true); !e.ok()) {
      session_.Log().Errorf("failed to delete journal record: %v", e);
    }
    if (util::Error e = repo->DeleteTask(parent.String(), true); !e.ok()) {
      session_.Log().Errorf("failed to delete task record: %v", e);
    }
    session_.NoticeTaskFinish(item.Summary(), false);
    return {};
  }
  failRow(item, err);
  return {};
}

// Each step runs even when the one before it failed; database errors are logged and the rest of
// the booking goes on.
void TaskPool::failRow(const store::TaskItem& item, const util::Error& err) {
  if (util::Error e = session_.GetTaskRepo()->TaskFail(item.TaskId, err); !e.ok()) {
    session_.Log().Errorf("failed to mark task failed: %v", e);
  }
  // Rows that itemOf refused for their path also arrive here, and such a path must not reach the
  // journal.
  if (isStoredPath(item.Path.String())) {
    if (util::Error e = session_.GetJournalRepo()->SetDirtyRecord(item.Path); !e.ok()) {
      session_.Log().Errorf("failed to mark '%v' dirty: %v", item.Path, e);
    }
  }
  storeJobHistory(item, err);
  session_.NoticeTaskFinish(item.Summary(), false);
}

// An ok error stands for success. The same row goes to the common database and to the event sink,
// and the absence or failure of the database does not stop the event.
void TaskPool::storeJobHistory(const store::TaskItem& item, const util::Error& err) {
  model::AutoBackupLog row;
  row.EventState = err.ok();
  row.CreatedAt = util::Clock::Default()->NowUnix();
  row.Path = item.Path.String();
  row.Msg = err.ok() ? "" : err.String();
  row.FileType = item.FileType;
  row.SyncMode = model::Int(session_.Mode());
  row.LocalRootPath = session_.LocalRoot().String();
  bool up = session_.Mode() == model::SyncModeUp || session_.Mode() == model::SyncModeDailyUp;
  // Tested before the directory case, so a metadata change on a directory is logged as an update
  // and not as a creation.
  if (item.Instruction == model::Instruction::UpdateMetadata) {
    row.EventType = model::EventTypeUpdate;
  } else if (item.IsDir()) {
    row.EventType = model::EventTypeCreateDir;
  } else {
    row.EventType = up ? model::EventTypeUpload : model::EventTypeDownload;
  }
  if (auto common = session_.Deps().helper->GetCommonDb()) {
    if (util::Error e = common->SetSyncLog(row); !e.ok()) {
      session_.Log().Errorf("保存同步日志失败: path: %v, error: %v", row.Path, e);
    }
  }
  if (session_.Deps().events) session_.Deps().events->Send(core::NewSyncLogEvent(row));
}

bool TaskPool::Settle() {
  std::vector<int64_t> rows;
  {
    auto lock = wait_.Lock();
    // The swap empties the list under the lock and leaves the database calls outside it. The
    // result tells whether rows were held back, not whether putting them back worked.
    rows.swap(heldBack_);
  }
  auto repo = session_.GetTaskRepo();
  for (int64_t id : rows) {
    if (util::Error err = repo->ClearRunningStatusOfTaskById(id); !err.ok()) {
      session_.Log().Errorf("failed to put task %v back: %v", id, err);
    }
  }
  return rows.empty();
}

void RunCopyPropagation(CopySession& session, TaskPool& pool) {
  auto worker = [&session, &pool] {
    const CopyDeps& deps = session.Deps();
    while (!session.Ctx().Done()) {
      auto item = pool.GetOneTask();
      if (!item.ok()) {
        if (item.error().Is(core::ErrNoMoreTask) || session.Ctx().Done()) return;
        session.Log().Errorf("failed to get task: %v", item.error());
        // Keeps a failing database from being queried in a tight loop.
        session.Ctx().WaitFor(std::chrono::seconds(1));
        continue;
      }
      auto task = transfer::CreateTask(session.Ctx(), session.shared_from_this(), *item,
                                       deps.localFs, deps.remoteFs, &pool);
      if (!task.ok()) {
        // No task exists to call back, so the worker returns the item itself.
        pool.Fail(*item, task.error());
        continue;
      }
      (*task)->Run();
    }
  };
  std::vector<std::thread> workers;
  // A setting of 0 still starts one worker.
  for (unsigned i = 0; i < std::max(1u, session.Deps().settings.workers); ++i) {
    workers.emplace_back(worker);
  }
  // The threads use session and pool by reference, so they have to end before this function
  // returns.
  for (auto& t : workers) t.join();
  session.Log().Infof("all task is finish");
}

}  // namespace syncagent::copy
