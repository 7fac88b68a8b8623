// Rows of the transfer task repository: the task tree (`Task` with its `TaskStatus`), the copy
// sessions (`SessionRecord`), the resume records keyed by task id (`UploadTask`, `DownloadTask`)
// and what a finished task produced (`TaskExtraInfo`).
// Plain values. Thread-safe as values are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/file_info.h"
#include "model/resume_records.h"
#include "model/sync_item.h"

namespace syncagent::store {

// The resume records are plain model values; the store reads and writes them.
using model::Download;
using model::S3etag;
using model::Upload;

// The life of a task row: "wait" → "running" (GetOneTask) → "success" or "fail".
using TaskStatus = std::string;
inline const TaskStatus TaskStatusWait = "wait";        // queued; taken once its parent succeeded
inline const TaskStatus TaskStatusRunning = "running";  // taken by a worker
inline const TaskStatus TaskStatusSuccess = "success";  // done; a directory releases its children
inline const TaskStatus TaskStatusFail = "fail";        // failed for good; Msg holds the error

// One file or directory to transfer, linked to its parent row.
struct Task {
  int64_t Id = 0;         // assigned on insert
  int64_t ParentId = 0;   // 0 for a root task
  int64_t SessionId = 0;  // copy session; 0 for manual transfers
  std::string Path;       // local source/target, or relative to the folder root; root: empty
  std::string Name;
  int64_t Size = 0;
  model::FileType FileType = model::FileTypeFile;
  std::string Hash;  // digest text as known when the task was made
  uint64_t Inode = 0;
  int64_t LocalModTime = 0;
  int64_t LocalModTimeNs = 0;     // nanoseconds, 0 when not known (see model::LocalTimes)
  int64_t LocalChangeTimeNs = 0;  // likewise
  int64_t FileID = 0;
  int64_t VersionID = 0;
  int64_t RemoteModTime = 0;
  bool Encrypt = false;
  std::string KeyId;
  std::string EncryptionKey;  // the content key as the service stores it (cipher text)
  model::Instruction Instruction = model::Instruction::None;
  model::Direction Direction = model::Direction::None;
  bool AutoRename = false;
  TaskStatus Status;
  std::string Msg;  // error text of a failed task

  bool IsValid() const { return Id > 0 || !Name.empty(); }
  bool IsDir() const { return FileType == model::FileTypeDirectory; }
  friend bool operator==(const Task&, const Task&) = default;
};

// A page of task rows and the number of rows the listing has in all.
struct TaskPage {
  int64_t Total = 0;
  std::vector<Task> Rows;
};

// One copy session of a folder.
struct SessionRecord {
  int64_t Id = 0;
  int64_t FolderId = 0;
  std::string LocalRootPath;
  std::string RemoteRootPath;
  int64_t RemoteRootFileId = 0;
  bool DiscoveryFinish = false;  // all tasks of the session have been stored
  bool PropagateFinish = false;  // all tasks have been run
  int64_t CreateTime = 0;

  bool IsValid() const { return Id > 0; }
  bool IsFinished() const { return DiscoveryFinish && PropagateFinish; }
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// The resume record of one task's multipart upload.
struct UploadTask {
  int64_t TaskId = 0;
  model::Upload Upload;
};

// The progress record of one task's download.
struct DownloadTask {
  int64_t TaskId = 0;
  model::Download Download;
};

// What a finished task produced or used.
struct TaskExtraInfo {
  int64_t DestFileId = 0;  // written to the task's file_id on success
};

}  // namespace syncagent::store
