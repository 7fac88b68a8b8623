#include "copy/copy_engine.h"

#include <atomic>

#include "core/pass_runner.h"
#include "core/root_check.h"
#include "core/sync_errors.h"
#include "fs/own_files.h"
#include "store/task_repo.h"
#include "transfer/download_partial.h"
#include "transfer/local_source.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::copy {

class CopyEngine final : public core::FolderEngine {
 public:
  explicit CopyEngine(CopyDeps deps)
      : deps_(std::move(deps)),
        log_(core::FolderLog(*deps_.helper, "CopyerMergeEngine")),
        runner_(log_) {
    // The journal and the task database open now are the ones the local root must keep holding.
    for (const model::Path& file : {deps_.helper->GetDbFile(), deps_.helper->GetTaskDbFile()}) {
      if (file.IsEmpty()) continue;
      if (auto id = core::IdentifyOpenFile(file.String(), log_)) deps_.rootFiles.push_back(*id);
    }
    sweepEncryptedCopies();
  }
  ~CopyEngine() override;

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
  // Nothing is held back: a copy folder never deletes on the target side, so there are no
  // deletions to confirm.
  void ConfirmDeletions() override {}

 private:
  // Removes the encrypted upload copies a crash left: in the private folder, and in the folder
  // earlier versions kept inside the local root (removed once empty).
  void sweepEncryptedCopies();
  void runPass(util::Context ctx);
  util::Result<std::shared_ptr<CopySession>> prepareSession(const util::Context& ctx);
  void finishPass() { runner_.Finish(); }

  CopyDeps deps_;
  util::Logger log_;
  std::atomic<bool> needRescan_{false};
  core::PassRunner runner_;  // the status machine and the run's thread
};

CopyEngine::~CopyEngine() { runner_.Shutdown(); }

void CopyEngine::sweepEncryptedCopies() {
  if (!deps_.localFs) return;
  if (!deps_.encryptTempDir.empty()) {
    transfer::removeStaleCopies(*deps_.localFs, deps_.encryptTempDir);
  }
  const model::Path root = deps_.helper->GetLocalRootPath();
  if (root.IsEmpty()) return;
  const model::Path inRoot = root.NewChild(std::string(fs::kEncryptDirName));
  transfer::removeStaleCopies(*deps_.localFs, inRoot.String());
  auto left = deps_.localFs->List(util::Context::Background(), inRoot, nullptr);
  if (!left.ok() || !left->empty()) return;
  if (util::Error err = deps_.localFs->Remove(inRoot); !err.ok()) {
    log_.Warningf("failed to remove the old folder of encrypted copies '%v': %v", inRoot, err);
  }
}

bool CopyEngine::IsBusy() { return runner_.IsBusy(); }

void CopyEngine::StartMerge(core::ChangedFiles) {
  runner_.Start([this](util::Context ctx) { runPass(std::move(ctx)); },
                [this] { needRescan_ = false; });
}

void CopyEngine::Stop() { runner_.Stop(); }

util::Result<std::shared_ptr<CopySession>> CopyEngine::prepareSession(const util::Context& ctx) {
  auto repo = deps_.helper->GetTaskDb();
  if (!repo) return util::Error("copy folder without a task database");
  const int64_t folderId = deps_.helper->GetFolderId();
  const model::Path localRoot = deps_.helper->GetLocalRootPath();
  const model::RemotePath remoteRoot = deps_.helper->GetRemoteRootPath();
  auto last = repo->RestoreLastSession(folderId);
  if (!last.ok()) {
    log_.Errorf("failed to retrieve last session: %v", last.error());
    return last.error();
  }
  bool sameRoots = core::SameRootPath(model::NewPath(last->LocalRootPath), localRoot) &&
                   core::SameRootPath(model::NewPath(last->RemoteRootPath), remoteRoot.AsPath()) &&
                   last->RemoteRootFileId == remoteRoot.FileID;
  if (last->IsValid() && !last->IsFinished() && last->DiscoveryFinish && sameRoots) {
    log_.Infof("resume session %v", last->Id);
    // Rows an interruption left "running" were never booked: they run again.
    if (util::Error err = repo->ClearRunningStatusOfAllTask(); !err.ok()) return err;
    auto session = std::make_shared<CopySession>(ctx, deps_, repo, *last);
    session->Progress()->SetTotalTask(repo->GetTaskCount());
    return session;
  }
  // The old session's downloads that were cut short keep a partial file beside their target,
  // under the root that session had: gone with its rows.
  const model::Path oldRoot = last->IsValid() && !last->LocalRootPath.empty()
                                  ? model::NewPath(last->LocalRootPath)
                                  : localRoot;
  transfer::removeRecordedDownloads(
      *deps_.localFs, *repo, [&oldRoot](const model::Path& p) { return oldRoot.Append(p); }, log_);
  if (util::Error err = repo->DeleteAllTask(); !err.ok()) return err;
  store::SessionRecord record;
  record.FolderId = folderId;
  record.LocalRootPath = localRoot.String();
  record.RemoteRootPath = remoteRoot.AsPath().String();
  record.RemoteRootFileId = remoteRoot.FileID;
  record.CreateTime = util::Clock::Default()->NowUnix();
  auto made = repo->NewSession(record);
  if (!made.ok()) return made.error();
  return std::make_shared<CopySession>(ctx, deps_, repo, *made);
}

void CopyEngine::runPass(util::Context ctx) {
  auto session = prepareSession(ctx);
  if (!session.ok()) {
    log_.Errorf("failed to create session: %v", session.error());
    // The run ends first, so that the stop the error causes finds no run to wait for.
    finishPass();
    deps_.helper->HandleError(core::NewErrStop(session.error()));
    return;
  }
  (*session)->Run();
  session->reset();
  finishPass();
}

std::shared_ptr<core::FolderEngine> NewCopyEngine(CopyDeps deps) {
  return std::make_shared<CopyEngine>(std::move(deps));
}

}  // namespace syncagent::copy
