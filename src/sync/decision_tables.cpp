/*
 * Holds the reconciliation rules as two constant tables and the helpers that carry a chosen rule
 * into a sync item. For a journalled name, DecideSynced looks up the cell for the local and remote
 * change, picks one of its outcomes, and Apply writes that outcome into the item. For a name
 * without a record, FindUnsyncedCell gives only an action, and BothPresent supplies the outcome
 * when both sides hold the name. Apply copies remote fields through the same two Take functions
 * that callers can use directly. The tables are not modified after they are built, so calls depend
 * only on their arguments.
 */
#include "sync/decision_tables.h"

#include <array>

namespace syncagent::sync {

namespace {

using model::Instruction;

constexpr Instruction kNone = Instruction::None;
constexpr Instruction kDelete = Instruction::Delete;
constexpr Instruction kUpdate = Instruction::Update;
constexpr Instruction kChangeType = Instruction::ChangeType;
constexpr Instruction kMeta = Instruction::UpdateMetadata;
constexpr Instruction kNew = Instruction::New;
constexpr Instruction kRename = Instruction::Rename;

// Leaves forget false, so a table cell written with it makes an item even when its instruction is
// None.
MergeOutcome out(const Instruction& i, const model::Direction& d, Take t = Take::kNothing) {
  return MergeOutcome{i, d, t, false};
}

// Differs from the "nothing changed" outcome only in forget. Apply does not read that flag, so a
// caller has to test it before applying the outcome; otherwise the item would just get None and
// the record would seem unchanged.
const MergeOutcome kForget{model::Instruction::None, model::Direction::None, Take::kNothing, true};

// Rows: the local change; columns: the remote change. Where both sides changed, the local side
// wins except that a local metadata-only change yields, and that two different contents (or a
// type change against a content change) keep both copies.
const std::array<SyncedCell, 25>& syncedTable() {
  using namespace model;
  const auto up = Direction::Up, down = Direction::Down, none = Direction::None;
  // One row for each pair of the five changes, 5 x 5 = 25. A missing row would still compile,
  // because std::array value-initialises the remainder, so keep the rows complete when editing.
  // Only update/update and change-type/change-type fill the sameContent slot. For update against
  // update-metadata the item takes just the remote identity: its Hash and Size must go on
  // describing the local content that is about to be uploaded.
  static const std::array<SyncedCell, 25> t = {{
      // L "none": the side that changed wins.
      {kNone, kNone, out(Instruction::None, none), {}, "云端未改变"},
      {kNone, kDelete, out(Instruction::Delete, down), {}, "云端删除"},
      {kNone, kUpdate, out(Instruction::Update, down, Take::kRemote), {}, "云端文件更新"},
      {kNone, kChangeType, out(Instruction::ChangeType, down, Take::kRemote), {}, "云端类型改变"},
      {kNone, kMeta, out(Instruction::UpdateMetadata, up, Take::kRemote), {}, "云端metadata改变"},
      // L "delete": a remote change brings the entry back; both gone forgets it.
      {kDelete, kNone, out(Instruction::Delete, up), {}, "云端未改变"},
      {kDelete, kDelete, kForget, {}, "云端删除"},
      {kDelete, kUpdate, out(Instruction::New, down, Take::kRemote), {}, "云端目录时间变更"},
      {kDelete, kChangeType, out(Instruction::New, down, Take::kRemote), {}, "云端类型改变"},
      {kDelete, kMeta, out(Instruction::New, down, Take::kRemote), {}, "云端metadata改变"},
      // L "update": the local content is uploaded, unless the remote content changed too.
      {kUpdate, kNone, out(Instruction::Update, up), {}, "云端未改变"},
      {kUpdate, kDelete, out(Instruction::Update, up), {}, "云端删除"},
      {kUpdate, kUpdate, out(Instruction::Conflict, down, Take::kRemote),
       out(Instruction::UpdateMetadata, up, Take::kRemote), "云端文件时间变更"},
      {kUpdate, kChangeType, out(Instruction::Conflict, down, Take::kRemote), {}, "云端类型改变"},
      {kUpdate, kMeta, out(Instruction::Update, up, Take::kRemoteIdentity), {}, "云端metadata改变"},
      // L "change-type".
      {kChangeType, kNone, out(Instruction::ChangeType, up), {}, "云端未改变"},
      {kChangeType, kDelete, out(Instruction::ChangeType, up), {}, "云端删除"},
      {kChangeType, kUpdate, out(Instruction::Conflict, down, Take::kRemote), {}, "云端文件更新"},
      {kChangeType, kChangeType, out(Instruction::Conflict, down, Take::kRemote),
       out(Instruction::UpdateMetadata, up, Take::kRemoteIdentity), "云端类型改变"},
      {kChangeType, kMeta, out(Instruction::Conflict, down, Take::kRemote), {}, "云端metadata改变"},
      // L "update-metadata": the content is unchanged locally, so any remote change wins.
      {kMeta, kNone, out(Instruction::UpdateMetadata, up), {}, "云端未改变"},
      {kMeta, kDelete, out(Instruction::Delete, down), {}, "云端删除"},
      {kMeta, kUpdate, out(Instruction::Update, down, Take::kRemote), {}, "云端文件更新"},
      {kMeta, kChangeType, out(Instruction::ChangeType, down, Take::kRemote), {}, "云端类型改变"},
      {kMeta, kMeta, out(Instruction::UpdateMetadata, up, Take::kRemote), {}, "云端metadata改变"},
  }};
  return t;
}

const std::array<UnsyncedCell, 9>& unsyncedTable() {
  // The 3 x 3 pairs of None, New and Rename. A rename is carried out as a move only when the other
  // side shows None; against New or Rename the name exists on both sides, so the entries
  // themselves are compared instead.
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

// The span points into a function-local static, so it stays valid after the call returns.
std::span<const SyncedCell> SyncedMergeTable() { return syncedTable(); }
std::span<const UnsyncedCell> UnsyncedMergeTable() { return unsyncedTable(); }

const SyncedCell* FindSyncedCell(Instruction local, Instruction remote) {
  // Iterating by reference matters: the address returned must be that of the table's cell, not of
  // a loop copy that dies with the iteration.
  for (const auto& c : syncedTable()) {
    if (c.local == local && c.remote == remote) return &c;
  }
  return nullptr;
}

const UnsyncedCell* FindUnsyncedCell(Instruction local, Instruction remote) {
  for (const auto& c : unsyncedTable()) {
    if (c.local == local && c.remote == remote) return &c;
  }
  return nullptr;
}

std::optional<MergeOutcome> DecideSynced(Instruction local, Instruction remote, bool sameContent) {
  const SyncedCell* c = FindSyncedCell(local, remote);
  // New and Rename do not occur in this table, so DecideSynced(New, None, true) ends here with an
  // empty result rather than a default outcome.
  if (c == nullptr) return std::nullopt;
  // Update on both sides gives UpdateMetadata/Up when the contents are equal and Conflict/Down
  // when they differ. For a cell without a second outcome, such as Update against None, the flag
  // changes nothing.
  if (sameContent && c->sameContent) return *c->sameContent;
  return c->outcome;
}

MergeOutcome BothPresent(bool sameType, bool isDir, bool sameContent) {
  using namespace model;
  // Two directories match whatever sameContent says. A file against a directory fails on sameType
  // first and becomes a conflict.
  if (sameType && (isDir || sameContent)) {
    return out(Instruction::UpdateMetadata, Direction::Up, Take::kRemoteIdentity);
  }
  return out(Instruction::Conflict, Direction::Down, Take::kRemote);
}

void TakeRemoteIdentity(model::FileSyncItem& item, const model::RemoteFileInfo& remote) {
  // Hash and Size are not assigned here, so the item keeps the values it already holds for its
  // content.
  item.FileType = remote.FileType;
  item.RemoteModTime = remote.ModTime;
  item.FileID = remote.FileID;
  item.ParentFileID = remote.ParentFileID;
  item.VersionID = remote.VersionID;
}

void TakeRemote(model::FileSyncItem& item, const model::RemoteFileInfo& remote) {
  TakeRemoteIdentity(item, remote);
  item.Hash = remote.Hash;
  item.Size = remote.Size;
}

void TakeLocal(model::FileSyncItem& item, const model::LocalFileInfo& local) {
  item.FileType = local.FileType;
  // The item's Hash is not assigned in this function, unlike in TakeRemote.
  model::SetLocalTimes(item, model::TimesOf(local));
  item.Inode = local.Inode;
  item.Size = local.Size;
}

void Apply(model::FileSyncItem& item, const MergeOutcome& outcome,
           const model::RemoteFileInfo& remote) {
  item.Instruction = outcome.instruction;
  item.Direction = outcome.direction;
  // With Take::kNothing neither branch runs, and the item keeps the fields it was filled with
  // before the call.
  if (outcome.take == Take::kRemote) TakeRemote(item, remote);
  if (outcome.take == Take::kRemoteIdentity) TakeRemoteIdentity(item, remote);
}

bool MovedUnchanged(const model::DbFileInfo& record, const model::FileSyncItem& item) {
  // Returns before times and sizes are looked at, so they cannot make a directory count as
  // changed. For a file every comparison must hold: a recorded size of 100 against 120 in the item
  // gives false even if all times agree.
  if (item.IsDir()) return true;
  // The move itself moves the change time; the content is what the modification time and size
  // speak for.
  return model::SameLocalTimes(model::TimesOf(item), model::TimesOf(record),
                               /*withChangeTime=*/false) &&
         item.Size == record.Size && item.RemoteModTime == record.RemoteModTime;
}

}  // namespace syncagent::sync
