// What a killed process left of the agent's own files in a two-way folder, removed by the
// journal's records before the first pass of a run: the directory markers whose recorded inode
// the file at the name still has (empty regular files only), and the temporary files of recorded
// downloads (the finished file that was waiting to be put in place, and a partial one unless its
// recorded progress can be resumed from). Nothing that is not recorded as ours is touched, and
// nothing is followed: a user's file, link or directory of such a name stays.
//
// Failures: logged; a file that cannot be removed keeps its record and is tried again next run.
// Thread-safety: called on the engine's pass thread, while no job runs.
#pragma once

#include "store/db.h"
#include "util/log.h"

namespace syncagent::sync {

void RemoveOwnLeftovers(store::Db& db, const util::Logger& log);

}  // namespace syncagent::sync
