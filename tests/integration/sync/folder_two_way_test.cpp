// A two-way folder as the agent runs it: the folder built by NewFolder over a logged-in holder,
// with the engine its default factory makes, its watcher, timer and dirty cycle, against
// drive-emulator. Changes on either side reach the other side on their own; a pass that would
// delete most of the folder stops it until the user starts it again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "integration/sync/folder_rig.h"

namespace syncagent::sync {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

TEST_F(FolderTwoWayTest, ChangesOnEitherSideReachTheOtherOnTheirOwn) {
  WriteLocal("mine.txt", "from the disk");
  RPut("theirs/t.txt", "from the service");
  startFolder();
  ASSERT_TRUE(Eventually([&] { return LocalTree().size() == 3 && sidesEqual(); }))
      << ::testing::PrintToString(LocalTree().size());

  EditLocal("mine.txt", "edited on the disk");  // the watcher reports it
  EXPECT_TRUE(Eventually([&] { return RemoteContent("mine.txt") == "edited on the disk"; }));
  RPut("theirs/t.txt", "edited on the service");  // the timer finds it
  EXPECT_TRUE(Eventually([&] {
    return std::filesystem::exists(localPath("theirs/t.txt")) &&
           LocalContent("theirs/t.txt") == "edited on the service";
  }));
  std::filesystem::rename(localPath("mine.txt"), localPath("theirs/moved.txt"));
  EXPECT_TRUE(Eventually([&] { return RemoteInfo("theirs/moved.txt").ok(); }));
  EXPECT_TRUE(Eventually([&] { return sidesEqual(); }));
  // A pass the move's own notices start may still be running once both sides agree.
  EXPECT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
}

TEST_F(FolderTwoWayTest, AMassDeletionWaitsForTheUsersStart) {
  for (int i = 0; i < 30; ++i) WriteLocal("f" + std::to_string(i) + ".txt", std::to_string(i));
  startFolder();
  ASSERT_TRUE(Eventually([&] { return remoteTop() == 30; }));
  for (int i = 0; i < 25; ++i) RemoveLocal("f" + std::to_string(i) + ".txt");
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Stopped; }));
  EXPECT_FALSE(folder->Info().FolderMsg.empty());
  EXPECT_EQ(remoteTop(), 30u) << "nothing deleted before the user confirms";

  folder->Start(true);  // the user's start confirms the deletions
  EXPECT_TRUE(Eventually([&] { return remoteTop() == 5; }));
  EXPECT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
}

// The remote root deleted on the service: the next pass stops the folder with the reason, and
// nothing is deleted on the disk.
TEST_F(FolderTwoWayTest, ARemoteRootDeletedOnTheServiceStopsTheFolder) {
  WriteLocal("keep.txt", "still here afterwards");
  startFolder();
  ASSERT_TRUE(Eventually([&] { return RemoteInfo("keep.txt").ok(); }));
  ASSERT_TRUE(remoteFs->Remove(remoteRoot).ok());
  EXPECT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Stopped; }));
  EXPECT_EQ(folder->Info().FolderMsg, "云端目录已删除");
  EXPECT_EQ(LocalContent("keep.txt"), "still here afterwards");
}

// A file another program holds open for writing is not replaced by a download under it: the
// download waits (the path stays dirty, no failed try is counted) and goes once the file is
// closed, which the watcher reports.
TEST_F(FolderTwoWayTest, ADownloadWaitsForTheProgramWritingTheLocalFile) {
  WriteLocal("w.txt", "v1");
  startFolder();
  ASSERT_TRUE(Eventually([&] { return RemoteInfo("w.txt").ok(); }));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  int fd = ::open(localPath("w.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  RPut("w.txt", "v2 from the service");  // the timer finds it
  auto db = folder->GetFolderHelper()->GetDb();
  auto dirty = [&] {
    auto all = db->GetAllDirtyRecords();
    return all.ok() && std::find(all->begin(), all->end(), model::NewPath("w.txt")) != all->end();
  };
  ASSERT_TRUE(Eventually(dirty)) << "the download was put off";
  EXPECT_EQ(LocalContent("w.txt"), "v1") << "not replaced under its writer";
  auto job = db->GetJob(model::NewPath("w.txt"));
  ASSERT_TRUE(job.ok());
  EXPECT_FALSE(job->IsValid()) << "waiting is no failed try";
  auto blacklisted = folder->ListBlacklist(0, 10);
  ASSERT_TRUE(blacklisted.ok());
  EXPECT_TRUE(blacklisted->Rows.empty());

  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return LocalContent("w.txt") == "v2 from the service"; }));
  EXPECT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
}

// The journal overwritten with garbage while the agent is down: the folder still starts and says
// so, the damaged file is kept aside (never uploaded), and the first pass runs as one without a
// journal: a file deleted on one side meanwhile comes back, a file edited on one side is kept in
// both versions, nothing is lost.
TEST_F(FolderTwoWayTest, AJournalDamagedWhileTheAgentIsDownIsSetAsideAndRebuilt) {
  WriteLocal("a.txt", "a");
  WriteLocal("gone.txt", "deleted while down");
  RPut("r.txt", "r");
  startFolder();
  ASSERT_TRUE(Eventually([&] { return LocalTree().size() == 3 && sidesEqual(); }));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  folder.reset();  // the agent is down

  // The folder's journal is named by its id, as its task database is; the rig keeps a journal
  // of its own (".sync-u1.db") in the same root.
  std::filesystem::path journalFile;
  for (const auto& e : std::filesystem::directory_iterator(localRoot())) {
    std::string n = e.path().filename().string();
    if (n.rfind(".task-", 0) == 0 && n.size() > 3 && n.substr(n.size() - 3) == ".db") {
      journalFile = localRoot() / (".sync-" + n.substr(6));
    }
  }
  ASSERT_TRUE(std::filesystem::exists(journalFile)) << journalFile;
  const std::string garbage(64 * 1024, '\x5a');
  std::ofstream(journalFile, std::ios::binary | std::ios::trunc) << garbage;
  EditLocal("a.txt", "a, edited while down");
  RemoveLocal("gone.txt");

  startFolder();
  EXPECT_NE(folder->Info().FolderMsg.find("同步数据库已损坏"), std::string::npos)
      << folder->Info().FolderMsg;
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(localRoot())) {
    std::string n = e.path().filename().string();
    if (n.find(".damaged-") != std::string::npos) aside.push_back(n);
  }
  ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(aside);
  EXPECT_EQ(LocalContent(aside[0]), garbage);

  ASSERT_TRUE(Eventually([&] { return sidesEqual() && LocalTree().size() == 4; }))
      << ::testing::PrintToString(LocalTree());
  std::multiset<std::string> contents;
  for (const auto& [path, entry] : LocalTree()) contents.insert(entry.content);
  EXPECT_EQ(contents,
            (std::multiset<std::string>{"a", "a, edited while down", "deleted while down", "r"}));
  EXPECT_EQ(LocalContent("gone.txt"), "deleted while down");
  auto top = remoteFs->List(util::Context::Background(), remoteRoot.FileID, nullptr);
  ASSERT_TRUE(top.ok());
  for (const auto& e : *top) EXPECT_EQ(e.Filename.find(".sync-"), std::string::npos) << e.Filename;
  EXPECT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  EXPECT_NE(folder->Info().FolderMsg.find("同步数据库已损坏"), std::string::npos)
      << "the note stays after the pass";
}

// What the directory watcher does when the kernel dropped events (its queue overflowed): it
// reports the root itself. The folder must then walk everything, so that a change whose event
// was lost is still synchronised. Here the watcher reports nothing on its own, timed passes are
// an hour apart, and the test hands the folder the root as the overflowing watcher does.
TEST_F(FolderTwoWayTest, AWatcherThatLostEventsReportsTheRootAndThePassLooksAtEverything) {
  struct deafWatcher final : fs::fileWatcher {
    void Stop() override {}
  };
  std::mutex mu;
  fs::FileChangeCallback report;
  WriteLocal("deep/er/old.txt", "before");
  startFolder([&](folder::FolderSettings& o) {
    o.twoWayInterval = std::chrono::hours(1);
    o.watcherFactory = [&](const model::Path&, fs::FileChangeCallback cb,
                           std::string_view) -> util::Result<std::unique_ptr<fs::fileWatcher>> {
      std::lock_guard<std::mutex> lock(mu);
      report = std::move(cb);
      return std::unique_ptr<fs::fileWatcher>(std::make_unique<deafWatcher>());
    };
  });
  ASSERT_TRUE(Eventually([&] { return RemoteInfo("deep/er/old.txt").ok(); }));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));

  EditLocal("deep/er/old.txt", "edited, and its event was dropped");
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(RemoteContent("deep/er/old.txt"), "before") << "nothing has told the folder yet";

  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_TRUE(report);
    report(localRoot().string());
  }
  EXPECT_TRUE(Eventually(
      [&] { return RemoteContent("deep/er/old.txt") == "edited, and its event was dropped"; }));
}

}  // namespace
}  // namespace syncagent::sync
