// The propagator of a two-way pass (`propagatorImpl`): arranges the decided items into a tree of
// jobs that mirrors the directory tree, runs it top-down with a limited number of jobs at once (a
// directory's contents start only after the directory's own job succeeded), runs the removals
// of whole directories (and their replacements by files) last and one at a time, settles every
// job bottom-up, and finally brings the journal's directory times up to date where the pass's own
// changes explain them. It keeps the moves carried out, so that later jobs find paths that moved
// under them, and reports progress as "file-message" events.
//
// A cancelled pass starts no further job; jobs already running notice the cancellation
// themselves; every item that was never started is marked dirty so the next pass looks again.
// Failures of single items are the jobs' business (sync_item_job.h).
// Threads: `Run` is called once, on the engine's pass thread; jobs run on worker threads the
// propagator joins before `Run` returns. The rename maps and the work queue have their own locks.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "sync/propagator.h"
#include "sync/sync_item_job.h"
#include "util/log.h"

namespace syncagent::sync {

struct PropagatorSettings {
  // Jobs running at once (the root job counts).
  int maxJobs = 8;
  JobSettings job;
  // Bring directory times in the journal up to date after the jobs (see dir_settle.h).
  bool settleDirectories = true;
};

// The factory the two-way engine is built with in production.
PropagatorFactory NewPropagatorFactory(PropagatorSettings settings = {});

class propagatorImpl final : public Propagator, public JobHost {
 public:
  propagatorImpl(model::FileSyncItemSlice items, PropagatorDeps deps, PropagatorSettings settings);
  ~propagatorImpl() override;

  void Run(const util::Context& ctx) override;

  void AddLocalRename(const model::Path& from, const model::Path& to) override;
  void AddRemoteRename(const model::Path& from, const model::Path& to) override;
  model::Path AdjustRenameForLocal(const model::Path& path) override;
  model::Path AdjustRenameForRemote(const model::Path& path) override;
  void Progress(const std::string& filename, const model::Direction& direction, int percent,
                int64_t speed) override;
  bool IsStopped() override;
  std::mutex& MoveMutex() override { return moveMu_; }
  bool IsPendingMoveSource(model::Direction direction, const model::Path& path,
                           const SyncItemJob* self, int64_t* sourceID = nullptr) override;
  void MoveFinished(const SyncItemJob* self) override { movesDone_.insert(self); }
  // Counts and reports a finished job.
  void JobFinish(SyncItemJob& job);

  // After Run: the number of items that are not "none", and of those finished.
  int64_t TotalTaskNum() const { return totalTaskNum_; }
  int64_t FinishTaskNum() const { return finishTaskNum_.load(); }

 private:
  void group();
  void run();
  // Marks the items of jobs that never ran dirty (a cancelled pass, a failed parent).
  void rememberUnrun(const SyncItemJob& job);
  void sendFileMessage(const std::string& text);
  // Commits the journal writes of the phase that ended.
  void flush(const char* phase);

  model::FileSyncItemSlice syncItems_;
  PropagatorDeps given_;
  PropagatorSettings settings_;
  std::shared_ptr<JobDeps> deps_;
  util::Logger log_;

  std::shared_ptr<SyncItemJob> root_;
  std::vector<std::shared_ptr<SyncItemJob>> deleteDirectoryJobs_;
  int64_t totalTaskNum_ = 0;
  std::atomic<int64_t> finishTaskNum_{0};

  std::mutex moveMu_;
  std::vector<std::shared_ptr<SyncItemJob>> moveJobs_;  // the jobs of "rename" items
  std::set<const SyncItemJob*> movesDone_;              // guarded by moveMu_

  std::mutex renameMu_;
  std::map<model::Path, model::Path> localRenamed_;
  std::map<model::Path, model::Path> remoteRenamed_;
};

}  // namespace syncagent::sync
