// The rig of the copy-folder tests: a copy folder as the agent runs it (NewFolder over a logged-in
// holder, the default engine factory, its run timer with a fixed local time of day and a
// one-second interval) against drive-emulator, with the two-way rig's helpers to shape and compare
// both sides. Runs are counted from the folder's status reports ("scanning" → "listening" or
// "stopped").
// Threads: the rig belongs to the test's thread; the status handler runs on the folder's threads
// and hands over under the rig's lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "core/holder.h"
#include "folder/folder.h"
#include "integration/core/holder_rig.h"
#include "integration/sync/two_way_rig.h"
#include "store/task_repo.h"
#include "support/fake_clock.h"

namespace syncagent::copytest {

using namespace std::chrono_literals;

// Today at `hour`:00 local time.
inline std::chrono::system_clock::time_point TodayAt(int hour) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class CopyRig : public sync::TwoWayRig {
 protected:
  void SetUp() override {
    TwoWayRig::SetUp();
    if (HasFatalFailure()) return;
    engine.reset();  // the folder runs its own engine and journal
    helper.reset();
    journal.reset();
    holder = core::testrig::LoggedInHolder(*emu_, tmp_.Path() / "data", "alice", "pw-alice");
    ASSERT_TRUE(holder);
    options.changeDelay = 100ms;
    options.startDelay = 50ms;
    options.scheduler.clock = testsupport::FakeClock(TodayAt(12)).Shared();
    options.copySettings.idleWait = 200ms;
    options.copySettings.exchangeRetryDelay = 50ms;
  }
  void TearDown() override {
    folder.reset();
    if (holder) holder->Close();
    TwoWayRig::TearDown();
  }

  // Builds and starts the folder; runs begin a second later (inside the window).
  void StartFolder(model::SyncMode mode, const std::string& schedule = "@scheduler 08:00-18:00 1s",
                   const std::string& extra = "") {
    model::SyncConfig config;
    config.SyncMode = mode;
    config.LocalPath = model::NewPath(localRoot().string());
    config.RemotePath = remoteRoot;
    config.Scheduler = schedule;
    config.ExtraData = extra;
    config.CreateTime = 1600000000;
    config.FolderId = 1;
    config.FileEncrypt = encrypt;
    folder::FolderCallbacks cbs;
    cbs.statusHandler = [this](const folder::FolderMsg& m) {
      std::lock_guard<std::mutex> l(runMu_);
      if (m.status == core::FolderStatus::Scanning) ++started_;
      if ((m.status == core::FolderStatus::Listening || m.status == core::FolderStatus::Stopped) &&
          started_ > ended_)
        ++ended_;
      runCv_.notify_all();
    };
    cbs.networkIsBroken = [this] { ++networkBroken; };
    auto f = folder::NewFolder(config, holder, cbs, options);
    ASSERT_TRUE(f.ok()) << f.error().String();
    folder = *f;
    folder->Start(false);
  }

  int RunsEnded() {
    std::lock_guard<std::mutex> l(runMu_);
    return ended_;
  }
  int RunsStarted() {
    std::lock_guard<std::mutex> l(runMu_);
    return started_;
  }
  // Waits until `n` more runs than now have ended.
  bool WaitRuns(int n, std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> l(runMu_);
    int target = ended_ + n;
    return runCv_.wait_for(l, limit, [&] { return ended_ >= target; });
  }

  template <class F>
  bool Eventually(F cond, std::chrono::milliseconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (cond()) return true;
    }
    return cond();
  }

  // The folder's task database, opened beside the folder's own connection.
  std::unique_ptr<store::TaskRepo> TaskDb() {
    std::string file = (localRoot() / (".task-" + holder->Account()->GetUID() + ".db")).string();
    auto repo = store::NewTaskRepo(file);
    EXPECT_TRUE(repo.ok()) << repo.error().String();
    return repo.ok() ? std::move(*repo) : nullptr;
  }
  store::SessionRecord LastSession() {
    auto repo = TaskDb();
    if (!repo) return {};
    auto s = repo->RestoreLastSession(1);
    EXPECT_TRUE(s.ok());
    repo->CloseDb();
    return s.ok() ? *s : store::SessionRecord{};
  }

  // The sync-log rows of `mode`; only those of successful operations when `succeeded`.
  size_t SyncLogs(model::SyncMode mode, bool succeeded = false) {
    auto db = holder->CommonDb();
    if (!db.ok()) return 0;
    auto rows = (*db)->GetSyncLogs(0, 100000, model::Int(mode));
    if (!rows.ok()) return 0;
    return std::count_if(rows->begin(), rows->end(),
                         [&](const model::AutoBackupLog& r) { return !succeeded || r.EventState; });
  }

  void SetLocalMtime(const std::string& rel, int64_t unix) { SetLocalTime(rel, unix); }

  std::shared_ptr<core::Holder> holder;
  std::shared_ptr<folder::Folder> folder;
  folder::FolderSettings options;
  std::atomic<int> networkBroken{0};  // the folder reported the network broken
  bool encrypt = false;               // the folder encrypts what it uploads

 private:
  std::mutex runMu_;
  std::condition_variable runCv_;
  int started_ = 0;  // guarded by runMu_
  int ended_ = 0;    // guarded by runMu_
};

}  // namespace syncagent::copytest
