// The copy engine of one-way copy folders (sync modes 1 to 4): each run is one copy session
// (copy_session.h) kept in the folder's task database. A run resumes the folder's last session
// when that session had finished its discovery but not its propagation (rows left "running" by an
// interruption go back to "wait"); otherwise the old rows are deleted and a new session walks the
// folder again.
//
// Status: the machine of core::PassRunner — "idle" → "running" (StartMerge) → "idle" when the
// session's chain ends, or → "canceling" (Stop) → "canceled" when it notices — each change
// reported to the single status handler in order, outside the engine's locks.
// When a session cannot be prepared the run ends ("idle", or "canceled" after a Stop) before the
// failure goes to the folder's error sink as one that stops the folder, so a following Stop never
// waits for a session that does not exist.
// Thread-safety: every operation may be called from any thread; the run is on a thread the engine
// owns and joins when it is destroyed.
//
// The engine is copy::CopyEngine; older names kept where they are fixed:
//   "CopyerMergeEngine"  the engine's logger name, in every log line it writes
//   StartMerge           starts a run (the operation name of core::FolderEngine)
#pragma once

#include <memory>

#include "copy/copy_session.h"
#include "core/folder_engine.h"

namespace syncagent::copy {

std::shared_ptr<core::FolderEngine> NewCopyEngine(CopyDeps deps);

}  // namespace syncagent::copy
