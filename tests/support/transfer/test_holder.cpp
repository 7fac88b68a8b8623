#include "support/transfer/test_holder.h"

#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "store/common_db.h"
#include "store/task_repo.h"

namespace syncagent::testsupport {

// Affects later errors only: turning it off does not end a check already under way, which takes
// Resume.
void FakeNetworkChecker::SetBreakOnNetworkError(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  breakOnNetworkError_ = on;
}

void FakeNetworkChecker::Resume() {
  // The callbacks are copied under the lock and run after its release, because one that registers,
  // unregisters or reports an error would otherwise deadlock on the mutex. They stay registered,
  // so a second Resume runs them again, in order of registration.
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    checking_ = false;
    for (auto& [id, f] : callbacks_) fns.push_back(f);
  }
  for (auto& f : fns) f();
}

int FakeNetworkChecker::NetworkErrors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return networkErrors_;
}

size_t FakeNetworkChecker::Registered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return callbacks_.size();
}

bool FakeNetworkChecker::AccumulateCheck(const util::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  // Other errors are neither counted nor able to start a check. Network errors are counted even
  // while breaking is off.
  if (!fs::IsNetworkError(err)) return false;
  ++networkErrors_;
  if (breakOnNetworkError_) checking_ = true;
  return breakOnNetworkError_;
}

bool FakeNetworkChecker::IsChecking() {
  std::lock_guard<std::mutex> lock(mu_);
  return checking_;
}

core::CallbackHandle FakeNetworkChecker::RegisterBrokenCallback(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_++;
  callbacks_[id] = std::move(f);
  // The handle gets a weak pointer, so it does not keep the checker alive. This needs a checker
  // owned by a shared_ptr, as Make creates it.
  return core::CallbackHandle(weak_from_this(), id);
}

void FakeNetworkChecker::unregister(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(id);
}

std::vector<RecordingProgress::Finish> RecordingProgress::Finishes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finishes_;
}

std::vector<std::string> RecordingProgress::Pauses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pauses_;
}

std::vector<std::string> RecordingProgress::Stages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stages_;
}

void RecordingProgress::Clear() {
  // One lock covers all three lists, so a concurrent report lands either wholly before the
  // clearing or wholly after it.
  std::lock_guard<std::mutex> lock(mu_);
  finishes_.clear();
  pauses_.clear();
  stages_.clear();
}

void RecordingProgress::NoticeTaskFinish(const store::TaskSummaryInfo& summary, bool success) {
  std::lock_guard<std::mutex> lock(mu_);
  finishes_.push_back({summary, success});
}

void RecordingProgress::PauseTask(const store::TaskSummaryInfo& summary,
                                  const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  // Path "/a" with message "offline" is recorded as "/a: offline".
  pauses_.push_back(summary.Path + ": " + message);
}

void RecordingProgress::ReportProgress(const store::TaskSummaryInfo&, const core::TaskStage& stage,
                                       int, int64_t) {
  std::lock_guard<std::mutex> lock(mu_);
  stages_.push_back(std::string(core::ToString(stage)));
}

util::Result<std::shared_ptr<TestHolder>> TestHolder::Make(const TestHolderOptions& options) {
  auto h = std::make_shared<TestHolder>();
  sdk::Builder b;
  b.WithEndPointer(options.endpoint).WithCredential({options.username, options.password});
  if (options.httpClient) b.WithHttpClient(options.httpClient);
  // With both limits at 0 the builder is left alone. If just one is set, both are passed, the
  // other as 0.
  if (options.uploadLimit != 0 || options.downloadLimit != 0) {
    b.WithSpeedLimit(options.uploadLimit, options.downloadLimit);
  }
  auto api = b.Build();
  if (!api.ok()) return api.error();
  h->api_ = *api;
  auto info = h->api_->GetAppInfo();
  if (!info.ok()) return info.error();
  // Only the exact name "OSS" selects the OSS type; any other answer counts as local storage.
  h->storageType_ = info->DataSourceName == "OSS" ? fs::kStorageTypeOss : fs::kStorageTypeLocal;
  auto common = store::NewCommonDb(options.dataDir + "/backup_1.db");
  if (!common.ok()) return common.error();
  h->common_ = std::move(*common);
  auto repo = store::NewTaskRepo(options.dataDir + "/file_transfer_1.db");
  if (!repo.ok()) return repo.error();
  h->repo_ = std::move(*repo);
  h->events_ = core::NewEventQueue();
  h->checker_ = std::make_shared<FakeNetworkChecker>();
  return h;
}

std::shared_ptr<fs::LocalFs> TestHolder::LocalFs() { return fs::NewLocalFs(); }

std::shared_ptr<fs::RemoteFs> TestHolder::RemoteFs() {
  return fs::NewRemoteFs(api_, storageType_);
}

}  // namespace syncagent::testsupport
