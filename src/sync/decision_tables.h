// The reconciliation tables of two-way sync, written as data: for one name, the change seen on the
// local side (L) and on the remote side (R) decide the sync item's instruction and direction.
//
// Two tables: one for names the journal knows (synchronised before), one for names it does not.
// A few cells compare contents: they hold two outcomes, one for equal contents and one for
// different contents. Where both sides changed a file differently, the outcome keeps both copies
// ("conflict"): a file is never overwritten on either side unless the other side is provably the
// last synchronised state.
// Thread-safety: immutable tables and pure functions.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "model/sync_item.h"

namespace syncagent::sync {

// Which fields of the remote entry the item takes (see TakeRemote / TakeRemoteIdentity).
enum class Take { kNothing, kRemote, kRemoteIdentity };

struct MergeOutcome {
  model::Instruction instruction;
  model::Direction direction;
  Take take = Take::kNothing;
  // Both sides are gone: the journal record is deleted and no item is made.
  bool forget = false;
};

// One cell of the table for journalled names.
struct SyncedCell {
  model::Instruction local;                 // L: None, Delete, Update, ChangeType, UpdateMetadata
  model::Instruction remote;                // R: the same values
  MergeOutcome outcome;                     // the outcome, or the one for different contents
  std::optional<MergeOutcome> sameContent;  // set for cells that compare contents
  std::string_view note;                    // the decision log's fragment for R
};

// One cell of the table for names without a journal record.
enum class UnsyncedAction {
  kImpossible,   // nothing on either side: cannot be paired
  kNewDown,      // download the remote entry
  kNewUp,        // upload the local entry
  kRenameUp,     // the local move found for the entry is carried out remotely
  kRenameDown,   // the remote move found for the entry is carried out locally
  kBothPresent,  // both sides hold the name: decided by BothPresent
};

struct UnsyncedCell {
  model::Instruction local;   // L: None, New, Rename
  model::Instruction remote;  // R: None, New, Rename
  UnsyncedAction action;
  std::string_view note;
};

std::span<const SyncedCell> SyncedMergeTable();
std::span<const UnsyncedCell> UnsyncedMergeTable();

// The cell for (L, R); null when the pair is outside the table.
const SyncedCell* FindSyncedCell(model::Instruction local, model::Instruction remote);
const UnsyncedCell* FindUnsyncedCell(model::Instruction local, model::Instruction remote);

// The outcome of a journalled name. `sameContent` matters only for cells that compare contents
// (then it says whether the local and the remote content are equal; for directories pass true).
// Empty for a pair outside the table.
std::optional<MergeOutcome> DecideSynced(model::Instruction local, model::Instruction remote,
                                         bool sameContent);

// A name on both sides without a journal record: equal types and, for files, equal contents
// refresh the record only; anything else keeps both copies.
MergeOutcome BothPresent(bool sameType, bool isDir, bool sameContent);

// The item takes the remote entry's identity (type, times, ids) or identity and content.
void TakeRemoteIdentity(model::FileSyncItem& item, const model::RemoteFileInfo& remote);
void TakeRemote(model::FileSyncItem& item, const model::RemoteFileInfo& remote);
// The item takes the local entry's type, time, inode and size.
void TakeLocal(model::FileSyncItem& item, const model::LocalFileInfo& local);
void Apply(model::FileSyncItem& item, const MergeOutcome& outcome,
           const model::RemoteFileInfo& remote);

// A move item of a file whose content is still the journal's on both sides (the local time and
// size, the remote time as the item saw them); a directory always. A move of changed content is
// carried out as a move, and the journal keeps its last synchronised content for the next pass to
// reconcile at the new place.
bool MovedUnchanged(const model::DbFileInfo& record, const model::FileSyncItem& item);

}  // namespace syncagent::sync
