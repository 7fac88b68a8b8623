// The folder manager over fake engines: overlaps, stored state across restarts, destruction,
// network stop and resume, and its own stop racing creates and deletes.
#include "folder/folder_manager.h"

#include <future>

#include "folder_fixture.h"
#include "sdk/errors.h"

namespace syncagent::folder::testing {
namespace {

using model::NewPath;

// Members are destroyed in reverse order, so the temporary directory outlives the holder that
// works in it. The holder and the engine registry belong to the fixture, not to a manager: a
// second newManager() in the same test therefore meets the folders stored by the first, which the
// restart test builds on.
class FolderManagerTest : public ::testing::Test {
 protected:
  FolderManagerSettings options() {
    FolderManagerSettings o;
    o.folder = TestFolderOptions(engines_);
    o.fileStatus.socketPath = (dir_ / "fs.sock").string();
    o.stopPollInterval = 20ms;
    return o;
  }
  std::shared_ptr<FolderManager> newManager() {
    auto made = NewFolderManager(holder_, nullptr, options());
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot stand
    // in a function that returns one.
    EXPECT_TRUE(made.err.ok()) << made.err.String();
    return made.manager;
  }
  model::SyncConfig config(const std::string& local, const std::string& remote, int64_t id) {
    // The local directory is made here, before the manager hears of the folder, so a refusal in
    // the tests comes from the paths' overlap and not from a missing directory.
    std::filesystem::create_directories(dir_ / local);
    auto c = TwoWayConfig(dir_ / local, remote, id);
    c.Persist = true;
    return c;
  }
  model::Path local(const std::string& rel) { return NewPath((dir_ / rel).string()); }
  // Stops the manager and waits for its notice.
  void stop(FolderManager& m) {
    std::promise<void> stopped;
    m.Stop([&] { stopped.set_value(); });
    // A failed ASSERT leaves only this helper, not the test that called it. The race test relies
    // on that to reach its joins.
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  }

  testsupport::TempDir dir_{"folder-manager"};
  std::shared_ptr<TestHolder> holder_ = std::make_shared<TestHolder>(dir_.Path());
  EngineRegistry engines_;
};

TEST_F(FolderManagerTest, OverlappingFoldersAreRefusedByWholeComponents) {
  auto m = newManager();
  ASSERT_TRUE(m->CreateFolder(config("t/a", "/r/a", 10)).ok());
  std::string existingLocal = local("t/a").String();
  // Each refused case overlaps t/a on one side only, local or remote, so the expected message can
  // come from that check alone.
  struct Case {
    std::string local, remote, want;  // want: empty for no conflict
  } cases[] = {
      {"t/a/b", "/r/x", "本地父目录已经在同步中: " + existingLocal},
      {"t", "/r/y", "本地子目录已经在同步中: " + existingLocal},
      {"t/a", "/r/z", "本地本目录已经在同步中: " + existingLocal},
      {"t/c", "/r/a/b", "云端父目录已经在同步中: /r/a"},
      {"t/d", "/r", "云端子目录已经在同步中: /r/a"},
      {"t/e", "/r/a", "云端本目录已经在同步中: /r/a"},
      {"t/ab", "/r/ab", ""},  // names that only begin the same do not overlap
  };
  int64_t id = 20;
  for (const auto& c : cases) {
    // The ids run from 21 to 27 and never equal the 10 of the existing folder, so paths alone
    // decide the outcome.
    util::Error err = m->CreateFolder(config(c.local, c.remote, ++id));
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.local << ": " << err.String();
    } else {
      EXPECT_EQ(err.String(), c.want) << c.local;
    }
  }
  // An existing folder asked for again with IgnoreExistError: nothing happens, no error.
  auto again = config("t/a", "/r/a", 10);
  again.IgnoreExistError = true;
  EXPECT_TRUE(m->CreateFolder(again).ok());
  // Two remain: t/a and t/ab. The six refused folders and the repeated request must leave no entry
  // behind.
  EXPECT_EQ(m->FoldersStatus().size(), 2u);
  stop(*m);
}

TEST_F(FolderManagerTest, FoldersAndTheirStoppedStateSurviveARestart) {
  {
    // The inner scope ends the first manager's life before the second one is made over the same
    // holder.
    auto m = newManager();
    ASSERT_TRUE(m->CreateFolder(config("one", "/r/one", 1)).ok());
    ASSERT_TRUE(m->CreateFolder(config("two", "/r/two", 2)).ok());
    ASSERT_TRUE(m->StopFolder(local("two"), true, "手动停止", false, true).ok());
    stop(*m);
    EXPECT_EQ(m->Status(), FolderManagerStopped);
  }
  auto m = newManager();
  auto folders = m->FoldersStatus();
  ASSERT_EQ(folders.size(), 2u);
  auto one = m->FolderStatus(local("one"));
  auto two = m->FolderStatus(local("two"));
  ASSERT_TRUE(one.ok() && two.ok());
  // Only "not stopped" is checked, since the folder may be at any point of its first pass by now.
  EXPECT_NE(one->FolderStatus, core::FolderStatus::Stopped);
  EXPECT_EQ(two->FolderStatus, core::FolderStatus::Stopped);
  EXPECT_EQ(two->FolderMsg, "手动停止");
  EXPECT_GT(one->FolderId, 0);
  EXPECT_EQ(m->FolderStatus(local("three")).error().String(),
            "同步不存在: " + local("three").String());
  stop(*m);
}

TEST_F(FolderManagerTest, DestroyRemovesConfigurationAndDatabasesSoTheFolderCanComeBack) {
  auto m = newManager();
  ASSERT_TRUE(m->CreateFolder(config("d", "/r/d", 3)).ok());
  // Waiting for a pass makes sure that the destroyed folder has really run.
  ASSERT_TRUE(engines_.Of(local("d"))->WaitPasses(1));
  ASSERT_TRUE(m->DestroyFolder(local("d")).ok());
  EXPECT_TRUE(m->FoldersStatus().empty());
  for (const char* name : {".sync-u1.db", ".sync-u1.db-wal", ".sync-u1.db-shm", ".task-u1.db"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_ / "d" / name)) << name;
  }
  auto db = holder_->CommonDb();
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE((*db)->GetSyncConfigs()->empty());
  // Destroying a folder that was never created counts as success, so a repeated destroy does no
  // harm.
  EXPECT_TRUE(m->DestroyFolder(local("never-there")).ok());

  // Made again at once.
  ASSERT_TRUE(m->CreateFolder(config("d", "/r/d", 3)).ok());
  EXPECT_EQ(m->FoldersStatus().size(), 1u);
  stop(*m);
}

TEST_F(FolderManagerTest, BrokenNetworkStopsRunningFoldersAndTheyComeBackButNotTheUsersStop) {
  auto m = newManager();
  ASSERT_TRUE(m->CreateFolder(config("n1", "/r/n1", 1)).ok());
  ASSERT_TRUE(m->CreateFolder(config("n2", "/r/n2", 2)).ok());
  ASSERT_TRUE(m->StopFolder(local("n2"), true, "手动停止", false, true).ok());
  auto engine = engines_.Of(local("n1"));
  ASSERT_TRUE(engine->WaitPasses(1));
  // The folder has to be idle first, so that the error set below is met by the pass that
  // StartFolder begins.
  ASSERT_TRUE(Eventually(
      [&] { return m->FolderStatus(local("n1"))->FolderStatus == core::FolderStatus::Listening; }));

  holder_->SetNetworkDown(true);
  engine->ReportError(sdk::MakeNetworkError("connect", util::Error("reset"), ECONNRESET));
  ASSERT_TRUE(m->StartFolder(local("n1"), false).ok());  // starts a pass that reports the error
  // Status and message are checked together: a stop for another reason would not satisfy the wait.
  ASSERT_TRUE(Eventually([&] {
    auto s = m->FolderStatus(local("n1"));
    return s->FolderStatus == core::FolderStatus::Stopped && s->FolderMsg == "网络异常";
  }));

  holder_->SetNetworkDown(false);
  ASSERT_TRUE(Eventually(
      [&] { return m->FolderStatus(local("n1"))->FolderStatus != core::FolderStatus::Stopped; }));
  // An absence can't be waited for. Once n1 is back, n2 gets another 200 ms in which a wrong
  // resume would show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m->FolderStatus(local("n2"))->FolderStatus, core::FolderStatus::Stopped);
  stop(*m);
}

TEST_F(FolderManagerTest, StopNeverHangsOnARacingCreateOrDelete) {
  // The rounds repeat the race because the order in which the three threads get ahead differs from
  // run to run.
  for (int round = 0; round < 15; ++round) {
    auto m = newManager();
    ASSERT_TRUE(m->CreateFolder(
                     config("s" + std::to_string(round), "/r/s" + std::to_string(round), round + 1))
                    .ok());
    std::string extra = "x" + std::to_string(round);
    // Built before the threads start, so making the directory is no part of the race. Its ids, 100
    // to 114, stay clear of the 1 to 15 used above.
    auto extraConfig = config(extra, "/r/" + extra, 100 + round);
    // The results are dropped on purpose: whether the create or the delete gets in before the stop
    // is open, and both outcomes are fine. What counts is that stop() returns in time.
    std::thread create([&] { (void)m->CreateFolder(extraConfig); });
    std::thread destroy([&] { (void)m->DestroyFolder(local("s" + std::to_string(round))); });
    stop(*m);
    // Both threads hold references to this round's locals, and destroying an unjoined std::thread
    // would end the process.
    create.join();
    destroy.join();
    EXPECT_EQ(m->Status(), FolderManagerStopped);
    // A Stop after the manager stopped hears so at once.
    stop(*m);
    // Leave no stored folders for the next round.
    auto db = holder_->CommonDb();
    auto configs = (*db)->GetSyncConfigs();
    ASSERT_TRUE(configs.ok());
    // Which folders are still stored depends on who won the race, so the loop deletes whatever it
    // finds instead of fixed names.
    for (const auto& c : *configs) ASSERT_TRUE((*db)->DelSyncConfig(c.LocalPath).ok());
  }
}

}  // namespace
}  // namespace syncagent::folder::testing
