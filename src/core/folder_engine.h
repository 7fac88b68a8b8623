// The interface both engines of a folder answer (the two-way merge engine and the copy engine of
// copy folders), with the engine's status values.
//
// A folder asks its engine for one pass at a time (`StartMerge` with the paths changed since the
// last pass) and stops it with `Stop`. The engine tells its single status handler every change of
// status, in order, never while holding its own locks, so the handler may call `IsBusy` or
// `NeedRescan`.
// Thread-safety: every operation may be called from any thread; the pass runs on the engine's own
// thread, which the engine joins when it is destroyed.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "model/path.h"

namespace syncagent::core {

using MergeEngineStatus = std::string;
inline constexpr std::string_view MergeEngineIdle = "idle";
inline constexpr std::string_view MergeEngineRunning = "running";
inline constexpr std::string_view MergeEngineCanceling = "canceling";
inline constexpr std::string_view MergeEngineCanceled = "canceled";

// The relative paths reported changed since the last pass. A directory's child "_FAKE_FILE_"
// forces that directory to be looked at again.
using ChangedFiles = std::set<model::Path>;
inline constexpr std::string_view FakeFileName = "_FAKE_FILE_";

class MergeEngine {
 public:
  using StatusHandler = std::function<void(const MergeEngineStatus&)>;

  virtual ~MergeEngine() = default;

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
};

}  // namespace syncagent::core
