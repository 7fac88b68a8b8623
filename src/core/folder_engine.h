// The interface every engine of a folder answers: the two-way engine of two-way folders
// (sync::TwoWayEngine) and the copy engine of one-way copy folders (copy::CopyEngine), with the
// engine's status.
//
// A folder asks its engine for one pass at a time (`StartMerge` with the paths changed since the
// last pass) and stops it with `Stop`. The engine tells its single status handler every change of
// status, in order, never while holding its own locks, so the handler may call `IsBusy` or
// `NeedRescan`.
// Thread-safety: every operation may be called from any thread; the pass runs on the engine's own
// thread, which the engine joins when it is destroyed.
//
// Older names kept where they are fixed by the log format and by existing callers:
//   "MergeEngine"        logger of the two-way engine (sync::TwoWayEngine)
//   "CopyerMergeEngine"  logger of the copy engine (copy::CopyEngine)
//   StartMerge           starts a pass of either engine
//   "idle", "running", "canceling", "canceled"  the status names in log lines (ToString)
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "model/path.h"

namespace syncagent::core {

enum class EngineStatus { Idle, Running, Canceling, Canceled };

// "idle", "running", "canceling" or "canceled", as log lines name the status.
std::string_view ToString(EngineStatus status);

// The relative paths reported changed since the last pass. A directory's child "_FAKE_FILE_"
// forces that directory to be looked at again.
using ChangedFiles = std::set<model::Path>;
inline constexpr std::string_view FakeFileName = "_FAKE_FILE_";

// The deletions an engine holds back until the user decides: the entries (with those below held
// directories) per side, and the message the folder was stopped with. Nothing is held when both
// counts are 0. `restores` counts the files of a pass held because it looks like the service was
// restored from a backup (their older versions would replace newer local ones).
struct HeldDeletions {
  int64_t localDeletes = 0;
  int64_t remoteDeletes = 0;
  std::string message;
  int64_t restores = 0;
  bool Empty() const { return localDeletes == 0 && remoteDeletes == 0 && restores == 0; }
};

class FolderEngine {
 public:
  using StatusHandler = std::function<void(EngineStatus)>;

  virtual ~FolderEngine() = default;

  // Starts a pass and returns at once. Only while "idle" or "canceled" (a programming error
  // otherwise; the folder checks IsBusy first).
  virtual void StartMerge(ChangedFiles changedFiles) = 0;
  // Asks the running pass to stop: "running" → "canceling" → "canceled"; "idle" → "canceled" at
  // once; "canceled" reports "canceled" again.
  virtual void Stop() = 0;
  // True unless "idle" or "canceled".
  virtual bool IsBusy() = 0;
  // Asks the folder for another pass soon (set by jobs, read after a pass, cleared at the start).
  virtual void MarkNeedRescan() = 0;
  virtual bool NeedRescan() = 0;
  // The engine itself just changed `path` on disk; true for less than 2 seconds afterwards.
  virtual void AddSelfTouchedFile(const model::Path& path) = 0;
  virtual bool IsSelfTouchedFile(const model::Path& path) = 0;
  virtual void RegisterStatusChangeHandle(StatusHandler handler) = 0;
  // The user confirmed the deletions the engine held back: the next pass may carry out exactly
  // those.
  virtual void ConfirmDeletions() = 0;
  // The user chose to restore the deletions the engine held back: the next pass copies the
  // entries back to the side that lost them. Engines that hold nothing ignore it.
  virtual void RestoreDeletions() {}
  // What the engine holds back now; engines that never hold anything answer nothing.
  virtual HeldDeletions Held() { return {}; }
};

}  // namespace syncagent::core
