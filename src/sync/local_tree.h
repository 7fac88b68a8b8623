// Removing what the service deleted from the local disk without losing local work: a local
// directory whose service copy is gone (deleted, or replaced by a file) is cleared only of the
// entries that still match their journal rows (a file: same inode, size and modification time); a
// file changed or an entry new since the last sync stays, with the directories that hold it.
//
// Failures: listing or removal errors are returned with what was done so far; a cancelled context
// stops the walk with its error. Nothing is removed that does not match.
// Thread-safety: stateless; the journal serialises its own access.
#pragma once

#include <vector>

#include "fs/local_fs.h"
#include "fs/trash.h"
#include "model/file_info.h"
#include "model/path.h"
#include "store/db.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::sync {

struct TreeRemoval {
  bool removedAll = false;        // the directory itself is gone
  std::vector<model::Path> kept;  // relative paths left in place (changed or new locally)
  util::Error err;                // the first failure; the walk stopped there
};

// Clears the local directory `rel` (relative to `localRoot`) of what is synced, bottom-up, and
// removes every directory left empty. The removed files go to `trash` when one is given.
// Kept changes are logged on `log`.
TreeRemoval RemoveSyncedTree(const util::Context& ctx, fs::LocalFs& localFs, store::Db& db,
                             const model::Path& localRoot, const model::Path& rel,
                             const util::Logger& log, fs::Trash* trash = nullptr);

// The local file `now` is the one the journal row describes: same type and inode, and for a
// file the same size and times (the change time included, where both have nanoseconds).
bool MatchesRecord(const model::LocalFileInfo& now, const model::DbFileInfo& record);

// Removes a file, or a directory only when it is empty (never a tree): an entry replaced by a
// directory between a check and the removal is left alone.
util::Error RemoveEntry(const model::Path& abs);

}  // namespace syncagent::sync
