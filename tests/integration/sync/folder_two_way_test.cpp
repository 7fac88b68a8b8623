// A two-way folder as the agent runs it: the folder built by NewFolder over a logged-in holder,
// with the engine its default factory makes, its watcher, timer and dirty cycle, against
// drive-emulator. Changes on either side reach the other side on their own; a pass that would
// delete most of the folder stops it until the user starts it again.
#include <filesystem>
#include <functional>
#include <mutex>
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
