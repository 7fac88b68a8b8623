#include "transfer/copy_engine.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/sync_errors.h"
#include "store/task_repo.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::transfer {

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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
  void RegisterStatusChangeHandle(StatusHandler handler) override;

 private:
  void runPass(util::Context ctx);
  util::Result<std::shared_ptr<CopySession>> prepareSession(const util::Context& ctx);
  // Ends the run: "canceling" → "canceled", "running" → "idle".
  void finishPass();
  core::MergeEngineStatus status();
  void setStatus(std::string_view status);
  void report(const core::MergeEngineStatus& status);

  CopyEnv env_;
  util::Logger log_{"CopyerMergeEngine"};

  // Taken before mu_ by every status change, held while reporting so reports keep their order.
  std::recursive_mutex reportMu_;
  std::mutex mu_;  // guards status_, cancel_, handler_, thread_, finished_
  core::MergeEngineStatus status_{core::MergeEngineIdle};
  std::optional<util::Context> cancel_;
  StatusHandler handler_;
  std::thread thread_;
  std::vector<std::thread> finished_;  // run threads that ended on their own thread's call
  std::atomic<bool> needRescan_{false};
};

copyerMergeEngine::~copyerMergeEngine() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::recursive_mutex> r(reportMu_);
    std::lock_guard<std::mutex> l(mu_);
    handler_ = nullptr;
    if (cancel_) cancel_->Cancel();
    threads = std::move(finished_);
    if (thread_.joinable()) threads.push_back(std::move(thread_));
  }
  for (auto& t : threads) t.join();
}

void copyerMergeEngine::RegisterStatusChangeHandle(StatusHandler handler) {
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(handler);
}

core::MergeEngineStatus copyerMergeEngine::status() {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}

bool copyerMergeEngine::IsBusy() {
  std::lock_guard<std::mutex> l(mu_);
  return status_ != core::MergeEngineIdle && status_ != core::MergeEngineCanceled;
}

void copyerMergeEngine::setStatus(std::string_view s) {
  {
    std::lock_guard<std::mutex> l(mu_);
    status_ = std::string(s);
  }
  report(std::string(s));
}

void copyerMergeEngine::report(const core::MergeEngineStatus& s) {
  StatusHandler handler;
  {
    std::lock_guard<std::mutex> l(mu_);
    handler = handler_;
  }
  if (handler) handler(s);
}

void copyerMergeEngine::StartMerge(core::ChangedFiles) {
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  std::thread previous;
  util::Context ctx = util::Context::Background().WithCancel();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (status_ != core::MergeEngineIdle && status_ != core::MergeEngineCanceled) {
      log_.Errorf("copyer-merge-engine is busy (%v), run not started", status_);
      return;
    }
    needRescan_ = false;
    status_ = std::string(core::MergeEngineRunning);
    cancel_ = ctx;
    previous = std::move(thread_);
  }
  // The previous run has reported its end; its thread has only to return.
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) {
      std::lock_guard<std::mutex> l(mu_);
      finished_.push_back(std::move(previous));
    } else {
      previous.join();
    }
  }
  report(std::string(core::MergeEngineRunning));
  std::lock_guard<std::mutex> l(mu_);
  thread_ = std::thread(&copyerMergeEngine::runPass, this, ctx);
}

void copyerMergeEngine::Stop() {
  log_.Infof("enter copyer-merge-engine stop function");
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  core::MergeEngineStatus s = status();
  if (s == core::MergeEngineIdle) {
    setStatus(core::MergeEngineCanceled);
  } else if (s == core::MergeEngineRunning) {
    {
      std::lock_guard<std::mutex> l(mu_);
      status_ = std::string(core::MergeEngineCanceling);
      if (cancel_) cancel_->Cancel();
    }
    report(std::string(core::MergeEngineCanceling));
    log_.Infof("called copyer-merge-engine stop function");
  } else if (s == core::MergeEngineCanceling) {
    log_.Infof("copyer-merge-engine status is canceling");
  } else {
    log_.Infof("copyer-merge-engine status is canceled");
    report(std::string(core::MergeEngineCanceled));
  }
}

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
  bool sameRoots = last->LocalRootPath == localRoot.String() &&
                   last->RemoteRootPath == remoteRoot.AsPath().String() &&
                   last->RemoteRootFileId == remoteRoot.FileID;
  if (last->IsValid() && !last->IsFinished() && last->DiscoveryFinish && sameRoots) {
    log_.Infof("resume session %v", last->Id);
    // Rows an interruption left "running" were never booked: they run again.
    if (util::Error err = repo->ClearRunningStatusOfAllTask(); !err.ok()) return err;
    auto session = std::make_shared<CopySession>(ctx, env_, repo, *last);
    session->Progress()->SetTotalTask(repo->GetTaskCount());
    return session;
  }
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
  session->reset();
  finishPass();
}

void copyerMergeEngine::finishPass() {
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  core::MergeEngineStatus next;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (status_ == core::MergeEngineCanceling) {
      next = std::string(core::MergeEngineCanceled);
    } else if (status_ == core::MergeEngineRunning) {
      next = std::string(core::MergeEngineIdle);
    } else {
      log_.Errorf("illegal merge-engine status: %v", status_);
      return;
    }
    status_ = next;
    cancel_.reset();
  }
  report(next);
}

}  // namespace

std::shared_ptr<core::MergeEngine> NewCopyerMergeEngine(CopyEnv env) {
  return std::make_shared<copyerMergeEngine>(std::move(env));
}

}  // namespace syncagent::transfer
