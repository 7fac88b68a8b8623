// The task session of user-requested transfers: rows hold absolute local paths and remote ids,
// so paths pass through unchanged; resume records live in the transfer database; reports go to
// the controller's reporter, and every progress bar's speed counter is a child of one root
// counter.
// Failures: none of its own. `GetJournalRepo` is a programming error here (there is no journal).
// Thread-safety: every operation may be called from many tasks at once.
#pragma once

#include <memory>
#include <string>

#include "transfer/task.h"
#include "util/speedometer.h"

namespace syncagent::transfer {

class transferSession final : public Session {
 public:
  transferSession(std::shared_ptr<store::TaskRepo> repo, std::shared_ptr<core::Progress> progress,
                  std::shared_ptr<util::Speedometer> rootSpeed, std::string tempDir)
      : repo_(std::move(repo)),
        progress_(std::move(progress)),
        rootSpeed_(std::move(rootSpeed)),
        tempDir_(std::move(tempDir)) {}

  std::shared_ptr<store::Db> GetJournalRepo() override;
  model::Path GetLocalAbsPath(const model::Path& p) override { return p; }
  model::RemotePath GetRemoteAbsPath(const model::RemotePath& p) override { return p; }
  std::shared_ptr<store::TaskRepo> GetTaskRepo() override { return repo_; }
  void NoticeTaskFinish(const store::TaskSummaryInfo& summary, bool success) override {
    progress_->NoticeTaskFinish(summary, success);
  }
  void PauseTask(const store::TaskSummaryInfo& summary, const std::string& message) override {
    progress_->PauseTask(summary, message);
  }
  std::shared_ptr<core::Progress> Progress() override { return progress_; }
  std::unique_ptr<core::Progressbar> newProgressbar(const store::TaskSummaryInfo& summary,
                                                    const core::TaskStage& stage,
                                                    core::Progressbar::Callback callback) override {
    return core::NewProgressbar(progress_, summary, stage, rootSpeed_, std::move(callback));
  }
  std::string EncryptTempDir() override { return tempDir_; }

 private:
  std::shared_ptr<store::TaskRepo> repo_;
  std::shared_ptr<core::Progress> progress_;
  std::shared_ptr<util::Speedometer> rootSpeed_;
  std::string tempDir_;
};

}  // namespace syncagent::transfer
