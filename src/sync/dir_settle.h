// Settling directory records after a pass: the pass's own uploads, downloads, moves and deletes
// change the modification times of the directories that hold them, on the disk and on the
// service. Left as they are, the journal's directory times would make the next pass look at every
// such directory again. For each directory given (deepest first), a time that changed is taken
// into its journal record only when the directory's listing on that side matches the journal
// entry for entry (what discovery skips — ignored, blacklisted, excluded and unsyncable names —
// left out); otherwise something else changed there, and the directory is marked dirty instead.
//
// Failures: a listing or reading error leaves the record as it is and marks the directory dirty.
// Thread-safety: called on the propagator's thread after every job ended; it runs its own
// workers and joins them before it returns.
#pragma once

#include <vector>

#include "model/path.h"
#include "sync/sync_item_job.h"

namespace syncagent::sync {

// Up to `parallel` directories of one depth are settled at once.
void SettleDirectories(JobDeps& deps, std::vector<model::Path> dirs, int parallel);

}  // namespace syncagent::sync
