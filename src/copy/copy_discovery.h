// The discovery of a copy session: the folder walked directory by directory, on up to
// `walkers` threads sharing one queue of directories. Each walker lists its directory on the
// source side (the local disk for "up", the service for "down"), reads the journal's records of
// it, joins both by name (copy_rules.h), stores a task row for every name that needs copying and
// queues its sub-directories.
//
// Before the root is listed the walk checks the roots: the remote root must exist at its recorded
// path (and, for "up", allow writing), the local root must be a directory. A failed check goes to
// the folder's error sink and aborts the session's discovery. Listing and journal errors end the
// walk of that directory only. Free space is checked as file tasks are stored; an unknown figure
// skips the check.
// Failures: reported as described; the function itself returns nothing.
// Thread-safety: RunCopyDiscovery belongs to the session's thread and joins its walkers.
#pragma once

#include "copy/copy_session.h"
#include "copy/task_pool.h"

namespace syncagent::copy {

// Returns when every queued directory was walked, or the session's context ended.
void RunCopyDiscovery(CopySession& session, TaskPool& pool);

}  // namespace syncagent::copy
