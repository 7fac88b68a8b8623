// Moves: whether a journalled entry found under a new name is really the same entry moved (and
// unchanged), and how entries below a directory moved in this pass are placed.
#include <cerrno>

#include "fs/remote_fs.h"
#include "sync/decision_tables.h"
#include "sync/discovery.h"
#include "util/format.h"
#include "util/name_form.h"

namespace syncagent::sync {

namespace {

// Nothing at `path` any more: missing, or a parent of it is no longer a directory.
bool isGone(fs::LocalFs& localFs, const util::Error& err) {
  return localFs.IsNoSuchFileError(err) || util::ErrnoOf(err) == ENOTDIR;
}

}  // namespace

using model::FileSyncItem;

// The record's entry now sits at `local`: a move when the old path no longer holds that inode,
// the entry has the same type, and the remote copy is still where the record (and the remote moves
// found so far in this pass) put it. Content changes on either side do not veto a move: the entry
// is moved and its content reconciled at the new place by the next pass, from the journal's last
// synchronised state. A file whose size and time are unchanged is hashed first: a same-size,
// same-time rewrite is not taken as a move at all (it is uploaded as new), so its content is never
// lost.
util::Result<bool> discoveryImp::isValidLocalMove(const model::DbFileInfo& record,
                                                  const model::LocalFileInfo& local,
                                                  model::RemoteFileInfo* remoteNow) {
  // The same inode still at the old path is a second link (a copy), not a move; another entry
  // there is one put in its place after the move.
  auto there = deps_->localFs->GetFileInfo(deps_->helper->GetLocalAbsPath(record.Path));
  if (!there.ok() && !isGone(*deps_->localFs, there.error())) {
    log_.Errorf("查询文件是否存在出错: %v", there.error());
    return there.error();
  }
  if (there.ok() && there->Inode == local.Inode) {
    log_.V(3).Debugf("数据库存在inode记录,但本地原文件路径存在文件: %v", record.Path);
    return false;
  }
  if (local.FileType != record.FileType) return false;
  // A file must also have the record's size and time (and then its content, by hash): a new file
  // that got a deleted one's inode is never taken for its move. A file moved and edited on this
  // side is uploaded as new and its old name removed; nothing is lost either way.
  if (local.FileType == model::FileTypeFile &&
      (local.Size != record.Size || local.ModTime != record.LocalModTime)) {
    return false;
  }
  auto remote = deps_->remoteFs->GetFileInfo(record.FileID);
  if (!remote.ok()) {
    // Gone on the service (or unreadable now): not a move; the entry is uploaded as new.
    log_.V(3).Debugf("查询云端文件出错: %v", remote.error());
    return false;
  }
  model::Path expected = deps_->helper
                             ->GetRemoteAbsPath(model::RemotePath(
                                 deps_->phrase->AdjustRenameForLocal(record.Path), record.FileID))
                             .AsPath();
  // The service keeps one spelling of a name: a respelling there is still the same place.
  if (!remote->Path.EqualIgnoreCase(expected) || remote->FileID != record.FileID ||
      remote->FileType != record.FileType) {
    return false;
  }
  if (local.FileType == model::FileTypeFile) {
    model::FileSyncItem probe;
    probe.FilePath = local.Path;
    probe.Size = local.Size;
    auto h = computeLocalFileHash(probe);
    if (!h) return util::Error("hash failed");
    if (!h->Equal(record.Hash)) {
      log_.V(3).Debugf("本地文件移动且内容已改变, 按新文件上传: %v", local.Path);
      return false;
    }
  }
  *remoteNow = *remote;
  return true;
}

// The journalled entry that `local` is, moved here: the first record with its inode (other than
// the one at `except`) that is a valid move. Several records may hold one inode: hard links, and a
// stale row (a reported name's, say) whose inode the file system handed out again.
util::Result<bool> discoveryImp::movedRecordByInode(const model::LocalFileInfo& local,
                                                    const model::Path& except,
                                                    model::DbFileInfo* record,
                                                    model::RemoteFileInfo* remoteNow) {
  auto rows = deps_->db->GetRecordsByInode(local.Inode);
  if (!rows.ok()) {
    log_.Errorf("通过inode查找文件时,数据库操作出错: %v", rows.error());
    return rows.error();
  }
  for (const auto& row : *rows) {
    if (!row.IsValid() || row.Path == except) continue;
    auto valid = isValidLocalMove(row, local, remoteNow);
    if (!valid.ok()) return valid.error();
    if (*valid) {
      *record = row;
      return true;
    }
  }
  return false;
}

// The record's remote entry now sits at `remote`: a move when the entry has the same type, and the
// local copy is still where the record (and the local moves found so far in this pass) put it, with
// the record's inode. Content changes on either side are reconciled at the new place by the next
// pass.
util::Result<bool> discoveryImp::isValidRemoteMove(const model::DbFileInfo& record,
                                                   const model::RemoteFileInfo& remote,
                                                   model::LocalFileInfo* localNow) {
  // Ids are unique on the service: whatever now holds the old remote path is another entry.
  if (remote.FileType != record.FileType) return false;
  model::Path where = deps_->phrase->AdjustRenameForRemote(record.Path);
  auto local = deps_->localFs->GetFileInfo(deps_->helper->GetLocalAbsPath(where));
  if (!local.ok()) {
    if (isGone(*deps_->localFs, local.error())) return false;
    log_.Errorf("查询本地文件出错: %v", local.error());
    return local.error();
  }
  if (local->Inode != record.Inode || local->FileType != record.FileType) return false;
  *localNow = *local;
  localNow->Path = where;
  return true;
}

namespace {

// `p` is `root` or lies below it, letter case and Unicode composition aside (the service keeps
// one spelling of a name).
bool atOrBelow(const model::Path& p, const model::Path& root) {
  const std::string self = util::NameKey(root.String());
  const std::string into = util::NameKey(p.String());
  return into == self || into.rfind(self + "/", 0) == 0;
}

}  // namespace

// The folder the entry (its record `moved`) was moved into locally, known by its remote id, now
// lies on the service at or below the entry's own remote place, and the service moved it there
// (the journal has it elsewhere; a folder that was below the entry and was moved out of it
// locally is no such case). Or the entry, now at `here` locally, would end up at `target` below
// its own journal place, through a folder above it that the service moved in this pass (a ring of
// moves over both sides; moves on one side alone never make one).
bool discoveryImp::movesIntoItself(const model::DbFileInfo& moved, int64_t newParentID,
                                   const model::RemoteFileInfo& remoteNow, const model::Path& here,
                                   const model::Path& target) {
  if (!target.Parent().IsEmpty() && atOrBelow(target.Parent(), moved.Path) &&
      deps_->phrase->IsRemoteRenamed(here.Parent())) {
    return true;
  }
  if (newParentID <= 0 || newParentID == deps_->helper->GetRemoteRootPath().FileID) return false;
  auto parent = deps_->remoteFs->GetFileInfo(newParentID);
  if (!parent.ok() || !atOrBelow(parent->Path, remoteNow.Path)) return false;
  auto record = deps_->db->GetRecordByFileID(newParentID);
  return record.ok() && record->IsValid() && !atOrBelow(record->Path, moved.Path);
}

// Folders moved into each other, one move on each side: the service's move is kept (other
// devices may have followed it already) and the local one is undone, moving the folder back to
// where the service has it; the service's move then applies by the next pass. Nothing is
// transferred or removed, and nothing else is decided for the two folders in this pass.
void discoveryImp::rollBackLocalMove(const model::PathTuple& tuple, const FileEntry& entry,
                                     const model::DbFileInfo& moved,
                                     const model::RemoteFileInfo& remoteNow) {
  model::Path back = remoteNow.Path.StripParentDir(deps_->helper->GetRemoteRootPath().AsPath());
  log_.Warningf("本地和云端的目录互相移入对方, 撤销本地移动: %v -> %v", tuple.LocalPath, back);
  FileSyncItem item;
  TakeRemote(item, remoteNow);
  item.FilePath = tuple.LocalPath;
  item.OriginPath = moved.Path;
  item.RenameTarget = back;
  item.Inode = entry.local.Inode;
  item.LocalModTime = entry.local.ModTime;
  item.Instruction = model::Instruction::Rename;
  item.Direction = model::Direction::Down;
  deps_->phrase->RemoveDeletedSyncItem(moved.Path);
  recordDirty(moved.Path);
  recordDirty(tuple.LocalPath);
  recordDirty(back);
  // Not withdrawable: the walks this could be found in are the ones the two moves withdraw.
  deps_->phrase->AddSyncItem(std::move(item));
}

// A journalled entry below a directory moved in this pass: it follows its parent's move. False
// when the entry is dropped (the parent was not moved: never guessed, looked at next pass).
bool discoveryImp::adjustSyncedRename(FileSyncItem& item, const model::PathTuple& tuple) {
  if (!parentSyncItem_ || parentSyncItem_->Instruction != model::Instruction::Rename) {
    recordDirty(tuple.TargetPath);
    log_.Errorf("期望上级同步目录为重命名,而不是: %v", tuple.OriginPath);
    return false;
  }
  // A respelling of its own is a move already addressed from where the entry is now.
  if (item.Instruction == model::Instruction::Rename) return true;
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
  if (item.Instruction == model::Instruction::Rename) recordRename(item, tuple.OriginPath);
  return true;
}

// The rename maps are keyed by journal paths: where a journalled entry is on each side is its
// journal path adjusted through them.
void discoveryImp::recordRename(const FileSyncItem& item, const model::Path& journalPath) {
  if (item.Direction == model::Direction::Up) {
    deps_->phrase->AddLocalRename(journalPath, item.GetFinalName());
  } else {
    deps_->phrase->AddRemoteRename(journalPath, item.GetFinalName());
  }
}

// An entry without a record whose journal path differs from where it ends up: a move found for
// it, or an entry below a moved directory.
void discoveryImp::adjustUnsyncedRename(FileSyncItem& item, const model::PathTuple& tuple) {
  deps_->phrase->RemoveDeletedSyncItem(tuple.OriginPath, tuple.OriginPath);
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
  // A move starts where the entry is now on the side it is carried out on (after the moves found
  // in this pass on the other side, which the remote side addresses by id); anything else is
  // carried out at its new place.
  const bool move = item.Instruction == model::Instruction::Rename;
  switch (item.Direction) {
    case model::Direction::Up:
      item.FilePath =
          move ? deps_->phrase->AdjustRenameForRemote(tuple.OriginPath) : tuple.TargetPath;
      item.RenameTargetID = item.ParentFileID;
      break;
    case model::Direction::Down:
      item.FilePath =
          move ? deps_->phrase->AdjustRenameForRemote(tuple.OriginPath) : tuple.TargetPath;
      break;
    case model::Direction::None:
      util::AssertFail(util::Format("重命名里未处理的操作方向: %v", item.Direction));
  }
  if (item.Instruction == model::Instruction::Rename) recordRename(item, tuple.OriginPath);
}

// The existence flags and the walker parameters of a decided item, then finalize.
void discoveryImp::handOver(FileSyncItem item, const model::PathTuple& tuple,
                            const FileEntry& entry, const model::Instruction& localInstruction,
                            const model::Instruction& remoteInstruction, bool provisional) {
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
  param.Provisional = provisional;
  finalize(std::move(item), tuple, param);
}

}  // namespace syncagent::sync
