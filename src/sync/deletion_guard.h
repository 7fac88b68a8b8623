// The mass-deletion guard of a two-way folder: a pass that would delete more than a set share of
// the folder's journalled entries on one side (a missing mount, a replaced folder, a service
// answering with empty listings, a watcher reporting a mass delete file by file) is stopped before
// anything is carried out, and its deletions are held until the user decides.
//
// Deletions carried out within the window (an hour by default) count together with the pass's
// own, so a mass deletion that trickles in over several short passes trips the guard as one
// would. Held deletions are released only by a confirmation of exactly those deletions (Confirm);
// the other choice (Restore) forgets their journal rows, so the next pass copies the surviving
// side's entries back to the side that lost them. Deleted entries are counted with everything the
// journal holds below a deleted directory.
//
// The same stop and question for a pass that looks mostly like the service restored from a
// backup: many synced files coming back under new ids with content older than what was
// synchronised last. Confirmed, the service's versions come down and the newer local ones are
// kept beside them as conflict copies (what a single restored file gets anyway); the other choice
// keeps this computer's versions, which then go up over the restored ones.
//
// Failures: a journal error while counting is returned (the caller then carries out nothing).
// Thread-safety: every operation may be called from any thread (one lock); the journal serialises
// its own access.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/folder_engine.h"
#include "model/sync_item.h"
#include "store/db.h"
#include "util/error.h"

namespace syncagent::sync {

struct DeletionGuardSettings {
  // The largest share of journalled entries one side may lose within the window; 0 turns the
  // guard off.
  double maxDeleteShare = 0.5;
  // Folders with fewer journalled entries are not guarded.
  int64_t minEntries = 20;
  // Deletions carried out this long ago or less count with those of the current pass.
  std::chrono::seconds window{std::chrono::hours(1)};
  // A pass asks before it takes restored files when at least this many of them make up more
  // than restoreShare of the entries it changes.
  int64_t minRestores = 20;
  double restoreShare = 0.5;
};

class DeletionGuard {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DeletionGuard(DeletionGuardSettings settings) : settings_(settings) {}

  // Whether the decided items may be carried out: empty when they may, else the message to stop
  // the folder with (their deletions are then held). Confirmed deletions pass and do not count.
  util::Result<std::string> Check(store::Db& db, const model::FileSyncItemSlice& items,
                                  Clock::time_point now);
  // The user confirmed the held deletions (or restored files): the next passes may carry out
  // exactly those. False when nothing was held.
  bool Confirm();
  // The user chose to restore the held deletions: the next pass forgets their journal rows
  // first (ApplyRestore). For held restored files, the next pass keeps the local versions
  // instead. False when nothing was held.
  bool Restore();
  // Forgets the journal rows of deletions the user chose to restore, and makes the local
  // versions of held restored files the ones to send; does nothing otherwise.
  util::Error ApplyRestore(store::Db& db);
  core::HeldDeletions Held();

 private:
  using Key = std::pair<model::Direction, model::Path>;
  struct Carried {
    Clock::time_point at;
    int64_t localDeletes = 0;
    int64_t remoteDeletes = 0;
  };
  // The service's entry at a synchronised path that looks restored from a backup.
  struct Restored {
    int64_t fileId = 0, versionId = 0, parentFileId = 0, remoteModTime = 0, size = 0;
    model::Hash hash;
  };
  using RestoredSet = std::map<model::Path, Restored>;

  // The restored files among the items, those confirmed left out; false when they do not stop
  // the pass.
  util::Result<bool> tooManyRestores(store::Db& db, const model::FileSyncItemSlice& items,
                                     RestoredSet& restored);
  std::string holdRestores(RestoredSet restored);
  static util::Error keepLocalVersion(store::Db& db, const model::Path& path,
                                      const Restored& facts);

  DeletionGuardSettings settings_;
  std::mutex mu_;
  std::set<Key> held_;       // deletions of the pass that tripped the guard
  std::set<Key> confirmed_;  // held deletions the user confirmed, until a pass carries them out
  std::set<Key> restore_;    // held deletions the user chose to restore, until the next pass
  core::HeldDeletions heldCount_;
  std::deque<Carried> carried_;  // deletions carried out within the window
  RestoredSet heldRestores_;     // restored files of the pass that stopped
  std::set<model::Path> confirmedRestores_;
  RestoredSet keepLocal_;  // held restored files whose local versions the user keeps
};

}  // namespace syncagent::sync
