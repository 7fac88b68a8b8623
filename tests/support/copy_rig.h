// The rig of the copy-folder tests: a drive pair with a logged-in holder, and a copy folder as the
// agent runs it (NewFolder over the holder, the default engine factory, so the copy engine and no
// two-way engine; its run timer on a fake clock fixed at noon local time with a one-second
// interval). Runs are counted from the folder's status reports ("scanning" → "listening" or
// "stopped").
// Threads: the rig belongs to the test's thread; the status handler runs on the folder's threads
// and hands over under the rig's lock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "core/holder.h"
#include "folder/folder.h"
#include "store/common_db.h"
#include "store/task_repo.h"
#include "support/drive_pair.h"
#include "support/fake_clock.h"

namespace syncagent::testsupport {

// Today (or `days` later) at `hour`:00 local time.
inline std::chrono::system_clock::time_point TodayAt(int hour, int days = 0) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = hour;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class CopyRig {
 public:
  CopyRig() = default;
  CopyRig(const CopyRig&) = delete;
  CopyRig& operator=(const CopyRig&) = delete;

  // Opens the drive pair for the running test and logs in; the folder is built by StartFolder.
  void Open() {
    using namespace std::chrono_literals;
    drive.OpenForTest();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(drive.LogIn());
    clock = std::make_shared<FakeClock>(TodayAt(12));
    options.changeDelay = 100ms;
    options.startDelay = 50ms;
    options.scheduler.clock = clock;
    options.copySettings.idleWait = 200ms;
    options.copySettings.exchangeRetryDelay = 50ms;
  }
  void Close() {
    folder.reset();
    drive.Close();
  }

  // Builds and starts the folder; runs begin a second later (inside the window).
  void StartFolder(model::SyncMode mode, const std::string& schedule = "@scheduler 08:00-18:00 1s",
                   const std::string& extra = "") {
    model::SyncConfig config;
    config.SyncMode = mode;
    config.LocalPath = model::NewPath(drive.LocalRoot().string());
    config.RemotePath = drive.remoteRoot;
    config.Scheduler = schedule;
    config.ExtraData = extra;
    config.CreateTime = 1600000000;
    config.FolderId = 1;
    config.FileEncrypt = encrypt;
    folder::FolderCallbacks cbs;
    cbs.statusHandler = [this](const folder::FolderMsg& m) {
      std::lock_guard<std::mutex> l(mu_);
      if (m.status == core::FolderStatus::Scanning) ++started_;
      if ((m.status == core::FolderStatus::Listening || m.status == core::FolderStatus::Stopped) &&
          started_ > ended_)
        ++ended_;
      cv_.notify_all();
    };
    cbs.networkIsBroken = [this] { ++networkBroken; };
    auto f = folder::NewFolder(config, drive.holder, cbs, options);
    ASSERT_TRUE(f.ok()) << f.error().String();
    folder = *f;
    folder->Start(false);
  }

  int RunsEnded() {
    std::lock_guard<std::mutex> l(mu_);
    return ended_;
  }
  int RunsStarted() {
    std::lock_guard<std::mutex> l(mu_);
    return started_;
  }
  // Waits until `n` more runs than now have ended.
  bool WaitRuns(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(mu_);
    int target = ended_ + n;
    return cv_.wait_for(l, limit, [&] { return ended_ >= target; });
  }

  // The folder's task database, opened beside the folder's own connection.
  std::unique_ptr<store::TaskRepo> TaskDb() {
    std::string file =
        (drive.LocalRoot() / (".task-" + drive.holder->Account()->GetUID() + ".db")).string();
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
    auto db = drive.holder->CommonDb();
    if (!db.ok()) return 0;
    auto rows = (*db)->GetSyncLogs(0, 100000, model::Int(mode));
    if (!rows.ok()) return 0;
    return std::count_if(rows->begin(), rows->end(),
                         [&](const model::AutoBackupLog& r) { return !succeeded || r.EventState; });
  }

  DrivePair drive;
  std::shared_ptr<FakeClock> clock;  // the run timer's clock
  std::shared_ptr<folder::Folder> folder;
  folder::FolderSettings options;
  std::atomic<int> networkBroken{0};  // the folder reported the network broken
  bool encrypt = false;               // the folder encrypts what it uploads

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;  // guarded by mu_
  int ended_ = 0;    // guarded by mu_
};

}  // namespace syncagent::testsupport
