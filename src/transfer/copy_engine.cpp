/*
 * Runs a one-way copy folder as a series of runs, each built around one CopySession. StartMerge
 * hands runPass to the PassRunner, which keeps the status and the thread; runPass gets a session
 * from prepareSession, runs it and reports the end. prepareSession either resumes the interrupted
 * session stored in the folder's task database or clears its leftovers and records a new one.
 */
#include "transfer/copy_engine.h"

#include <atomic>
#include <chrono>

#include "core/pass_runner.h"
#include "core/sync_errors.h"
#include "store/task_repo.h"
#include "transfer/download_partial.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::transfer {

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Self-touched files are not tracked here: adding one does nothing and the query answers false.
class copyerMergeEngine final : public core::MergeEngine {
 public:
  explicit copyerMergeEngine(CopyEnv env) : env_(std::move(env)) {}
  ~copyerMergeEngine() override;

  void StartMerge(core::ChangedFiles changedFiles) override;
  void Stop() override;
  bool IsBusy() override;
  void MarkNeedRescan() override { needRescan_ = true; }
  bool NeedRescan() override { return needRescan_; }
  void AddSelfTouchedFile(const model::Path&) override {}
  bool IsSelfTouchedFile(const model::Path&) override { return false; }
  void RegisterStatusChangeHandle(StatusHandler handler) override {
    runner_.RegisterStatusChangeHandle(std::move(handler));
  }

 private:
  void runPass(util::Context ctx);
  util::Result<std::shared_ptr<CopySession>> prepareSession(const util::Context& ctx);
  void finishPass() { runner_.Finish(); }

  CopyEnv env_;
  util::Logger log_{"CopyerMergeEngine"};
  // Atomic because callers mark and read it without a lock while a starting run may clear it.
  std::atomic<bool> needRescan_{false};
  // Built from log_, so it has to stay declared after it.
  core::PassRunner runner_{log_};  // the status machine and the run's thread
};

// Shut down in the destructor body, while env_ and the other members that a run reaches through
// `this` still exist.
copyerMergeEngine::~copyerMergeEngine() { runner_.Shutdown(); }

bool copyerMergeEngine::IsBusy() { return runner_.IsBusy(); }

// The changed files are ignored, so a run is never narrowed to them.
void copyerMergeEngine::StartMerge(core::ChangedFiles) {
  runner_.Start([this](util::Context ctx) { runPass(std::move(ctx)); },
                [this] { needRescan_ = false; });
}

void copyerMergeEngine::Stop() { runner_.Stop(); }

util::Result<std::shared_ptr<CopySession>> copyerMergeEngine::prepareSession(
    const util::Context& ctx) {
  auto repo = env_.helper->GetTaskDb();
  if (!repo) return util::Error("copy folder without a task database");
  const int64_t folderId = env_.helper->GetFolderId();
  const model::Path localRoot = env_.helper->GetLocalRootPath();
  const model::RemotePath remoteRoot = env_.helper->GetRemoteRootPath();
  auto last = repo->RestoreLastSession(folderId);
  if (!last.ok()) {
    log_.Errorf("failed to retrieve last session: %v", last.error());
    return last.error();
  }
  // The remote id counts as well as the path: a root with the same path but another id is a
  // different root, and the stored tasks are not reused for it.
  bool sameRoots = last->LocalRootPath == localRoot.String() &&
                   last->RemoteRootPath == remoteRoot.AsPath().String() &&
                   last->RemoteRootFileId == remoteRoot.FileID;
  // A session is resumed only if its discovery was finished. Otherwise the task rows cover just
  // part of the tree, and working them off would leave out what had not been walked yet.
  if (last->IsValid() && !last->IsFinished() && last->DiscoveryFinish && sameRoots) {
    log_.Infof("resume session %v", last->Id);
    // Rows an interruption left "running" were never booked: they run again.
    if (util::Error err = repo->ClearRunningStatusOfAllTask(); !err.ok()) return err;
    auto session = std::make_shared<CopySession>(ctx, env_, repo, *last);
    // A resumed session already has its tasks stored, so the progress total is taken from the row
    // count.
    session->Progress()->SetTotalTask(repo->GetTaskCount());
    return session;
  }
  // The old session's downloads that were cut short keep a partial file beside their target,
  // under the root that session had: gone with its rows.
  const model::Path oldRoot = last->IsValid() && !last->LocalRootPath.empty()
                                  ? model::NewPath(last->LocalRootPath)
                                  : localRoot;
  // Has to come before DeleteAllTask, since the rows are what tell which downloads were begun. The
  // lambda places their relative paths under the old root, which may differ from the present one.
  removeRecordedDownloads(
      *env_.localFs, *repo, [&oldRoot](const model::Path& p) { return oldRoot.Append(p); }, log_);
  // Old rows must be gone before the new session is recorded, or they would be mixed with the
  // tasks it discovers.
  if (util::Error err = repo->DeleteAllTask(); !err.ok()) return err;
  store::SessionRecord record;
  record.FolderId = folderId;
  record.LocalRootPath = localRoot.String();
  record.RemoteRootPath = remoteRoot.AsPath().String();
  record.RemoteRootFileId = remoteRoot.FileID;
  record.CreateTime = nowUnix();
  auto made = repo->NewSession(record);
  if (!made.ok()) return made.error();
  return std::make_shared<CopySession>(ctx, env_, repo, *made);
}

void copyerMergeEngine::runPass(util::Context ctx) {
  auto session = prepareSession(ctx);
  if (!session.ok()) {
    log_.Errorf("failed to create session: %v", session.error());
    // The run ends first, so that the stop the error causes finds no run to wait for.
    finishPass();
    env_.helper->HandleError(core::NewErrStop(session.error()));
    return;
  }
  (*session)->Run();
  // Releases this run's hold on the session before the end is reported, after which another run
  // may start.
  session->reset();
  finishPass();
}

}  // namespace

std::shared_ptr<core::MergeEngine> NewCopyerMergeEngine(CopyEnv env) {
  return std::make_shared<copyerMergeEngine>(std::move(env));
}

}  // namespace syncagent::transfer
