// The folder's status machine, change intake and housekeeping, over a fake engine.
#include "folder/folder.h"

#include <fstream>

#include "core/sync_errors.h"
#include "folder_fixture.h"
#include "sdk/errors.h"
#include "store/db.h"
#include "support/fake_clock.h"

namespace syncagent::folder::testing {
namespace {

using model::NewPath;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root());
    // Kept as a member so that a test can change an option before it calls make().
    options_ = TestFolderOptions(engines_);
  }

  std::filesystem::path root() const { return dir_ / "root"; }

  std::shared_ptr<Folder> make(model::SyncConfig config) {
    FolderCallbacks cb;
    cb.statusHandler = [this](const FolderMsg& m) {
      std::lock_guard<std::mutex> lock(mu_);
      statuses_.push_back(std::string(core::ToString(m.status)));
    };
    cb.networkIsBroken = [this] { networkBroken_ = true; };
    auto f = NewFolder(config, holder_, cb, options_);
    EXPECT_TRUE(f.ok()) << f.error().String();
    return f.ok() ? *f : nullptr;
  }
  std::shared_ptr<Folder> make() { return make(TwoWayConfig(root(), "/remote", 7)); }

  // Returns a copy taken under the lock, so the caller can look through it while new statuses
  // arrive.
  std::vector<std::string> statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  void write(const std::string& rel, const std::string& text = "x") {
    std::filesystem::create_directories((root() / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on its way to the
    // file before write() returns.
    std::ofstream(root() / rel) << text;
  }

  testsupport::TempDir dir_{"folder"};
  std::shared_ptr<TestHolder> holder_ = std::make_shared<TestHolder>(dir_.Path());
  EngineRegistry engines_;
  FolderSettings options_;
  std::mutex mu_;
  std::vector<std::string> statuses_;
  std::atomic<bool> networkBroken_{false};
};

TEST_F(FolderTest, FirstPassThenChangesCoalesceIntoOnePass) {
  auto folder = make();
  auto engine = engines_.Of(NewPath(root().string()));
  ASSERT_TRUE(engine->WaitPasses(1));  // the first pass comes by itself
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));

  write("a.txt");
  write("sub/b.txt");
  write(".hidden");      // ignored by the rules
  write("~$lock.docx");  // ignored by the rules
  ASSERT_TRUE(engine->WaitPasses(2));
  std::this_thread::sleep_for(400ms);  // no further pass follows
  auto passes = engine->Passes();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_TRUE(passes[1].count(NewPath("a.txt")));
  EXPECT_TRUE(passes[1].count(NewPath("sub/b.txt")));
  for (const auto& p : passes[1]) {
    EXPECT_EQ(p.String().find(".hidden"), std::string::npos);
    EXPECT_EQ(p.String().find("~$lock"), std::string::npos);
  }
  auto seen = statuses();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "scanning");
  EXPECT_EQ(seen[1], "listening");

  // "folder-status" events carry the folder's view.
  auto event = holder_->Events()->ReadFor(1s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Type, core::EventTypeFolderStatus);
}

TEST_F(FolderTest, ExcludedPathsScheduleNothingAndRemovingOneSyncsIt) {
  auto config = TwoWayConfig(root(), "/remote", 7);
  config.ExcludePaths = {NewPath("private")};
  auto folder = make(config);
  auto engine = engines_.Of(config.LocalPath);
  ASSERT_TRUE(engine->WaitPasses(1));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));

  write("private/secret.txt");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(engine->Passes().size(), 1u);

  ASSERT_TRUE(folder->DelExcludePath({NewPath("private")}).ok());
  ASSERT_TRUE(engine->WaitPasses(2));
  EXPECT_TRUE(engine->Passes()[1].count(NewPath("private")));
  EXPECT_TRUE(folder->Info().ExcludePaths.empty());
}

TEST_F(FolderTest, StopDuringAPassKeepsItsChangesForTheNextOne) {
  auto folder = make();
  auto engine = engines_.Of(NewPath(root().string()));
  ASSERT_TRUE(engine->WaitPasses(1));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  engine->Hold(true);
  write("a.txt");
  ASSERT_TRUE(engine->WaitPasses(2));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Scanning; }));

  folder->Stop("手动停止", false);
  ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
  EXPECT_EQ(folder->Info().FolderMsg, "手动停止");

  engine->Hold(false);
  folder->Start(false);
  ASSERT_TRUE(engine->WaitPasses(3));
  EXPECT_TRUE(engine->Passes()[2].count(NewPath("a.txt")));
}

TEST_F(FolderTest, StartWhileStoppingRestartsAndAStopAfterItSticks) {
  auto folder = make();
  auto engine = engines_.Of(NewPath(root().string()));
  ASSERT_TRUE(engine->WaitPasses(1));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  engine->Hold(true);
  write("a.txt");
  ASSERT_TRUE(engine->WaitPasses(2));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Scanning; }));

  // The engine takes its time to cancel: the folder stays "stopping" meanwhile.
  folder->Stop("", false);
  folder->Start(false);
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  EXPECT_GE(engine->Passes().size(), 2u);

  // stop → start → stop: stopped, and it stays so.
  engine->Hold(false);
  folder->Stop("", false);
  ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
  folder->Start(false);
  folder->Stop("", false);
  ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(folder->IsStopped());
}

TEST_F(FolderTest, ErrorsStopTheFolderOrTheNetwork) {
  auto folder = make();
  auto engine = engines_.Of(NewPath(root().string()));
  ASSERT_TRUE(engine->WaitPasses(1));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));

  // An error that must stop the folder.
  engine->ReportError(core::ErrRemoteRootDeleted);
  write("a.txt");
  ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
  EXPECT_EQ(folder->Info().FolderMsg, "云端目录已删除");

  // A "network down" error goes to the network: the manager's callback, not a stop of this one.
  folder->Start(false);
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  engine->ReportError(sdk::MakeNetworkError("connect", util::Error("refused"), ECONNREFUSED));
  write("b.txt");
  ASSERT_TRUE(Eventually([&] { return networkBroken_.load(); }));
  EXPECT_FALSE(folder->IsStopped());
}

// Held deletions are confirmed only by the user's start of a folder the guard stopped, or by the
// user's explicit choice; ordinary stops and starts confirm nothing.
TEST_F(FolderTest, OnlyTheUsersAnswerToTheGuardConfirmsHeldDeletions) {
  auto folder = make();
  auto engine = engines_.Of(NewPath(root().string()));
  ASSERT_TRUE(engine->WaitPasses(1));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  auto guardStop = [&](size_t passes) {
    ASSERT_TRUE(Eventually(
        [&] { return folder->Status() == core::FolderStatus::Listening && !engine->IsBusy(); }));
    engine->HoldDeletions(510);
    write("x" + std::to_string(passes) + ".txt");
    ASSERT_TRUE(engine->WaitPasses(passes));
    ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
    EXPECT_EQ(folder->Info().HeldLocalDeletes, 510);
    EXPECT_EQ(folder->Info().FolderMsg, "held 510");
  };

  // Ordinary stops and starts, the user's and the agent's own, confirm nothing.
  folder->Stop("", false);
  ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
  folder->Start(true);
  ASSERT_TRUE(engine->WaitPasses(2));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  guardStop(3);
  folder->Start(false);
  ASSERT_TRUE(engine->WaitPasses(4));
  EXPECT_EQ(engine->Confirmations(), 0);

  // Stopped by the guard, stopped again by the user: that start confirms nothing either.
  guardStop(5);
  folder->Stop("", false);
  folder->Start(true);
  ASSERT_TRUE(engine->WaitPasses(6));
  EXPECT_EQ(engine->Confirmations(), 0);

  // The user's start of the folder the guard stopped confirms exactly what it held.
  guardStop(7);
  folder->Start(true);
  ASSERT_TRUE(engine->WaitPasses(8));
  EXPECT_EQ(engine->Confirmations(), 1);
  EXPECT_EQ(folder->Info().HeldLocalDeletes, 0);

  // The explicit choices: restore, then nothing left to answer.
  guardStop(9);
  EXPECT_TRUE(folder->ResolveHeldDeletions(false).ok());
  EXPECT_EQ(engine->Restores(), 1);
  EXPECT_FALSE(folder->ResolveHeldDeletions(true).ok());
  EXPECT_EQ(engine->Confirmations(), 1);
}

TEST_F(FolderTest, DestroyRemovesTheDatabasesWithTheirSideFiles) {
  auto folder = make();
  auto engine = engines_.Of(NewPath(root().string()));
  ASSERT_TRUE(engine->WaitPasses(1));
  auto journal = root() / ".sync-u1.db";
  auto tasks = root() / ".task-u1.db";
  // The files are looked for first, since their absence at the end would prove nothing if they had
  // never been there.
  ASSERT_TRUE(std::filesystem::exists(journal));
  ASSERT_TRUE(std::filesystem::exists(tasks));
  // The databases run in write-ahead mode: their side files exist while they are open.
  ASSERT_TRUE(std::filesystem::exists(root() / ".sync-u1.db-shm"));
  ASSERT_TRUE(std::filesystem::exists(root() / ".task-u1.db-shm"));

  folder->Stop("", false);
  // Destroy is called only once the folder has really stopped, as Stop returns before that.
  ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
  folder->Destroy();
  // The removal is complete only after this wait, so the files are checked below it.
  folder->WaitUntilToDestroy();
  EXPECT_TRUE(folder->IsDestroyed());
  for (const char* name : {".sync-u1.db", ".sync-u1.db-wal", ".sync-u1.db-shm", ".task-u1.db",
                           ".task-u1.db-wal", ".task-u1.db-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(root() / name)) << name;
  }
  EXPECT_EQ(statuses().back(), "destroyed");
}

TEST_F(FolderTest, DirtyPathsAreLookedAtAgainSoon) {
  auto folder = make();
  auto engine = engines_.Of(NewPath(root().string()));
  ASSERT_TRUE(engine->WaitPasses(1));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  ASSERT_TRUE(folder->GetFolderHelper()->MarkDirty(NewPath("docs")).ok());
  // A pass (the end of the first one may already pick the mark up; otherwise the end of the one
  // the write starts does): a later pass looks at the dirty path.
  write("x.txt");
  EXPECT_TRUE(Eventually([&] {
    auto passes = engine->Passes();
    for (size_t i = 1; i < passes.size(); ++i) {
      if (passes[i].count(NewPath("docs/_FAKE_FILE_"))) return true;
    }
    return false;
  }));
}

TEST_F(FolderTest, HourlyCheckFindsChangesThatCameWithoutANotification) {
  // Must be set before make(), which hands the options to the folder.
  options_.missingFilesCheckInterval = 200ms;
  // A copy folder without automatic backup has no watcher: only the check can see the file.
  write("found/by-check.txt");
  model::SyncConfig config = TwoWayConfig(root(), "/remote", 7);
  config.SyncMode = model::SyncModeUp;
  // Equal bounds are accepted for 00:00-00:00, unlike the 08:00-08:00 of the next test.
  config.Scheduler = "@scheduler 00:00-00:00 1h";
  auto folder = make(config);
  auto engine = engines_.Of(config.LocalPath);
  ASSERT_TRUE(Eventually([&] {
    // Looks through all passes, because it is not fixed which of them will carry the file.
    for (const auto& pass : engine->Passes()) {
      if (pass.count(NewPath("found/by-check.txt"))) return true;
    }
    return false;
  }));
}

// What changed on the disk while the agent was not running has no notification: a two-way folder
// that starts looks for it at once, not an hour later.
TEST_F(FolderTest, ATwoWayFolderThatStartsLooksForChangesMadeWhileItWasNotRunning) {
  write("deep/er/while-down.txt");
  model::SyncConfig config = TwoWayConfig(root(), "/remote", 7);
  auto folder = make(config);
  auto engine = engines_.Of(config.LocalPath);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& pass : engine->Passes()) {
      if (pass.count(NewPath("deep/er/while-down.txt"))) return true;
    }
    return false;
  }));
}

// A copy folder's run timer on a fake clock: a start outside the daily window waits for its next
// opening, a start inside runs at once, and after a pass the next run is one interval later.
TEST_F(FolderTest, CopyFolderRunsFollowTheDailyWindow) {
  using testsupport::FakeClock;
  using testsupport::LocalTime;
  struct Case {
    int hour;      // the time of day the folder starts at
    int wantDay;   // the day of the first run (the test day or the next)
    int wantHour;  // and its hour
  };
  const int day = FakeClock::kDay;
  for (const Case& c : {Case{6, day, 8}, Case{20, day + 1, 8}, Case{12, day, 12}}) {
    SCOPED_TRACE(c.hour);
    FakeClock clock;
    clock.SetLocal(c.hour, 0);
    options_.scheduler.clock = clock.Shared();
    testsupport::TempDir dir("copy-window");
    model::SyncConfig config = TwoWayConfig(dir.Path(), "/remote", 7);
    config.SyncMode = model::SyncModeUp;
    config.Scheduler = "@scheduler 08:00-18:00 1h";
    auto folder = make(config);
    ASSERT_TRUE(folder);
    auto engine = engines_.Of(config.LocalPath);
    auto near = [&](std::chrono::system_clock::time_point want) {
      auto next = folder->NextRun();
      return next && *next > want - 2s && *next <= want;
    };
    const auto first = LocalTime(FakeClock::kYear, FakeClock::kMonth, c.wantDay, c.wantHour, 0);
    if (c.wantHour != c.hour) {
      ASSERT_TRUE(Eventually([&] { return near(first); }));
      EXPECT_TRUE(engine->Passes().empty());
    } else {
      ASSERT_TRUE(engine->WaitPasses(1));
      ASSERT_TRUE(Eventually([&] { return near(first + 1h); }));
    }
  }
}

TEST_F(FolderTest, ScheduleWindowThatIsEmptyIsRefused) {
  model::SyncConfig config = TwoWayConfig(root(), "/remote", 7);
  config.SyncMode = model::SyncModeUp;
  config.Scheduler = "@scheduler 08:00-08:00 30m";
  // The callbacks are left empty: the folder is refused before the test has any use for them.
  auto f = NewFolder(config, holder_, {}, options_);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().String(), "时间区间的开始和结束不能相同");
  // Nothing of the refused folder stays behind.
  EXPECT_FALSE(std::filesystem::exists(root() / ".sync-u1.db"));
}

}  // namespace
}  // namespace syncagent::folder::testing
