#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "core/holder.h"
#include "core/sync_errors.h"
#include "folder/folder.h"
#include "sync/merge_engine.h"
#include "sync/propagator_impl.h"

namespace syncagent::folder {

namespace {

// The engine of copy folders until the copy engine exists: every run stops the folder with a
// message saying so, instead of pretending to have copied anything.
class missingCopyEngine final : public core::MergeEngine {
 public:
  explicit missingCopyEngine(std::shared_ptr<core::FolderHelper> helper)
      : helper_(std::move(helper)) {}
  ~missingCopyEngine() override {
    if (pass_.joinable()) pass_.join();
  }

  // A pass runs on its own thread, as a real engine's does: the folder is not to be called back
  // from inside StartMerge.
  void StartMerge(core::ChangedFiles) override {
    if (pass_.joinable()) pass_.join();
    report(core::MergeEngineRunning);
    pass_ = std::thread([this] {
      report(core::MergeEngineIdle);
      helper_->HandleError(core::NewErrStop(util::Error("复制模式的同步引擎尚不可用")));
    });
  }
  void Stop() override { report(core::MergeEngineCanceled); }
  bool IsBusy() override { return false; }
  void MarkNeedRescan() override {}
  bool NeedRescan() override { return false; }
  void AddSelfTouchedFile(const model::Path&) override {}
  bool IsSelfTouchedFile(const model::Path&) override { return false; }
  void RegisterStatusChangeHandle(StatusHandler handler) override {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
  }

 private:
  void report(std::string_view s) {
    StatusHandler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      h = handler_;
    }
    if (h) h(std::string(s));
  }

  std::shared_ptr<core::FolderHelper> helper_;
  std::thread pass_;
  std::mutex mu_;
  StatusHandler handler_;
};

}  // namespace

EngineFactory DefaultEngineFactory(double maxDeleteShare) {
  return [maxDeleteShare](
             const EngineParts& parts) -> util::Result<std::shared_ptr<core::MergeEngine>> {
    if (parts.config.SyncMode != model::SyncModeDual) {
      return std::shared_ptr<core::MergeEngine>(std::make_shared<missingCopyEngine>(parts.helper));
    }
    if (!parts.holder) return util::Error("no service holder for the two-way engine");
    sync::MergeEngineSettings settings;
    settings.deletionGuard.maxDeleteShare = maxDeleteShare;
    std::shared_ptr<core::MergeEngine> engine = sync::NewMergeEngine(
        parts.helper, parts.holder->LocalFs(), parts.holder->RemoteFs(), parts.holder->Account(),
        parts.holder->EventWriter(), sync::NewPropagatorFactory(), settings);
    return engine;
  };
}

void ConfirmUserStart(core::MergeEngine& engine) {
  if (auto* twoWay = dynamic_cast<sync::mergeEngineImpl*>(&engine)) twoWay->ConfirmDeletions();
}

}  // namespace syncagent::folder
