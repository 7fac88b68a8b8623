// The mass-deletion guard of a two-way pass: a pass that would delete more than a set share of
// the folder's journalled entries on one side (a missing mount, a replaced folder, a service
// answering with empty listings) is stopped before anything is carried out.
//
// Deleted entries are counted with everything the journal holds below a deleted directory.
// Failures: a journal error while counting is returned (the caller then carries out nothing).
// Thread-safety: pure function over the journal, which serialises its own access.
#pragma once

#include <cstdint>
#include <string>

#include "model/sync_item.h"
#include "store/db.h"
#include "util/error.h"

namespace syncagent::sync {

struct DeletionGuardSettings {
  // The largest share of journalled entries one pass may delete on one side; 0 turns the guard
  // off.
  double maxDeleteShare = 0.5;
  // Folders with fewer journalled entries are not guarded.
  int64_t minEntries = 20;
};

struct DeletionCount {
  int64_t journalled = 0;     // entries in the journal
  int64_t localDeletes = 0;   // entries the pass deletes on the local disk
  int64_t remoteDeletes = 0;  // entries the pass deletes on the service
};

util::Result<DeletionCount> CountDeletions(store::Db& db, const model::FileSyncItemSlice& items);

// The user-facing text (untranslated) when the count exceeds the share, else empty.
std::string MassDeletionMessage(const DeletionGuardSettings& settings, const DeletionCount& count);

}  // namespace syncagent::sync
