/*
 * Picks what to do with a name by looking up its pair of changes in small static tables, and
 * copies the chosen side's fields into the sync item. For a journalled name DecideSynced finds the
 * cell and selects one of its outcomes, which Apply then writes into the item. For other names the
 * cell holds only an action, and names present on both sides are decided by BothPresent. The
 * tables are built on first use and stay for the life of the program, so pointers and spans into
 * them remain valid.
 */
#include "sync/decision_tables.h"

#include <array>

namespace syncagent::sync {

namespace {

using model::Instruction;

constexpr std::string_view kNone = "none";
constexpr std::string_view kDelete = "delete";
constexpr std::string_view kUpdate = "update";
constexpr std::string_view kChangeType = "change-type";
constexpr std::string_view kMeta = "update-metadata";
constexpr std::string_view kNew = "new";
constexpr std::string_view kRename = "rename";

// Leaves forget false; the one outcome that sets it is kForget.
MergeOutcome out(const Instruction& i, const model::Direction& d, Take t = Take::kNothing) {
  return MergeOutcome{i, d, t, false};
}

// Used by the delete/delete cell alone. Apply does not read forget, so a caller has to test it
// before making an item.
const MergeOutcome kForget{model::InstructionNone, model::DirectionNone, Take::kNothing, true};

// Rows: the local change; columns: the remote change. Where both sides changed, the local side
// wins except that a local metadata-only change yields, and that two different contents (or a
// type change against a content change) keep both copies.
const std::array<SyncedCell, 25>& syncedTable() {
  using namespace model;
  const auto up = DirectionUp, down = DirectionDown, none = DirectionNone;
  // Five local changes by five remote ones. The fourth field is filled only for update/update and
  // change-type/change-type: there equal contents give a metadata refresh where different contents
  // give a conflict.
  static const std::array<SyncedCell, 25> t = {{
      // L "none": the side that changed wins.
      {kNone, kNone, out(InstructionNone, none), {}, "云端未改变"},
      {kNone, kDelete, out(InstructionDelete, down), {}, "云端删除"},
      {kNone, kUpdate, out(InstructionUpdate, down, Take::kRemote), {}, "云端文件更新"},
      {kNone, kChangeType, out(InstructionChangeType, down, Take::kRemote), {}, "云端类型改变"},
      {kNone, kMeta, out(InstructionUpdateMetadata, up, Take::kRemote), {}, "云端metadata改变"},
      // L "delete": a remote change brings the entry back; both gone forgets it.
      {kDelete, kNone, out(InstructionDelete, up), {}, "云端未改变"},
      {kDelete, kDelete, kForget, {}, "云端删除"},
      {kDelete, kUpdate, out(InstructionNew, down, Take::kRemote), {}, "云端目录时间变更"},
      {kDelete, kChangeType, out(InstructionNew, down, Take::kRemote), {}, "云端类型改变"},
      {kDelete, kMeta, out(InstructionNew, down, Take::kRemote), {}, "云端metadata改变"},
      // L "update": the local content is uploaded, unless the remote content changed too.
      {kUpdate, kNone, out(InstructionUpdate, up), {}, "云端未改变"},
      {kUpdate, kDelete, out(InstructionUpdate, up), {}, "云端删除"},
      {kUpdate, kUpdate, out(InstructionConflict, down, Take::kRemote),
       out(InstructionUpdateMetadata, up, Take::kRemote), "云端文件时间变更"},
      {kUpdate, kChangeType, out(InstructionConflict, down, Take::kRemote), {}, "云端类型改变"},
      {kUpdate, kMeta, out(InstructionUpdate, up, Take::kRemoteIdentity), {}, "云端metadata改变"},
      // L "change-type".
      {kChangeType, kNone, out(InstructionChangeType, up), {}, "云端未改变"},
      {kChangeType, kDelete, out(InstructionChangeType, up), {}, "云端删除"},
      {kChangeType, kUpdate, out(InstructionConflict, down, Take::kRemote), {}, "云端文件更新"},
      {kChangeType, kChangeType, out(InstructionConflict, down, Take::kRemote),
       out(InstructionUpdateMetadata, up, Take::kRemoteIdentity), "云端类型改变"},
      {kChangeType, kMeta, out(InstructionConflict, down, Take::kRemote), {}, "云端metadata改变"},
      // L "update-metadata": the content is unchanged locally, so any remote change wins.
      {kMeta, kNone, out(InstructionUpdateMetadata, up), {}, "云端未改变"},
      {kMeta, kDelete, out(InstructionDelete, down), {}, "云端删除"},
      {kMeta, kUpdate, out(InstructionUpdate, down, Take::kRemote), {}, "云端文件更新"},
      {kMeta, kChangeType, out(InstructionChangeType, down, Take::kRemote), {}, "云端类型改变"},
      {kMeta, kMeta, out(InstructionUpdateMetadata, up, Take::kRemote), {}, "云端metadata改变"},
  }};
  return t;
}

const std::array<UnsyncedCell, 9>& unsyncedTable() {
  // Whenever both sides differ from "none" the action is kBothPresent, even if one or both are
  // renames: a move is chosen only when the other side has nothing.
  static const std::array<UnsyncedCell, 9> t = {{
      {kNone, kNone, UnsyncedAction::kImpossible, ""},
      {kNone, kNew, UnsyncedAction::kNewDown, "云端新增"},
      {kNone, kRename, UnsyncedAction::kRenameDown, "云端重命名"},
      {kNew, kNone, UnsyncedAction::kNewUp, "云端不存在"},
      {kNew, kNew, UnsyncedAction::kBothPresent, "云端新增"},
      {kNew, kRename, UnsyncedAction::kBothPresent, "云端新增"},
      {kRename, kNone, UnsyncedAction::kRenameUp, "云端不存在"},
      {kRename, kNew, UnsyncedAction::kBothPresent, "云端新增"},
      {kRename, kRename, UnsyncedAction::kBothPresent, "云端新增"},
  }};
  return t;
}

}  // namespace

std::span<const SyncedCell> SyncedMergeTable() { return syncedTable(); }
std::span<const UnsyncedCell> UnsyncedMergeTable() { return unsyncedTable(); }

// Compares the texts, not their addresses, so any string with the same characters finds the cell.
// The result points into the static table and is not the caller's to free.
const SyncedCell* FindSyncedCell(std::string_view local, std::string_view remote) {
  for (const auto& c : syncedTable()) {
    if (c.local == local && c.remote == remote) return &c;
  }
  return nullptr;
}

// "delete" and "update" do not occur in this table, so a pair such as ("delete", "none") gives
// null, whereas ("none", "none") gives a cell marked kImpossible.
const UnsyncedCell* FindUnsyncedCell(std::string_view local, std::string_view remote) {
  for (const auto& c : unsyncedTable()) {
    if (c.local == local && c.remote == remote) return &c;
  }
  return nullptr;
}

std::optional<MergeOutcome> DecideSynced(std::string_view local, std::string_view remote,
                                         bool sameContent) {
  const SyncedCell* c = FindSyncedCell(local, remote);
  if (c == nullptr) return std::nullopt;
  // Equal contents matter only if the cell has a second outcome: update/update then becomes a
  // metadata update, while update/none stays an upload whatever sameContent says.
  if (sameContent && c->sameContent) return *c->sameContent;
  return c->outcome;
}

MergeOutcome BothPresent(bool sameType, bool isDir, bool sameContent) {
  using namespace model;
  // A directory needs only the equal type, so sameContent is not looked at for it. A file against
  // a directory fails on sameType and becomes a conflict.
  if (sameType && (isDir || sameContent)) {
    return out(InstructionUpdateMetadata, DirectionUp, Take::kRemoteIdentity);
  }
  return out(InstructionConflict, DirectionDown, Take::kRemote);
}

// Hash and Size stay as they are, which matters for update/update-metadata: the local content is
// uploaded, so the item must not describe the remote one.
void TakeRemoteIdentity(model::FileSyncItem& item, const model::RemoteFileInfo& remote) {
  item.FileType = remote.FileType;
  item.RemoteModTime = remote.ModTime;
  item.FileID = remote.FileID;
  item.ParentFileID = remote.ParentFileID;
  item.VersionID = remote.VersionID;
}

// LocalModTime and Inode are left untouched, so what the item knows of the local entry survives.
void TakeRemote(model::FileSyncItem& item, const model::RemoteFileInfo& remote) {
  TakeRemoteIdentity(item, remote);
  item.Hash = remote.Hash;
  item.Size = remote.Size;
}

// Hash is not set, so the item keeps the one it had. FileType and Size are also written by
// TakeRemote: the later call wins.
void TakeLocal(model::FileSyncItem& item, const model::LocalFileInfo& local) {
  item.FileType = local.FileType;
  item.LocalModTime = local.ModTime;
  item.Inode = local.Inode;
  item.Size = local.Size;
}

// Instruction and direction are overwritten for every outcome, but `remote` is read only when take
// asks for it; with kNothing, as in the none/delete cell, it may be an empty entry.
void Apply(model::FileSyncItem& item, const MergeOutcome& outcome,
           const model::RemoteFileInfo& remote) {
  item.Instruction = outcome.instruction;
  item.Direction = outcome.direction;
  if (outcome.take == Take::kRemote) TakeRemote(item, remote);
  if (outcome.take == Take::kRemoteIdentity) TakeRemoteIdentity(item, remote);
}

}  // namespace syncagent::sync
