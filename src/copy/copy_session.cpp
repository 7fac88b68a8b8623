#include "copy/copy_session.h"

#include <chrono>

#include "copy/copy_discovery.h"
#include "copy/task_pool.h"
#include "core/sync_errors.h"
#include "store/db.h"
#include "store/task_repo.h"
#include "util/assert.h"
#include "util/format.h"

namespace syncagent::copy {

namespace {

model::Direction directionOf(model::SyncMode mode) {
  switch (mode) {
    case model::SyncModeUp:
    case model::SyncModeDailyUp:
      return model::Direction::Up;
    case model::SyncModeDown:
    case model::SyncModeDailyDown:
      return model::Direction::Down;
    default:
      util::AssertFail(util::Format("copy session of sync mode %d", model::Int(mode)));
  }
}

template <class F>
std::chrono::milliseconds timed(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace

CopySession::CopySession(util::Context ctx, CopyDeps deps, std::shared_ptr<store::TaskRepo> repo,
                         store::SessionRecord record)
    : ctx_(std::move(ctx)),
      deps_(std::move(deps)),
      repo_(std::move(repo)),
      journal_(deps_.helper->GetDb()),
      log_(core::FolderLog(*deps_.helper, "CopySession")),
      mode_(deps_.helper->GetSyncMode()),
      direction_(directionOf(mode_)),
      rootSpeed_(util::NewSpeedometer()),
      progress_(
          core::NewCopyProgress(deps_.events, model::NewPath(record.LocalRootPath), rootSpeed_)),
      record_(std::move(record)) {
  pool_ = std::make_unique<TaskPool>(*this);
}

CopySession::~CopySession() = default;

std::shared_ptr<store::Db> CopySession::GetJournalRepo() { return journal_; }

model::Path CopySession::GetLocalAbsPath(const model::Path& p) { return LocalRoot().Append(p); }

model::RemotePath CopySession::GetRemoteAbsPath(const model::RemotePath& p) {
  return model::RemotePath(RemoteRootPath().Append(p.AsPath()), p.FileID, 0);
}

void CopySession::NoticeTaskFinish(const store::TaskSummaryInfo& summary, bool success) {
  progress_->NoticeTaskFinish(summary, success);
}

std::unique_ptr<core::Progressbar> CopySession::newProgressbar(
    const store::TaskSummaryInfo& summary, const core::TaskStage& stage,
    core::Progressbar::Callback callback) {
  return core::NewProgressbar(progress_, summary, stage, rootSpeed_, std::move(callback));
}

std::string CopySession::EncryptTempDir() { return deps_.encryptTempDir; }

bool CopySession::DiscoveryFinished() {
  std::lock_guard<std::mutex> lock(mu_);
  return record_.DiscoveryFinish;
}

void CopySession::SetRemotePathInfo(const model::PathStack& stack,
                                    const model::FileVerboseInfo& verbose) {
  std::lock_guard<std::mutex> lock(mu_);
  remoteStack_ = stack;
  remoteVerbose_ = verbose;
}

model::FileVerboseInfo CopySession::GetRemotePathVerboseInfo() {
  std::lock_guard<std::mutex> lock(mu_);
  return remoteVerbose_;
}

bool CopySession::IsRemotePathFetched() {
  std::lock_guard<std::mutex> lock(mu_);
  return !remoteStack_.IsEmpty();
}

void CopySession::ReportError(const util::Error& err) { deps_.helper->HandleError(err); }

void CopySession::Abort(const util::Error& err) {
  aborted_ = true;
  ReportError(err);
}

void CopySession::ReportShortage(const util::Error& err) {
  if (!shortageReported_.exchange(true)) ReportError(err);
}

void CopySession::Run() {
  if (!DiscoveryFinished()) {
    auto took = timed([&] { RunCopyDiscovery(*this, *pool_); });
    log_.Infof("discovery time usage: %v ms", took.count());
    if (ctx_.Done() || aborted_) return;
    discoveryFinish();
  }
  if (ctx_.Done() || !DiscoveryFinished()) return;
  bool complete = false;
  auto took = timed([&] {
    RunCopyPropagation(*this, *pool_);
    complete = pool_->Settle();
  });
  log_.Infof("propagator time usage: %v ms", took.count());
  if (ctx_.Done() || !complete) {
    log_.Infof("session %v left unfinished: rows remain for the next run", record_.Id);
    return;
  }
  if (mode_ == model::SyncModeDailyUp && !handOver()) return;
  propagatorFinish();
}

bool CopySession::handOver() {
  auto ids = repo_->GetTaskIds();
  if (!ids.ok()) {
    log_.Errorf("failed to get success task id list: %v", ids.error());
    return false;
  }
  std::vector<int64_t> files;
  for (int64_t id : *ids) {
    if (id > 0) files.push_back(id);
  }
  if (files.empty()) return true;
  if (!deps_.fileExchange) {
    log_.Errorf("failed to file-exchange: %v", "no file exchange for this folder");
    return false;
  }
  util::Error err;
  for (int attempt = 0; attempt < std::max(1, deps_.settings.exchangeAttempts); ++attempt) {
    err = deps_.fileExchange->GiveFileTo(files);
    if (err.ok()) return true;
    log_.Errorf("failed to file-exchange: %v", err);
    if (ctx_.WaitFor(deps_.settings.exchangeRetryDelay)) return false;
  }
  // The session stays unfinished: the next run hands the files over again.
  ReportError(err);
  return false;
}

void CopySession::discoveryFinish() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ctx_.Done()) return;
  if (util::Error err = repo_->FinishDiscovery(record_.Id); !err.ok()) {
    log_.Errorf("failed to change discovery part of session to finished: %v", err);
    return;
  }
  record_.DiscoveryFinish = true;
}

void CopySession::propagatorFinish() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!record_.DiscoveryFinish) util::AssertFail("session finished before its discovery");
  if (ctx_.Done()) return;
  if (util::Error err = repo_->FinishSession(record_.Id); !err.ok()) {
    log_.Errorf("failed to change session to finish status: %v", err);
    return;
  }
  record_.PropagateFinish = true;
}

}  // namespace syncagent::copy
