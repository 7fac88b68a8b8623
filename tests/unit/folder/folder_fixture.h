// Doubles for folder and folder-manager tests: a holder assembled from real local pieces (common
// database in a temporary directory, local file system, event queue, network checker with a probe
// the test controls) and an engine whose passes the test can hold, release and watch.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/account.h"
#include "core/events.h"
#include "core/folder_engine.h"
#include "core/holder.h"
#include "core/network_checker.h"
#include "core/sync_errors.h"
#include "folder/folder.h"
#include "fs/local_fs.h"
#include "sdk/errors.h"
#include "store/common_db.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace syncagent::folder::testing {

using namespace std::chrono_literals;

// Gives fixed answers without any login or service. The database paths are empty because
// TestHolder opens its common database in its own directory and does not ask the account.
class FakeAccount : public core::Account {
 public:
  util::Error Init() override { return {}; }
  std::string GetUID() override { return "u1"; }
  core::StorageType GetStorageType() override { return std::string(core::StorageTypeLocal); }
  model::HashMethod GetHashMethod() override { return "sha1"; }
  model::Path GetCommonDbPath(std::string_view) override { return {}; }
  model::Path GetFileTransferDbPath(std::string_view) override { return {}; }
  // An empty optional means no figure at all, which differs from zero bytes free.
  std::optional<int64_t> LocalFreeStorageSize(const std::string&) override { return {}; }
  std::optional<int64_t> RemoteFreeStorageSize(int64_t, bool) override { return {}; }
};

// The network is "down" while `down` is set; the checker's probe answers accordingly.
class TestHolder : public core::Holder {
 public:
  // The probe copies the shared pointer down_, so the flag stays valid for as long as the checker
  // keeps the probe. Members are initialised in declaration order, so down_ must stay declared
  // above checker_, or the lambda would copy a pointer not yet constructed.
  explicit TestHolder(const std::filesystem::path& dir)
      : dir_(dir),
        events_(core::NewEventQueue()),
        checker_(core::NewNetworkChecker(
            [down = down_] {
              return down->load()
                         ? sdk::MakeNetworkError("probe", util::Error("unreachable"), ENETUNREACH)
                         : util::Error();
            },
            core::NetworkCheckerSettings{20ms})) {}
  // Close() below does nothing, so the checker is shut down here, before the members are
  // destroyed.
  ~TestHolder() override { checker_->Close(); }

  std::shared_ptr<sdk::APIv3> Api() override { return nullptr; }
  std::shared_ptr<core::Account> Account() override { return account_; }
  // Opens the database on first use and hands the same one to later callers; the lock keeps two
  // threads from opening it twice. A failed open leaves commonDb_ null, so the next call tries
  // again.
  util::Result<std::shared_ptr<store::CommonDb>> CommonDb() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!commonDb_) {
      auto db = store::NewCommonDb((dir_ / "common.db").string());
      if (!db.ok()) return db.error();
      commonDb_ = std::move(*db);
    }
    return commonDb_;
  }
  util::Result<std::shared_ptr<store::TaskRepo>> GetTransferDb() override {
    return util::Error("no transfer database here");
  }
  std::shared_ptr<fs::LocalFs> LocalFs() override { return fs::NewLocalFs(); }
  std::shared_ptr<fs::RemoteFs> RemoteFs() override { return nullptr; }
  // Writer and reader are the same queue, so a test can read through Events() what the folder
  // sent.
  std::shared_ptr<core::EventSender> EventWriter() override { return events_; }
  std::shared_ptr<core::EventReader> EventReader() override { return events_; }
  std::shared_ptr<core::NetworkChecker> GetNetworkChecker() override { return checker_; }
  void SetLanguage(const std::string&) override {}
  void Close() override {}

  std::shared_ptr<core::EventQueue> Events() { return events_; }
  // Changes only what the probe answers from its next run on; a test has to wait for the checker
  // to notice.
  void SetNetworkDown(bool down) { down_->store(down); }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<std::atomic<bool>> down_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<core::Account> account_ = std::make_shared<FakeAccount>();
  std::shared_ptr<core::EventQueue> events_;
  std::shared_ptr<core::NetworkChecker> checker_;
  std::mutex mu_;
  std::shared_ptr<store::CommonDb> commonDb_;
};

// An engine whose passes run on their own thread. A pass ends by itself after `passTime` unless
// `hold` is set (then it waits for Release or Stop); every pass's change set is recorded.
class FakeEngine : public core::FolderEngine {
 public:
  explicit FakeEngine(std::shared_ptr<core::FolderHelper> helper) : helper_(std::move(helper)) {}
  // The pass thread uses this object's members, so it must end before they go, and destroying a
  // joinable std::thread would terminate the process. A cancelled pass still reports its end, so
  // whatever the handler refers to must be alive here.
  ~FakeEngine() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancel_ = true;
    }
    cond_.notify_all();
    if (pass_.joinable()) pass_.join();
  }

  // Joins the previous pass first, so passes never overlap, and the call blocks while a held pass
  // is still waiting. It must not be called from the pass's own thread, for example in the status
  // handler, because a thread cannot join itself.
  void StartMerge(core::ChangedFiles changed) override {
    if (pass_.joinable()) pass_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded at the start, so Passes() and WaitPasses count passes begun, not finished.
      passes_.push_back(changed);
      status_ = core::EngineStatus::Running;
      // A Stop or Release that came before this pass has no effect on it.
      cancel_ = false;
      release_ = false;
    }
    cond_.notify_all();
    // Sent on the caller's thread before the pass thread exists, so Running is reported ahead of
    // the pass's end.
    report(core::EngineStatus::Running);
    pass_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      // hold_ is read once, as the wait begins: call Hold(true) before the pass starts, and use
      // Release, not Hold(false), to end a wait. A held pass gives up after an hour.
      cond_.wait_for(lock, hold_ ? 1h : passTime_, [&] { return cancel_ || release_; });
      if (errorToReport_.has_value()) {
        // Taken out of the slot so that only one pass reports it. The lock is dropped for the call
        // because mu_ is not recursive and the helper may call back into Stop().
        auto err = *errorToReport_;
        errorToReport_.reset();
        lock.unlock();
        helper_->HandleError(err);
        lock.lock();
        // Leaves time for a Stop() in response to the error; it returns at once if cancel_ or
        // release_ is already set.
        cond_.wait_for(lock, hold_ ? 1h : passTime_, [&] { return cancel_ || release_; });
      }
      // Cancelling wins when both flags are set. The status is stored before the report, so
      // IsBusy() is already false when the handler runs.
      core::EngineStatus end = cancel_ ? core::EngineStatus::Canceled : core::EngineStatus::Idle;
      status_ = end;
      lock.unlock();
      report(end);
    });
  }

  // Does not wait for the pass. A running one goes to Canceling and later reports Canceled itself;
  // an idle engine goes straight to Canceled. A second call during Canceling returns without a
  // report.
  void Stop() override {
    std::optional<core::EngineStatus> reported;
    {
      std::lock_guard<std::mutex> lock(mu_);
      switch (status_) {
        case core::EngineStatus::Running:
          status_ = core::EngineStatus::Canceling;
          cancel_ = true;
          break;
        case core::EngineStatus::Idle:
        case core::EngineStatus::Canceled:
          status_ = core::EngineStatus::Canceled;
          break;
        case core::EngineStatus::Canceling:
          return;
      }
      // Copied under the lock, since the pass may move status_ on to Canceled before the report
      // below.
      reported = status_;
    }
    cond_.notify_all();
    report(*reported);
  }

  // Canceling still counts as busy, because the pass thread has not finished.
  bool IsBusy() override {
    std::lock_guard<std::mutex> lock(mu_);
    return status_ == core::EngineStatus::Running || status_ == core::EngineStatus::Canceling;
  }
  void MarkNeedRescan() override {}
  bool NeedRescan() override { return false; }
  void AddSelfTouchedFile(const model::Path&) override {}
  bool IsSelfTouchedFile(const model::Path&) override { return false; }
  void RegisterStatusChangeHandle(StatusHandler h) override {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  // Clears the held deletions just as RestoreDeletions does, so only the two counters tell which
  // one the folder chose.
  void ConfirmDeletions() override {
    ++confirmations_;
    std::lock_guard<std::mutex> lock(mu_);
    held_ = {};
  }
  void RestoreDeletions() override {
    ++restores_;
    std::lock_guard<std::mutex> lock(mu_);
    held_ = {};
  }
  core::HeldDeletions Held() override {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }
  // How often the folder confirmed / restored held-back deletions.
  int Confirmations() const { return confirmations_; }
  int Restores() const { return restores_; }
  // The next pass holds `n` local deletions and stops the folder as the deletion guard does.
  void HoldDeletions(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    // HoldDeletions(3) makes Held() show 3 and "held 3" at once, while the stop error with the
    // same text waits for a pass to report it.
    held_ = {n, 0, "held " + std::to_string(n)};
    errorToReport_ = core::NewErrStop(util::Error(held_.message));
  }

  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = hold;
  }
  // Frees the current pass only: hold_ stays set and StartMerge clears release_, so the next pass
  // waits again.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      release_ = true;
    }
    cond_.notify_all();
  }
  // The next pass reports `err` to the folder before it ends.
  void ReportError(util::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    // Shares one slot with HoldDeletions; the later call replaces an error not yet reported.
    errorToReport_ = std::move(err);
  }
  std::vector<core::ChangedFiles> Passes() {
    std::lock_guard<std::mutex> lock(mu_);
    return passes_;
  }
  // Polls every 10 ms and returns false on timeout, so callers should assert the result.
  bool WaitPasses(size_t n, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Passes().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Copies the handler under the lock and calls it outside, so it may call IsBusy() or Stop()
  // without deadlock.
  void report(core::EngineStatus s) {
    StatusHandler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      h = handler_;
    }
    if (h) h(s);
  }

  std::shared_ptr<core::FolderHelper> helper_;
  std::mutex mu_;
  std::condition_variable cond_;
  core::EngineStatus status_ = core::EngineStatus::Idle;
  std::atomic<int> confirmations_{0};
  std::atomic<int> restores_{0};
  core::HeldDeletions held_;
  bool cancel_ = false, release_ = false, hold_ = false;
  std::chrono::milliseconds passTime_{30};
  std::optional<util::Error> errorToReport_;
  std::vector<core::ChangedFiles> passes_;
  StatusHandler handler_;
  std::thread pass_;
};

// Engines made by the factory, by local root.
class EngineRegistry {
 public:
  // The factory captures this registry by pointer, so the registry must outlive it. A new engine
  // for the same root replaces the old entry.
  EngineFactory Factory() {
    return [this](const EngineParts& parts) -> util::Result<std::shared_ptr<core::FolderEngine>> {
      auto engine = std::make_shared<FakeEngine>(parts.helper);
      std::lock_guard<std::mutex> lock(mu_);
      engines_[parts.config.LocalPath.String()] = engine;
      return std::shared_ptr<core::FolderEngine>(engine);
    };
  }
  // Null when no engine was made for this root or it has already been destroyed.
  std::shared_ptr<FakeEngine> Of(const model::Path& root) {
    std::lock_guard<std::mutex> lock(mu_);
    return engines_[root.String()].lock();
  }

 private:
  std::mutex mu_;
  // Weak pointers, so the registry does not keep an engine alive after its folder lets go.
  std::map<std::string, std::weak_ptr<FakeEngine>> engines_;
};

// Short delays for tests; the regular two-way interval is long so only changes start passes.
inline FolderSettings TestFolderOptions(EngineRegistry& engines) {
  FolderSettings o;
  o.engineFactory = engines.Factory();
  o.changeDelay = 150ms;
  o.startDelay = 20ms;
  o.twoWayInterval = std::chrono::hours(1);
  o.scheduler.soonDelay = std::chrono::milliseconds(20);
  o.deleteRetryDelay = 20ms;
  return o;
}

// The local path is also the key under which EngineRegistry files the engine, so pass the same
// path to Of().
inline model::SyncConfig TwoWayConfig(const std::filesystem::path& local, std::string remote,
                                      int64_t remoteId) {
  model::SyncConfig c;
  c.SyncMode = model::SyncModeDual;
  c.LocalPath = model::NewPath(local.string());
  c.RemotePath = model::RemotePath(model::NewPath(remote), remoteId);
  c.CreateTime = 1;
  return c;
}

using testsupport::Eventually;

}  // namespace syncagent::folder::testing
