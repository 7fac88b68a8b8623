// Copy folders interrupted and copy folders whose roots or quota fail: a run stopped during its
// walk starts over, a run stopped while copying resumes its session (rows an interruption left
// taken included) and finishes it only once every row ran; a task database damaged while the
// agent was down is set aside and rebuilt; a vanished root stops the folder with its message (a
// full quota does not: see copy_edges_test.cpp).
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "i18n/i18n.h"
#include "integration/copy/copy_rig.h"
#include "support/process.h"

namespace syncagent::copytest {
namespace {

class CopyInterruptionTest : public CopyRig {};

TEST_F(CopyInterruptionTest, AStopDuringTheWalkStartsOver) {
  WriteLocal("a.txt", "alpha");
  WriteLocal("d/b.txt", "bravo");
  // The walk of the root waits on the permission check while the folder is stopped.
  testsupport::FaultRule slow;
  slow.path = "/inspector/file-permission";
  slow.delayMs = 1500;
  ASSERT_TRUE(emu_->AddFault(slow).ok());
  StartFolder(model::SyncModeUp);
  ASSERT_TRUE(Eventually([&] { return RunsStarted() == 1; }));
  folder->Stop("", false);
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Stopped; }, 10s));
  store::SessionRecord interrupted = LastSession();
  ASSERT_TRUE(interrupted.IsValid());
  EXPECT_FALSE(interrupted.DiscoveryFinish);
  EXPECT_FALSE(RemoteInfo("a.txt").ok());

  folder->Start(false);
  ASSERT_TRUE(Eventually([&] { return LastSession().IsFinished(); }));
  EXPECT_GT(LastSession().Id, interrupted.Id) << "a new session";
  EXPECT_EQ(RemoteContent("a.txt"), "alpha");
  EXPECT_EQ(RemoteContent("d/b.txt"), "bravo");
}

TEST_F(CopyInterruptionTest, AStopWhileCopyingResumesTheSession) {
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) {
    WriteLocal("d/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  }
  testsupport::FaultRule slow;
  slow.path = "/upload/*";
  slow.delayMs = 150;
  slow.count = 1000;
  ASSERT_TRUE(emu_->AddFault(slow).ok());
  // Runs only when started: a scheduled run after the resumed one would begin a new session and
  // drop the rows checked below.
  StartFolder(model::SyncModeUp, "@scheduler 08:00-18:00 1h");
  ASSERT_TRUE(Eventually([&] { return SyncLogs(model::SyncModeUp) >= 4; }));
  folder->Stop("", false);
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Stopped; }, 10s));
  ASSERT_TRUE(emu_->ClearFaults().ok());
  store::SessionRecord stopped = LastSession();
  EXPECT_TRUE(stopped.DiscoveryFinish);
  EXPECT_FALSE(stopped.IsFinished());

  // A row taken when the process went away is left "running": the next run takes it again.
  // Rows damaged on disk (a path climbing out of the folder, the other direction) fail their
  // task and nothing else.
  std::vector<int64_t> damaged;
  {
    auto repo = TaskDb();
    ASSERT_TRUE(repo);
    store::Task taken = repo->GetOneTask();
    ASSERT_TRUE(taken.IsValid()) << "rows were left to run";
    ASSERT_EQ(taken.Status, store::TaskStatusRunning);
    auto root = repo->GetTask("");
    ASSERT_TRUE(root.ok() && root->IsValid());
    for (auto [path, direction] : {std::pair{"../escape.txt", model::Direction::Up},
                                   {"d/wrong-way.txt", model::Direction::Down}}) {
      store::Task bad;
      bad.ParentId = root->Id;
      bad.SessionId = stopped.Id;
      bad.Path = path;
      bad.Name = "x.txt";
      bad.FileID = 99999;
      bad.Instruction = model::Instruction::New;
      bad.Direction = direction;
      bad.Status = store::TaskStatusWait;
      auto made = repo->CreateTask(bad);
      ASSERT_TRUE(made.ok()) << made.error().String();
      damaged.push_back(made->Id);
    }
    repo->CloseDb();
  }
  size_t logsBefore = SyncLogs(model::SyncModeUp);
  folder->Start(false);
  ASSERT_TRUE(Eventually([&] { return LastSession().IsFinished(); }));
  EXPECT_EQ(LastSession().Id, stopped.Id) << "the same session, resumed";
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "d/f" + std::to_string(i) + ".txt";
    EXPECT_EQ(RemoteContent(name), "content " + std::to_string(i)) << name;
  }
  // Each file was copied once: the resumed run copied exactly what the stopped one had not.
  EXPECT_EQ(SyncLogs(model::SyncModeUp, true), kFiles + 1u) << "the files and their directory";
  EXPECT_GT(SyncLogs(model::SyncModeUp), logsBefore);
  auto repo = TaskDb();
  ASSERT_TRUE(repo);
  for (int64_t id : damaged) {
    auto row = repo->GetTaskById(id);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Status, store::TaskStatusFail) << row->Path;
  }
  repo->CloseDb();
  EXPECT_FALSE(std::filesystem::exists(localRoot().parent_path() / "escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(localPath("d/wrong-way.txt")));
}

// The task database overwritten with garbage while the agent is down: the folder still starts and
// says so (in the language of the moment), the damaged file is kept aside and never copied, and
// a new session copies what changed.
TEST_F(CopyInterruptionTest, ATaskDatabaseDamagedWhileTheAgentIsDownIsSetAsideAndRebuilt) {
  WriteLocal("a.txt", "alpha");
  StartFolder(model::SyncModeUp, "@scheduler 08:00-18:00 1h");
  ASSERT_TRUE(WaitRuns(1));
  const store::SessionRecord before = LastSession();
  ASSERT_TRUE(before.IsFinished());
  folder.reset();  // the agent is down

  const std::string taskFile = ".task-" + holder->Account()->GetUID() + ".db";
  ASSERT_TRUE(std::filesystem::exists(localPath(taskFile)));
  const std::string garbage(64 * 1024, '\x5a');
  std::ofstream(localPath(taskFile), std::ios::binary | std::ios::trunc) << garbage;
  WriteLocal("b.txt", "bravo");

  StartFolder(model::SyncModeUp, "@scheduler 08:00-18:00 1h");
  i18n::SetDefaultLang("en_US");
  const std::string english = folder->Info().FolderMsg;
  i18n::SetDefaultLang("zh_CN");
  EXPECT_EQ(english.rfind("the task database was damaged: it was moved to .task-", 0), 0u)
      << english;
  EXPECT_NE(folder->Info().FolderMsg.find("任务数据库已损坏"), std::string::npos)
      << folder->Info().FolderMsg;
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(localRoot())) {
    std::string n = e.path().filename().string();
    if (n.find(".damaged-") != std::string::npos) aside.push_back(n);
  }
  ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(aside);
  EXPECT_EQ(aside[0].rfind(".task-", 0), 0u) << aside[0];
  EXPECT_EQ(LocalContent(aside[0]), garbage);
  EXPECT_NE(english.find(aside[0]), std::string::npos) << "the note names the kept file";

  ASSERT_TRUE(WaitRuns(1));
  EXPECT_TRUE(LastSession().IsFinished());
  EXPECT_EQ(RemoteContent("a.txt"), "alpha");
  EXPECT_EQ(RemoteContent("b.txt"), "bravo");
  EXPECT_FALSE(RemoteInfo(aside[0]).ok());
  EXPECT_EQ(folder->Status(), core::FolderStatus::Listening);
}

TEST_F(CopyInterruptionTest, NetworkFailuresHoldRowsBackAndReachTheNetworkChecker) {
  for (int i = 0; i < 6; ++i) WriteLocal("f" + std::to_string(i) + ".txt", std::to_string(i));
  testsupport::FaultRule cut;
  cut.path = "/upload/*";
  cut.count = 100000;
  cut.cutRequestAfter = 0;
  ASSERT_TRUE(emu_->AddFault(cut).ok());
  StartFolder(model::SyncModeUp);
  // Run after run the same rows meet the failure until the checker takes the network as down
  // (the folder manager would then stop every folder, as done here).
  ASSERT_TRUE(Eventually([&] { return networkBroken > 0; }, 60s));
  folder->Stop("", false);
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Stopped; }, 10s));
  EXPECT_EQ(SyncLogs(model::SyncModeUp), 0u) << "a network failure is no failure of the file";
  store::SessionRecord held = LastSession();
  EXPECT_TRUE(held.DiscoveryFinish);
  EXPECT_FALSE(held.IsFinished());
  {
    auto repo = TaskDb();
    ASSERT_TRUE(repo);
    auto root = repo->GetTask("");
    ASSERT_TRUE(root.ok() && root->IsValid());
    auto rows = repo->GetChildrenTasks(root->Id);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 6u);
    for (const auto& r : *rows) EXPECT_EQ(r.Status, store::TaskStatusWait) << r.Path;
    repo->CloseDb();
  }

  ASSERT_TRUE(emu_->ClearFaults().ok());
  folder->Start(false);  // the network is back
  ASSERT_TRUE(Eventually([&] { return LastSession().IsFinished(); }));
  EXPECT_EQ(LastSession().Id, held.Id);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(RemoteContent("f" + std::to_string(i) + ".txt"), std::to_string(i));
}

// A download cut off in the middle fails its row and keeps what arrived; the next run's new
// session removes that partial file before it copies the file again, so that none stays behind.
TEST_F(CopyInterruptionTest, ACutOffDownloadLeavesNoPartialFileBehind) {
  std::string content(6 * 1024 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  RPut("big.bin", content);
  testsupport::FaultRule cut;
  cut.method = "GET";
  cut.path = "/download/file";
  cut.cutResponseAfter = 5 * 1024 * 1024;
  ASSERT_TRUE(emu_->AddFault(cut).ok());
  StartFolder(model::SyncModeDown);
  ASSERT_TRUE(Eventually([&] { return LocalContent("big.bin") == content; }, 60s));
  ASSERT_TRUE(WaitRuns(1));
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(localRoot())) {
    std::string n = e.path().filename().string();
    if (n.rfind(".task-", 0) == 0 || n.rfind(".sync-", 0) == 0) continue;  // the databases
    names.insert(n);
  }
  EXPECT_EQ(names, (std::set<std::string>{"big.bin"}));
}

// The process that runs the folder is killed in the middle of copying: rows it had taken stay
// "running" in the task database. The next run resumes that session, takes those rows again and
// finishes it — also when the killed process had the remote root spelled with a trailing slash
// (the same root, not a moved one).
class CopyResumeTest : public CopyRig, public ::testing::WithParamInterface<std::string> {};

TEST_P(CopyResumeTest, AKilledRunIsFinishedByTheNextOne) {
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) {
    WriteLocal("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  }
  testsupport::FaultRule slow;
  slow.path = "/upload/*";
  slow.delayMs = 200;
  slow.count = 100000;
  ASSERT_TRUE(emu_->AddFault(slow).ok());
  testsupport::Process helper;
  ASSERT_TRUE(helper
                  .Start(COPY_FOLDER_HELPER,
                         {emu_->Base(), "alice", "pw-alice", (tmp_.Path() / "data").string(),
                          localRoot().string(), remoteRoot.AsPath().String() + GetParam(),
                          std::to_string(remoteRoot.FileID)})
                  .ok());
  ASSERT_TRUE(helper.WaitForLine("started").has_value()) << helper.Stderr();
  ASSERT_TRUE(Eventually([&] { return SyncLogs(model::SyncModeUp, true) >= 5; }))
      << helper.Stderr();
  ASSERT_TRUE(helper.Running()) << "the run ended before it could be interrupted";
  EXPECT_EQ(helper.Kill(), 128 + SIGKILL);
  ASSERT_TRUE(emu_->ClearFaults().ok());

  store::SessionRecord killed = LastSession();
  EXPECT_TRUE(killed.DiscoveryFinish);
  EXPECT_FALSE(killed.IsFinished());
  size_t taken = 0;
  {
    auto repo = TaskDb();
    ASSERT_TRUE(repo);
    auto root = repo->GetTask("");
    ASSERT_TRUE(root.ok() && root->IsValid());
    auto rows = repo->GetChildrenTasks(root->Id);
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows) taken += r.Status == store::TaskStatusRunning ? 1 : 0;
    repo->CloseDb();
  }
  EXPECT_GT(taken, 0u) << "rows in flight when the process died";

  StartFolder(model::SyncModeUp);
  ASSERT_TRUE(Eventually([&] { return LastSession().IsFinished(); }));
  EXPECT_EQ(LastSession().Id, killed.Id) << "the same session, resumed";
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(RemoteContent(name), "content " + std::to_string(i)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(RemoteRootSpelling, CopyResumeTest, ::testing::Values("", "\\"),
                         [](const auto& info) {
                           return std::string(info.param.empty() ? "as_is" : "trailing_slash");
                         });

// A local root replaced by an empty folder at the same path (an unmount looks the same) is not
// taken for a folder whose files were all removed, or all still to download: the folder stops
// with the root message before anything is copied either way.
class CopyRootReplacedTest : public CopyRig,
                             public ::testing::WithParamInterface<model::SyncMode> {};

TEST_P(CopyRootReplacedTest, StopsBeforeCopyingAnything) {
  const bool up = GetParam() == model::SyncModeUp;
  if (up) {
    WriteLocal("a.txt", "alpha");
  } else {
    RPut("a.txt", "alpha");
  }
  StartFolder(GetParam());
  ASSERT_TRUE(WaitRuns(1));
  ASSERT_EQ(RemoteContent("a.txt"), "alpha");
  ASSERT_EQ(LocalContent("a.txt"), "alpha");
  const Tree remoteBefore = RemoteTree();
  std::filesystem::rename(localRoot(), tmp_.Path() / "root.unmounted");
  std::filesystem::create_directories(localRoot());
  if (!up) RPut("b.txt", "beta");  // something new to download, too

  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Stopped; }));
  EXPECT_EQ(folder->Info().FolderMsg, "本地目录已删除");
  EXPECT_EQ(LocalTree(), Tree{});
  if (up) {
    EXPECT_EQ(RemoteTree(), remoteBefore);
  }
  EXPECT_EQ(SyncLogs(GetParam(), true), 1u) << "only the first run's copy";
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyRootReplacedTest,
                         ::testing::Values(model::SyncModeUp, model::SyncModeDown),
                         [](const auto& info) {
                           return std::string(info.param == model::SyncModeUp ? "up" : "down");
                         });

// Problems that stop the folder, each with the message the folder then shows.
struct StopCase {
  const char* name;
  model::SyncMode mode;
  std::function<void(CopyRig&)> breakIt;  // before the first run, or after it when runFirst
  bool runFirst;
  const char* message;
};

class CopyStopTest : public CopyRig, public ::testing::WithParamInterface<StopCase> {
 public:
  void RemoveRemoteRoot() { ASSERT_TRUE(remoteFs->Remove(remoteRoot).ok()); }
  void RemoveLocalRoot() { std::filesystem::remove_all(localRoot()); }
};

TEST_P(CopyStopTest, StopsTheFolderWithItsMessage) {
  const StopCase& c = GetParam();
  WriteLocal("a.txt", std::string(100, 'a'));
  if (!c.runFirst) c.breakIt(*this);
  StartFolder(c.mode);
  if (c.runFirst) {
    ASSERT_TRUE(WaitRuns(1));
    c.breakIt(*this);
  }
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Stopped; }));
  EXPECT_EQ(folder->Info().FolderMsg, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Problems, CopyStopTest,
    ::testing::Values(StopCase{"remote_root_deleted", model::SyncModeUp,
                               [](CopyRig& r) { static_cast<CopyStopTest&>(r).RemoveRemoteRoot(); },
                               false, "云端目录已删除"},
                      StopCase{"remote_root_deleted_download", model::SyncModeDown,
                               [](CopyRig& r) { static_cast<CopyStopTest&>(r).RemoveRemoteRoot(); },
                               false, "云端目录已删除"},
                      StopCase{"local_root_deleted", model::SyncModeUp,
                               [](CopyRig& r) { static_cast<CopyStopTest&>(r).RemoveLocalRoot(); },
                               true, "本地目录已删除"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace syncagent::copytest
