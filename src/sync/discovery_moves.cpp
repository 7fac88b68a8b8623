// Moves: whether a journalled entry found under a new name is really the same entry moved (and
// unchanged), and how entries below a directory moved in this pass are placed.
#include "fs/remote_fs.h"
#include "sync/discovery.h"
#include "util/format.h"

namespace syncagent::sync {

using model::FileSyncItem;

// The record's entry now sits at `local`: a move when the old path is gone locally, the entry is
// unchanged since the record, and the remote copy is unchanged at the old place.
util::Result<bool> discoveryImp::isValidLocalMove(const model::DbFileInfo& record,
                                                  const model::LocalFileInfo& local) {
  auto exists = deps_->localFs->FileExist(deps_->helper->GetLocalAbsPath(record.Path));
  if (!exists.ok()) {
    log_.Errorf("查询文件是否存在出错: %v", exists.error());
    return exists.error();
  }
  if (*exists) {
    log_.V(3).Debugf("数据库存在inode记录,但本地原文件路径存在文件: %v", record.Path);
    return false;
  }
  if (local.ModTime != record.LocalModTime || local.FileType != record.FileType ||
      (!local.IsDir() && local.Size != record.Size) ||
      deps_->phrase->IsRemoteRenamed(record.Path)) {
    return false;
  }
  auto remote = deps_->remoteFs->GetFileInfo(record.FileID);
  if (!remote.ok()) {
    if (fs::IsNoSuchFileError(remote.error())) {
      log_.Errorf("查询云端文件出错: %v", remote.error());
      return remote.error();
    }
    return false;
  }
  model::Path expected =
      deps_->helper->GetRemoteAbsPath(model::RemotePath(record.Path, record.FileID)).AsPath();
  return remote->Path.Equal(expected) && remote->FileID == record.FileID &&
         (remote->IsDir() || remote->Size == record.Size) &&
         remote->ModTime == record.RemoteModTime;
}

// The record's remote entry now sits at `remote`: a move when nothing is left at the old remote
// path, the entry is unchanged since the record, and the local copy is unchanged at the old place.
util::Result<bool> discoveryImp::isValidRemoteMove(const model::DbFileInfo& record,
                                                   const model::RemoteFileInfo& remote) {
  auto old =
      deps_->remoteFs->GetFileInfoWithRelativePath(deps_->helper->GetRemoteRootPath(), record.Path);
  if (old.ok()) {
    log_.V(3).Debugf("数据库存在inode记录,但云端原文件路径存在文件: %v", record.Path);
    return false;
  }
  if (!fs::IsNoSuchFileError(old.error())) {
    log_.Errorf("查询云端文件信息出错: %v", old.error());
    return old.error();
  }
  if (remote.ModTime != record.RemoteModTime || (!remote.IsDir() && remote.Size != record.Size) ||
      deps_->phrase->IsLocalRenamed(record.Path)) {
    return false;
  }
  auto local = deps_->localFs->GetFileInfo(deps_->helper->GetLocalAbsPath(record.Path));
  if (!local.ok()) {
    if (deps_->localFs->IsNoSuchFileError(local.error())) return false;
    log_.Errorf("查询本地文件出错: %v", local.error());
    return local.error();
  }
  return local->Inode == record.Inode && (local->IsDir() || local->Size == record.Size) &&
         local->ModTime == record.LocalModTime && local->FileType == record.FileType;
}

// A journalled entry below a directory moved in this pass: it follows its parent's move. False
// when the entry is dropped (the parent was not moved: never guessed, looked at next pass).
bool discoveryImp::adjustSyncedRename(FileSyncItem& item, const model::PathTuple& tuple) {
  if (!parentSyncItem_ || parentSyncItem_->Instruction != model::Instruction::Rename) {
    recordDirty(tuple.TargetPath);
    log_.Errorf("期望上级同步目录为重命名,而不是: %v", tuple.OriginPath);
    return false;
  }
  const model::Direction dir = parentSyncItem_->Direction;
  item.RenameTarget = tuple.TargetPath;
  switch (dir) {
    case model::Direction::Up:
      item.RenameTargetID = item.ParentFileID;
      item.FilePath = deps_->phrase->AdjustRenameForRemote(tuple.OriginPath);
      break;
    case model::Direction::Down:
      item.FilePath = deps_->phrase->AdjustRenameForLocal(tuple.OriginPath);
      break;
    case model::Direction::None:
      util::AssertFail(util::Format("重命名里未处理的操作方向: %v", dir));
  }
  if (item.Instruction == model::Instruction::None ||
      item.Instruction == model::Instruction::UpdateMetadata) {
    item.Instruction = model::Instruction::Rename;
    item.Direction = dir;
  } else if (item.Instruction != model::Instruction::Rename) {
    item.FilePath = item.RenameTarget;
  }
  if (dir == model::Direction::Up) {
    deps_->phrase->AddLocalRename(item.FilePath, item.GetFinalName());
  } else {
    deps_->phrase->AddRemoteRename(item.FilePath, item.GetFinalName());
  }
  return true;
}

// An entry without a record whose journal path differs from where it ends up: a move found for
// it, or an entry below a moved directory.
void discoveryImp::adjustUnsyncedRename(FileSyncItem& item, const model::PathTuple& tuple) {
  deps_->phrase->RemoveDeletedSyncItem(tuple.OriginPath);
  if (parentSyncItem_) {
    if (item.Instruction == model::Instruction::None ||
        item.Instruction == model::Instruction::UpdateMetadata) {
      item.Instruction = model::Instruction::Rename;
      item.RenameTarget = tuple.TargetPath;
      item.Direction = parentSyncItem_->Direction;
    } else if (item.IsDir() && item.Instruction == model::Instruction::Update) {
      item.Direction = parentSyncItem_->Direction;
    }
  }
  switch (item.Direction) {
    case model::Direction::Up:
      item.FilePath = deps_->phrase->AdjustRenameForRemote(tuple.OriginPath);
      item.RenameTargetID = item.ParentFileID;
      deps_->phrase->AddLocalRename(item.FilePath, item.GetFinalName());
      return;
    case model::Direction::Down:
      item.FilePath = deps_->phrase->AdjustRenameForLocal(tuple.OriginPath);
      deps_->phrase->AddRemoteRename(item.FilePath, item.GetFinalName());
      return;
    case model::Direction::None:
      util::AssertFail(util::Format("重命名里未处理的操作方向: %v", item.Direction));
  }
}

// The existence flags and the walker parameters of a decided item, then finalize.
void discoveryImp::handOver(FileSyncItem item, const model::PathTuple& tuple,
                            const FileEntry& entry, const model::Instruction& localInstruction,
                            const model::Instruction& remoteInstruction) {
  SYNCAGENT_ASSERT(item.Instruction == model::Instruction::None ||
                       item.Instruction == model::Instruction::Conflict ||
                       item.Direction != model::Direction::None,
                   "同步指令没有方向: " + item.FilePath.String());
  bool rename = item.Instruction == model::Instruction::Rename;
  bool localExist =
      rename || localMode_ == DiscoveryMode::kParentNotChanged || entry.local.IsValid();
  bool remoteExist =
      rename || remoteMode_ == DiscoveryMode::kParentNotChanged || entry.remote.IsValid();
  DiscoveryParam param = createDiscoveryParam(item.FileType, localExist, remoteExist,
                                              localInstruction, remoteInstruction);
  finalize(std::move(item), tuple, param);
}

}  // namespace syncagent::sync
