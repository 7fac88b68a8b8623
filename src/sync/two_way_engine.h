// The two-way engine of a two-way folder (sync::TwoWayEngine): one pass at a time, each pass a
// chain of the discovery phase (walk and decisions) and the propagator (carrying the items out),
// run on a thread the engine owns and joins.
//
// Status: the machine of core::PassRunner — "idle" → "running" (StartMerge) → "idle" when the
// pass ends, or → "canceling" (Stop) → "canceled" when the pass notices — each change reported to
// the single status handler in order, outside the engine's locks.
//
// A pass carries out nothing when its walk was aborted by an error that stops the folder, or
// when it would delete more than the allowed share of the journalled entries on one side: then
// the folder is stopped with a message through the helper's error sink and the deletions are
// held, until the user confirms exactly those (ConfirmDeletions) or restores them
// (RestoreDeletions); deletions within the guard's window count together.
// Thread-safety: every operation may be called from any thread.
//
// Older names kept where they are fixed:
//   "MergeEngine"  the engine's logger name, in every log line it writes
//   StartMerge     starts a pass (the operation name of core::FolderEngine)
//   DiscoveryPhrase  the discovery phase of one pass: the walkers, the decided items and the
//                    renames seen (discovery_phrase.h; logger "Discovery", walkers "discovery")
//   "Propagator", "SyncItemJob"  loggers of the propagator and of its jobs
// Every line of a pass carries the folder's local root: "MergeEngine -- [<root>] message".
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/account.h"
#include "core/events.h"
#include "core/folder_engine.h"
#include "core/folder_helper.h"
#include "core/pass_runner.h"
#include "core/root_check.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sync/deletion_guard.h"
#include "sync/discovery.h"
#include "sync/propagator.h"
#include "util/context.h"

namespace syncagent::sync {

struct TwoWayEngineSettings {
  DeletionGuardSettings deletionGuard;
  WalkSettings walk;
  // A self-touched path counts as such this long; entries older than the purge age are dropped.
  std::chrono::milliseconds selfTouchedWindow{2000};
  std::chrono::milliseconds selfTouchedPurge{10000};
  // Where the local files a pass removes or replaces go; none: they are removed.
  std::shared_ptr<fs::Trash> trash;
};

class TwoWayEngine final : public core::FolderEngine {
 public:
  TwoWayEngine(std::shared_ptr<core::FolderHelper> helper, std::shared_ptr<fs::LocalFs> localFs,
               std::shared_ptr<fs::RemoteFs> remoteFs, std::shared_ptr<core::Account> account,
               std::shared_ptr<core::EventSender> sender, PropagatorFactory propagatorFactory,
               TwoWayEngineSettings settings);
  // Cancels a running pass and joins its thread; status reports after this begins are dropped.
  ~TwoWayEngine() override;

  void StartMerge(core::ChangedFiles changedFiles) override;
  void Stop() override;
  bool IsBusy() override;
  void MarkNeedRescan() override { needRescan_ = true; }
  bool NeedRescan() override { return needRescan_; }
  void AddSelfTouchedFile(const model::Path& path) override;
  bool IsSelfTouchedFile(const model::Path& path) override;
  void RegisterStatusChangeHandle(StatusHandler handler) override;

  // The user confirmed the deletions the guard held back: the next passes may carry them out.
  void ConfirmDeletions() override { guard_.Confirm(); }
  // The user chose to restore them: the next pass copies them back to the side that lost them.
  void RestoreDeletions() override { guard_.Restore(); }
  core::HeldDeletions Held() override { return guard_.Held(); }
  core::EngineStatus Status();

 private:
  void runPass(util::Context ctx, core::ChangedFiles changedFiles);
  // The pass's work, inside the pass's journal batch.
  void walkAndPropagate(util::Context ctx, core::ChangedFiles changedFiles);
  // Ends the pass: "canceling" → "canceled", "running" → "idle".
  void finishPass();
  // Whether the decided items may be carried out (the mass-deletion guard).
  bool deletionsAllowed(const model::FileSyncItemSlice& items);

  std::shared_ptr<core::FolderHelper> helper_;
  std::shared_ptr<fs::LocalFs> localFs_;
  std::shared_ptr<fs::RemoteFs> remoteFs_;
  std::shared_ptr<core::Account> account_;
  std::shared_ptr<core::EventSender> sender_;
  PropagatorFactory propagatorFactory_;
  TwoWayEngineSettings settings_;
  std::vector<core::OpenFileId> rootFiles_;  // the journal as it was opened

  std::atomic<bool> needRescan_{false};
  // What a killed run left of the agent's own files is removed before this engine's first pass
  // (only the pass thread reads it).
  bool leftoversRemoved_ = false;
  DeletionGuard guard_;

  std::mutex touchedMu_;
  std::map<model::Path, std::chrono::steady_clock::time_point> selfTouchedFiles_;
  // Expired entries are swept at most this often, not on every add (a pass adding thousands of
  // files would otherwise walk the whole map each time).
  std::chrono::steady_clock::time_point nextTouchedSweep_;

  util::Logger log_;
  core::PassRunner runner_;
};

std::shared_ptr<TwoWayEngine> NewTwoWayEngine(std::shared_ptr<core::FolderHelper> helper,
                                              std::shared_ptr<fs::LocalFs> localFs,
                                              std::shared_ptr<fs::RemoteFs> remoteFs,
                                              std::shared_ptr<core::Account> account,
                                              std::shared_ptr<core::EventSender> sender,
                                              PropagatorFactory propagatorFactory,
                                              TwoWayEngineSettings settings = {});

}  // namespace syncagent::sync
