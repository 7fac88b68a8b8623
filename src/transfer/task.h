// Transfer tasks: each carries out one work item (store::TaskItem) — upload a file, download a
// file, make a directory on the service or on the local disk, refresh a journal record, or
// nothing — once, on a worker of its source (the transfer controller or a copy folder's engine),
// and hands the item back through the source's callback, as a success (with the remote ids and
// local facts the work produced) or as a failure. Retrying, row bookkeeping, sync-log rows and the
// journal are the source's business.
//
// Content rules the tasks keep: a download never replaces an existing local entry (one in the way
// is moved aside under a conflict name, or the download takes a free name when the item asks for
// it, and a local file that already holds the remote content is kept as it is) — except that an
// "update" or "change-type" item replaces the file whose inode and modification time it carries
// (the file the agent wrote, untouched since, as a copy folder's journal recorded it); a download
// is written to a temporary name and moved into place only when complete; an upload reads a regular
// file only, never through a symbolic link and never blocking on a pipe; the encrypted copy of an
// upload is a private, uniquely named file removed whatever the outcome; names that are not one
// safe path component never become part of a local path.
//
// Failures: every failure reaches the callback's `Fail` with the error; `IsPermanentError` tells
// the failures that cannot go away by running the task again (a changed or unsuitable source, an
// unsafe name, a damaged row). A task cancelled by `Cancel` reports `core::ErrTaskCanceled`.
// Thread-safety: a task runs on one thread; `Cancel` may be called from any other. Tasks of one
// source share its session, repository and file systems, all of which are safe for that.
#pragma once

#include <memory>
#include <string>

#include "core/progress.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "fs/trash.h"
#include "model/path.h"
#include "store/task_item.h"
#include "store/task_repo.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::store {
class Db;
}

namespace syncagent::transfer {

// Where a task's result goes. The results of these calls are not examined by the tasks.
class TaskCallback {
 public:
  virtual ~TaskCallback() = default;
  virtual util::Error Success(const store::TaskItem& item) = 0;
  virtual util::Error Fail(const store::TaskItem& item, const util::Error& err) = 0;
};

// What a task source offers its tasks.
class Session {
 public:
  virtual ~Session() = default;

  // The folder journal (copy folders only).
  virtual std::shared_ptr<store::Db> GetJournalRepo() = 0;
  // The absolute local path of an item path.
  virtual model::Path GetLocalAbsPath(const model::Path& p) = 0;
  // The absolute remote path of an item path, ids kept.
  virtual model::RemotePath GetRemoteAbsPath(const model::RemotePath& p) = 0;
  // Where resume records live.
  virtual std::shared_ptr<store::TaskRepo> GetTaskRepo() = 0;
  virtual void NoticeTaskFinish(const store::TaskSummaryInfo& summary, bool success) = 0;
  virtual void PauseTask(const store::TaskSummaryInfo& summary, const std::string& message) = 0;
  virtual std::shared_ptr<core::Progress> Progress() = 0;
  // A progress bar for one stage of one task; `callback` (may be empty) gets every report.
  virtual std::unique_ptr<core::Progressbar> newProgressbar(
      const store::TaskSummaryInfo& summary, const core::TaskStage& stage,
      core::Progressbar::Callback callback) = 0;
  // An owner-only directory for the encrypted copies of uploads.
  virtual std::string EncryptTempDir() = 0;
  // The logger of this session's tasks; a folder's session scopes it with the folder.
  virtual util::Logger TaskLog() const { return util::Logger("Task"); }
  // Where a download puts the local file it replaces, and the folder root of the fallback trash;
  // none: the file is replaced.
  virtual std::shared_ptr<fs::Trash> LocalTrash() { return nullptr; }
  virtual std::string TrashRoot() { return ""; }
};

class TaskInf {
 public:
  virtual ~TaskInf() = default;
  // Marks the task so that a failure caused by the source cancelling its context is reported as
  // core::ErrTaskCanceled. Does not stop the work by itself.
  virtual void Cancel() = 0;
  // Does the work and calls exactly one of the callback's Success and Fail.
  virtual void Run() = 0;
};

// Builds the task of `item`: the kind follows its instruction, file type and direction. An item
// that selects no kind (a damaged row) gives an error and no task.
util::Result<std::unique_ptr<TaskInf>> CreateTask(util::Context ctx,
                                                  std::shared_ptr<Session> session,
                                                  store::TaskItem item,
                                                  std::shared_ptr<fs::LocalFs> localFs,
                                                  std::shared_ptr<fs::RemoteFs> remoteFs,
                                                  TaskCallback* callback);

// `err` marked as one that running the task again cannot mend; its text is unchanged.
util::Error NewPermanentError(util::Error err);
bool IsPermanentError(const util::Error& err);

// "<stem>(conflict_YYYY-MM-DD HH_MM_SS)<extension>" in local time: the suffix goes before the last
// "." when that dot is not the first byte, else at the end.
std::string createConflictName(std::string_view name);

}  // namespace syncagent::transfer
