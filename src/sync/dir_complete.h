// Which directory rows of the journal say that everything below them is synchronised.
//
// A pass may skip a directory whose journal times did not change; that is only sound when the
// last pass that worked below it got to its end. A process killed mid-pass leaves rows behind
// that were written (or were already there) while their contents were still being synchronised,
// so each directory row also says whether it is complete. Every write of a row leaves it
// incomplete; the engine marks, before the jobs of a pass run, every directory at or above an
// item incomplete; and after a pass that ran to its end it marks the directories the pass walked
// complete, bottom-up, where nothing at or below them is left to do (no dirty row added by the
// pass). A directory above an incomplete one is never complete. Every pass walks the incomplete
// directories (they are handed to discovery as changed paths), whatever their times say.
//
// Failures: journal errors are logged; they leave rows incomplete, which only costs a walk.
// Thread-safety: called on the engine's pass thread.
#pragma once

#include <set>
#include <vector>

#include "model/path.h"
#include "model/sync_item.h"
#include "store/db.h"
#include "util/log.h"

namespace syncagent::sync {

// The directories the journal does not know to be complete.
std::vector<model::Path> IncompleteDirs(store::Db& db, const util::Logger& log);

// Before the jobs run: the directory rows at or above each item with something to do are marked
// incomplete.
void MarkItemsIncomplete(store::Db& db, const model::FileSyncItemSlice& items,
                         const util::Logger& log);

// After a pass that ran to its end: the walked directories with no pending dirty row at or
// below them become complete, then every directory above one still incomplete is incomplete.
void MarkWalkedComplete(store::Db& db, const std::set<model::Path>& walked,
                        const util::Logger& log);

}  // namespace syncagent::sync
