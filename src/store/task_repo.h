// The transfer task repository: the persistent queue of the transfer engine.
//
// One SQLite file holds a task tree (one "task" row per file or directory, linked to its parent
// row), the copy sessions of a folder ("sync_session"), the resume records of unfinished uploads
// and downloads ("upload_task", "download_task") and the accepted parts of multipart uploads
// ("s3etag"). A row is taken by `GetOneTask` only once its parent row is "success", so a tree runs
// top-down from its root (written directly as "success").
//
// Lookups that find nothing return an empty record and no error (callers test IsValid()).
// Failures come back as errors, never as exceptions.
// Thread-safe: many workers may call at once; the statements of the one connection take turns,
// and `GetOneTask`, `TryDeleteTask`, `DeleteTaskById` and `DeleteTask` each run as one
// transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/connection_settings.h"
#include "store/task_records.h"
#include "util/error.h"

namespace syncagent::store {

class TaskRepo {
 public:
  virtual ~TaskRepo() = default;

  // Inserts the row, or replaces the row with the same id when Id is set; the row with its id.
  virtual util::Result<Task> CreateTask(const Task& task) = 0;
  virtual util::Result<Task> GetTaskById(int64_t id) = 0;
  // The row with the lowest id whose path equals `path`.
  virtual util::Result<Task> GetTask(const std::string& path) = 0;
  // The row of the nearest ancestor of `path`, ending with the root row (empty path).
  virtual util::Result<Task> GetNearestParent(const std::string& path) = 0;
  virtual util::Result<std::vector<Task>> GetChildrenTasks(int64_t id) = 0;
  // Takes one "wait" row whose parent row is a "success" directory (roots are written as
  // directories; only directories have children) and marks it "running". Nothing to take, or a
  // failure, gives an empty Task: the caller retries later.
  virtual Task GetOneTask() = 0;
  // "success", file_id = extra.DestFileId, msg emptied.
  virtual util::Error TaskSuccess(int64_t id, const TaskExtraInfo& extra) = 0;
  // "fail" with the error's text.
  virtual util::Error TaskFail(int64_t id, const util::Error& err) = 0;
  // Every "running" row back to "wait".
  virtual util::Error ClearRunningStatusOfAllTask() = 0;
  // The row back to "wait", whatever its status.
  virtual util::Error ClearRunningStatusOfTaskById(int64_t id) = 0;
  // Deletes every "success" row with nothing "wait" or "running" below it; the count. After the
  // first call on an open repository only the rows above those changed since the previous call
  // are examined, so the cost does not grow with the number of queued rows.
  virtual util::Result<int64_t> TryDeleteTask() = 0;
  virtual util::Error DeleteTaskById(int64_t id) = 0;
  // Deletes the rows of `path` and, when recursive, of every path below it. Paths below are
  // matched by their exact, case-sensitive prefix `path` + "/".
  virtual util::Error DeleteTask(const std::string& path, bool recursive) = 0;
  // Deletes every row and every resume record.
  virtual util::Error DeleteAllTask() = 0;
  // Rows still to run ("wait" or "running") that can never run: their parent row is gone (or
  // they have none and are not a root). In id order.
  virtual util::Result<std::vector<Task>> GetOrphanTasks() = 0;
  // Rows with a download progress record: the downloads that may have left a partial file.
  virtual util::Result<std::vector<Task>> GetRecordedDownloads() = 0;
  // Number of task rows; a failure counts as 0.
  virtual int64_t GetTaskCount() = 0;
  // file_id of every finished file row.
  virtual util::Result<std::vector<int64_t>> GetTaskIds() = 0;
  // The rows of user-requested transfers still to finish (every status but "success"), running
  // ones first, then in id order; skipping `offset`, at most `limit`; with their number.
  virtual util::Result<TaskPage> ListPendingTasks(int64_t offset, int64_t limit) = 0;

  virtual util::Result<SessionRecord> NewSession(const SessionRecord& record) = 0;
  // The folder's session with the highest id, or an empty record.
  virtual util::Result<SessionRecord> RestoreLastSession(int64_t folderId) = 0;
  virtual util::Error FinishDiscovery(int64_t id) = 0;
  virtual util::Error FinishPropagator(int64_t id) = 0;
  virtual util::Error FinishSession(int64_t id) = 0;

  virtual util::Error SetUpload(const UploadTask& upload) = 0;
  virtual util::Result<Upload> GetUpload(int64_t taskId) = 0;
  virtual util::Error DelUpload(int64_t taskId) = 0;
  // Stores a new part row whose upload_id is the decimal text of `taskId`.
  virtual util::Error SetEtag(int64_t taskId, const S3etag& etag) = 0;
  virtual util::Result<std::vector<S3etag>> GetEtags(int64_t taskId) = 0;
  virtual util::Error DelEtags(int64_t taskId) = 0;
  virtual util::Error SetDownload(const DownloadTask& download) = 0;
  virtual util::Result<Download> GetDownload(int64_t taskId) = 0;
  virtual util::Error DelDownload(int64_t taskId) = 0;

  virtual const std::string& GetDbPath() const = 0;
  // Closes the file; a failure is only logged.
  virtual void CloseDb() = 0;
};

// Opens (creating when missing) the repository file at `dbPath`, checks it with SQLite's quick
// check and completes its tables. A file that is not a sound database gives an error whose cause
// is ErrDatabaseDamaged; the file is left as it is.
util::Result<std::unique_ptr<TaskRepo>> NewTaskRepo(const std::string& dbPath,
                                                    const ConnectionSettings& settings = {});

}  // namespace syncagent::store
