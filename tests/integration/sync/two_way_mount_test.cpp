// Mount points below a two-way folder's local root (real engine and propagator, drive-emulator):
// a directory on another file system is neither walked nor deleted, only reported, whether the
// mount appeared over a synced directory or holds files of its own. The tests mount a tmpfs and
// skip themselves where mounting is not allowed (not root, no mount namespace rights).
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "integration/sync/sync_rig.h"

namespace syncagent::sync {
namespace {

class MountTest : public TwoWayRig {
 protected:
  void TearDown() override {
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    TwoWayRig::TearDown();
  }
  // Mounts a small tmpfs at the local directory `rel`; false (and the reason) when not allowed.
  bool mountTmpfs(const std::string& rel, std::string* why) {
    std::filesystem::path at = localPath(rel);
    std::filesystem::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) {
      *why = std::strerror(errno);
      return false;
    }
    mounts_.push_back(at.string());
    return true;
  }
  void unmount(const std::string& rel) {
    std::string at = localPath(rel).string();
    ASSERT_EQ(::umount2(at.c_str(), 0), 0) << std::strerror(errno);
    mounts_.erase(std::remove(mounts_.begin(), mounts_.end(), at), mounts_.end());
  }
  std::vector<std::string> mounts_;
};

TEST_F(MountTest, AMountOverASyncedDirectoryDeletesNothingOnTheService) {
  for (int i = 0; i < 5; ++i) Both("data/f" + std::to_string(i) + ".txt", "synced");
  RecordSynced();
  std::string why;
  if (!mountTmpfs("data", &why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;

  // The synced files are hidden under an empty file system: not a deletion.
  SyncPass(Everything());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(RemoteContent("data/f" + std::to_string(i) + ".txt"), "synced") << i;
  }
  EXPECT_EQ(Blacklisted(), std::vector<std::string>{"data"});

  // Unmounted again, and the user's start retries what was reported: all still in sync.
  unmount("data");
  ASSERT_TRUE(journal->ChangeBlacklistToDirtRecords().ok());
  EXPECT_LE(Converge({}), 1) << History();
  ExpectInSync();
  EXPECT_EQ(RemoteContent("data/f0.txt"), "synced");
}

TEST_F(MountTest, AMountedFileSystemIsNeitherUploadedNorDeletedWhenItGoes) {
  Both("keep.txt", "synced");
  RecordSynced();
  std::string why;
  if (!mountTmpfs("usb", &why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  WriteLocal("usb/photo.jpg", "on the stick");
  WriteLocal("beside.txt", "new");

  SyncPass(Everything());
  EXPECT_EQ(RemoteContent("beside.txt"), "new");
  EXPECT_FALSE(RemoteInfo("usb").ok()) << "another file system is not walked";
  EXPECT_EQ(Blacklisted(), std::vector<std::string>{"usb"});

  unmount("usb");  // the mount point is an empty directory again
  SyncPass(Everything());
  EXPECT_EQ(RemoteContent("keep.txt"), "synced");
  EXPECT_EQ(RemoteContent("beside.txt"), "new");
}

}  // namespace
}  // namespace syncagent::sync
