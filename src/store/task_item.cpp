/*
 * Copies a stored task row into the item a transfer task works on, and that item into a log line
 * or a progress summary; nothing here writes back to the row.
 */
#include "store/task_item.h"

#include "util/format.h"

namespace syncagent::store {

std::string TaskItem::String() const {
  return util::Format("TaskItem|Path:%v|Direction:%v|Instruction:%v|", Path, Direction,
                      Instruction);
}

TaskSummaryInfo TaskItem::Summary() const {
  TaskSummaryInfo s;
  s.TaskId = TaskId;
  s.Path = Path.String();
  s.Name = Name;
  s.FileType = FileType;
  s.Size = Size;
  s.FileId = FileID;
  s.TransferProgress = Progress;
  s.Instruction = Instruction;
  s.Direction = Direction;
  return s;
}

// ParentFileID, Progress and the key pair's PlainText have no source in the row and keep their
// defaults here. A field added to Task does not reach the transfer unless it is copied here too.
TaskItem NewTaskItem(const Task& t) {
  TaskItem item;
  item.SessionId = t.SessionId;
  item.TaskId = t.Id;
  item.Path = model::NewPath(t.Path);
  item.Name = t.Name;
  item.Size = t.Size;
  item.FileType = t.FileType;
  item.Hash = t.Hash;
  item.Encrypt = t.Encrypt;
  item.EncryptKeyPair.KeyId = t.KeyId;
  item.EncryptKeyPair.CipherText = t.EncryptionKey;
  item.AutoRename = t.AutoRename;
  item.Inode = t.Inode;
  item.LocalModTime = t.LocalModTime;
  item.LocalModTimeNs = t.LocalModTimeNs;
  item.LocalChangeTimeNs = t.LocalChangeTimeNs;
  item.FileID = t.FileID;
  item.VersionID = t.VersionID;
  item.RemoteModTime = t.RemoteModTime;
  item.Instruction = t.Instruction;
  item.Direction = t.Direction;
  return item;
}

}  // namespace syncagent::store
