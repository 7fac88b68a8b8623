// The in-memory work item `TaskItem` that a task source builds from a task row and hands to a
// transfer task, and its summary `TaskSummaryInfo` for progress reporting.
// Plain values. Thread-safe as values are.
#pragma once

#include <cstdint>
#include <string>

#include "model/file_info.h"
#include "model/hash.h"
#include "model/path.h"
#include "model/sync_item.h"
#include "store/task_records.h"

namespace syncagent::store {

struct TaskSummaryInfo {
  int64_t TaskId = 0;
  std::string Path;
  std::string Name;
  model::FileType FileType = model::FileTypeFile;
  int64_t Size = 0;
  int64_t FileId = 0;
  int TransferProgress = 0;
  model::Instruction Instruction = model::Instruction::None;
  model::Direction Direction = model::Direction::None;

  friend bool operator==(const TaskSummaryInfo&, const TaskSummaryInfo&) = default;
};

struct TaskItem {
  int64_t SessionId = 0;
  int64_t TaskId = 0;
  model::Path Path;
  std::string Name;
  int64_t Size = 0;  // replaced by the task with the transferred size
  model::FileType FileType = model::FileTypeFile;
  std::string Hash;  // filled by an upload when empty
  bool Encrypt = false;
  model::EncryptKeyPair EncryptKeyPair;  // PlainText empty until a task obtains the key
  bool AutoRename = false;
  uint64_t Inode = 0;
  int64_t LocalModTime = 0;
  int64_t LocalModTimeNs = 0;     // nanoseconds, 0 when not known (see model::LocalTimes)
  int64_t LocalChangeTimeNs = 0;  // likewise
  int64_t FileID = 0;
  int64_t VersionID = 0;
  int64_t RemoteModTime = 0;
  int64_t ParentFileID = 0;  // supplied by the task source
  int Progress = 0;          // last percentage reported, 0..100
  model::Instruction Instruction = model::Instruction::None;
  model::Direction Direction = model::Direction::None;

  bool IsValid() const { return TaskId > 0; }
  bool IsDir() const { return FileType == model::FileTypeDirectory; }
  // "TaskItem|Path:%v|Direction:%v|Instruction:%v|".
  std::string String() const;
  TaskSummaryInfo Summary() const;
};

// The item of a task row: every column copied, the key pair from key_id and encryption_key.
TaskItem NewTaskItem(const Task& task);

// The item's local times, and setting them from an entry read now.
inline model::LocalTimes TimesOf(const TaskItem& v) {
  return {v.LocalModTime, v.LocalModTimeNs, v.LocalChangeTimeNs};
}
inline void SetLocalTimes(TaskItem& v, const model::LocalTimes& t) {
  v.LocalModTime = t.ModTime;
  v.LocalModTimeNs = t.ModTimeNs;
  v.LocalChangeTimeNs = t.ChangeTimeNs;
}

}  // namespace syncagent::store
