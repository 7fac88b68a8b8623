// The mass-deletion guard of a two-way folder as the agent runs it (real engine, drive-emulator):
// deletions that pile up while the folder is stopped, or trickle in over several passes, are held;
// ordinary stops and starts release nothing; only the user's answer does, either way.
#include <filesystem>
#include <string>

#include "integration/sync/folder_rig.h"

namespace syncagent::sync {
namespace {

using testsupport::Eventually;

class FolderDeletionGuardTest : public FolderTwoWayTest {
 protected:
  // The entries of the remote directory `rel`; -1 when it is gone.
  int64_t remoteCount(const std::string& rel) {
    auto info = RemoteInfo(rel);
    if (!info.ok()) return -1;
    auto list = remoteFs->List(util::Context::Background(), info->FileID, nullptr);
    return list.ok() ? static_cast<int64_t>(list->size()) : -1;
  }
  int64_t localCount(const std::string& rel) {
    std::error_code ec;
    if (!std::filesystem::is_directory(localPath(rel), ec)) return -1;
    int64_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(localPath(rel))) ++n;
    return n;
  }
  void waitListening() {
    ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));
  }
  void userStop() {
    folder->Stop("手动停止", false);
    ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
  }
  // The folder's start of the user; the guard stops it again with its deletions held.
  void startAndExpectHeld(int64_t held) {
    folder->Start(true);
    ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
    core::FolderInfo info = folder->Info();
    EXPECT_EQ(info.HeldLocalDeletes + info.HeldRemoteDeletes, held) << info.FolderMsg;
    EXPECT_NE(info.FolderMsg.find(std::to_string(held)), std::string::npos) << info.FolderMsg;
  }
};

struct HeldCase {
  const char* name;
  bool deletedOnService;  // else on the disk
  bool confirm;           // else restore
  friend void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }
};

class HeldMassDeletionTest : public FolderDeletionGuardTest,
                             public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldMassDeletionTest, IsHeldAcrossStopAndStartUntilTheUserAnswers) {
  const HeldCase& c = GetParam();
  constexpr int kFiles = 510;
  for (int i = 0; i < kFiles; ++i) WriteLocal("m/f" + std::to_string(i) + ".txt", "x");
  startFolder();
  ASSERT_TRUE(Eventually([&] { return remoteCount("m") == kFiles; }));
  waitListening();

  // Deleted while the folder was stopped: the user's start finds them all at once.
  userStop();
  if (c.deletedOnService) {
    RRemove("m");
  } else {
    std::filesystem::remove_all(localPath("m"));
  }
  auto survivor = [&] { return c.deletedOnService ? localCount("m") : remoteCount("m"); };
  startAndExpectHeld(kFiles + 1);
  EXPECT_EQ(survivor(), kFiles);

  // An ordinary stop and start in between releases nothing.
  userStop();
  startAndExpectHeld(kFiles + 1);
  EXPECT_EQ(survivor(), kFiles);

  ASSERT_TRUE(folder->ResolveHeldDeletions(c.confirm).ok());
  folder->Start(false);
  if (c.confirm) {
    EXPECT_TRUE(Eventually([&] { return survivor() == -1; }));
  } else {
    EXPECT_TRUE(
        Eventually([&] { return localCount("m") == kFiles && remoteCount("m") == kFiles; }));
    EXPECT_EQ(c.deletedOnService ? RemoteContent("m/f7.txt") : LocalContent("m/f7.txt"), "x");
  }
  waitListening();
  EXPECT_EQ(folder->Info().HeldLocalDeletes + folder->Info().HeldRemoteDeletes, 0);
  EXPECT_FALSE(folder->ResolveHeldDeletions(true).ok()) << "nothing is left to answer";
}

INSTANTIATE_TEST_SUITE_P(Guard, HeldMassDeletionTest,
                         ::testing::Values(HeldCase{"LocalConfirmed", false, true},
                                           HeldCase{"LocalRestored", false, false},
                                           HeldCase{"RemoteConfirmed", true, true},
                                           HeldCase{"RemoteRestored", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A watcher reporting a mass delete file by file: each pass deletes a few, and the guard trips
// once the deletions of the window together pass the share.
TEST_F(FolderDeletionGuardTest, ATrickleOfDeletionsOverSeveralPassesIsHeld) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) WriteLocal("t/f" + std::to_string(i) + ".txt", "x");
  startFolder();
  ASSERT_TRUE(Eventually([&] { return remoteCount("t") == kFiles; }));
  waitListening();
  int removed = 0;
  // 41 journalled entries: up to 20 deletions pass, the 21st is over half.
  for (int step = 0; step < 4; ++step) {
    for (int i = 0; i < 5; ++i) RemoveLocal("t/f" + std::to_string(removed++) + ".txt");
    ASSERT_TRUE(Eventually([&] { return remoteCount("t") == kFiles - removed; })) << removed;
    waitListening();
  }
  for (int i = 0; i < 5; ++i) RemoveLocal("t/f" + std::to_string(removed++) + ".txt");
  ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
  EXPECT_EQ(remoteCount("t"), kFiles - 20) << "the pass that tripped the guard deleted nothing";
  EXPECT_EQ(folder->Info().HeldRemoteDeletes, 5);

  folder->Start(true);  // the user's start of the folder the guard stopped confirms those five
  EXPECT_TRUE(Eventually([&] { return remoteCount("t") == kFiles - 25; }));
  waitListening();
}

// The service restored from a backup: every synced file of a folder comes back under a new id
// with older content. Rather than make a conflict copy of each, the folder stops and asks, across
// an ordinary stop and start; then either the service's versions come down (the newer local ones
// kept beside them) or this computer's versions go up over them. Nothing is lost either way.
class HeldRestoreTest : public FolderDeletionGuardTest, public ::testing::WithParamInterface<bool> {
 protected:
  static std::string name(int i) { return "r/f" + std::to_string(i) + ".txt"; }
  static std::string newer(int i) { return "newer " + std::to_string(i); }
  static std::string older(int i) { return "older " + std::to_string(i); }
  // The local files holding `content`, under any name.
  int copiesOf(const std::string& content) {
    int n = 0;
    for (const auto& [path, entry] : LocalTree()) n += entry.content == content ? 1 : 0;
    return n;
  }
};

TEST_P(HeldRestoreTest, AskedBeforeOlderVersionsReplaceNewerLocalOnes) {
  const bool takeService = GetParam();
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) WriteLocal(name(i), newer(i));
  startFolder();
  ASSERT_TRUE(Eventually([&] { return remoteCount("r") == kFiles; }));
  waitListening();

  userStop();
  for (int i = 0; i < kFiles; ++i) {
    auto was = RemoteInfo(name(i));
    ASSERT_TRUE(was.ok());
    RRemove(name(i));
    ASSERT_GT(AdminEntry("r", "f" + std::to_string(i) + ".txt", 0, older(i), was->ModTime - 86400),
              0);
  }
  for (int round = 0; round < 2; ++round) {  // the second after an ordinary stop and start
    if (round == 1) userStop();
    folder->Start(true);
    ASSERT_TRUE(Eventually([&] { return folder->IsStopped(); }));
    EXPECT_EQ(folder->Info().HeldRestores, kFiles) << folder->Info().FolderMsg;
    EXPECT_EQ(LocalContent(name(3)), newer(3)) << "nothing was replaced while held";
    EXPECT_EQ(RemoteContent(name(3)), older(3));
  }

  ASSERT_TRUE(folder->ResolveHeldDeletions(takeService).ok());
  folder->Start(false);
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < kFiles; ++i) {
      const std::string want = takeService ? older(i) : newer(i);
      if (!RemoteInfo(name(i)).ok() || RemoteContent(name(i)) != want) return false;
      if (LocalContent(name(i)) != want) return false;
    }
    return true;
  }));
  waitListening();
  for (int i = 0; i < kFiles; ++i) {
    // Taken, the service's version is at the name and the newer one beside it as a conflict
    // copy; kept, the newer one is at the name and no copy is made.
    EXPECT_EQ(copiesOf(newer(i)), 1) << i;
    EXPECT_EQ(copiesOf(older(i)), takeService ? 1 : 0) << i;
  }
  EXPECT_EQ(folder->Info().HeldRestores, 0);
  EXPECT_FALSE(folder->ResolveHeldDeletions(true).ok()) << "nothing is left to answer";
}

INSTANTIATE_TEST_SUITE_P(Guard, HeldRestoreTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ServiceVersionsTaken" : "LocalVersionsKept");
});

}  // namespace
}  // namespace syncagent::sync
