// Edges of copy folders end to end (the folder with its copy engine, drive-emulator): an upload
// the service refuses (no room for it, a folder it may not write to) fails alone with its
// sync-log row while the rest of the run goes on and the folder keeps running; a local directory
// on another file system (a mount point) is neither uploaded nor written into, only reported. The
// mount tests mount a tmpfs and skip themselves where mounting is not allowed.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "integration/copy/copy_rig.h"

namespace syncagent::copytest {
namespace {

class CopyEdgesTest : public CopyRig {
 protected:
  void TearDown() override {
    emu_->Admin("/_emulator/quota", {{"UserName", "alice"}, {"MaxBytes", int64_t{1} << 40}});
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    CopyRig::TearDown();
  }
  void setQuota(int64_t bytes) {
    auto r = emu_->Admin("/_emulator/quota", {{"UserName", "alice"}, {"MaxBytes", bytes}});
    ASSERT_EQ(r.Code(), 200000) << r.body;
  }
  int64_t usedBytes() {
    auto info = api_->GetAccountInfo();
    EXPECT_TRUE(info.ok()) << info.error().String();
    return info.ok() ? info->SpaceInfo.Used : 0;
  }
  // The paths with a failed sync-log row.
  std::set<std::string> failedLogs() {
    std::set<std::string> out;
    auto db = holder->CommonDb();
    if (!db.ok()) return out;
    auto rows = (*db)->GetSyncLogs(0, 100000, model::Int(model::SyncModeUp));
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      if (!r.EventState) out.insert(r.Path);
    }
    return out;
  }
  std::set<std::string> reported() {
    std::set<std::string> out;
    auto page = folder->ListBlacklist(0, 100);
    if (page.ok()) {
      for (const auto& row : page->Rows) out.insert(row.Path);
    }
    return out;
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
  std::vector<std::string> mounts_;
};

TEST_F(CopyEdgesTest, ASmallUploadGoesWhileALargeOneWaitsForSpace) {
  setQuota(usedBytes() + 1000);
  WriteLocal("small.txt", std::string(100, 's'));
  WriteLocal("big.bin", std::string(5000, 'b'));
  StartFolder(model::SyncModeUp);
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(RemoteContent("small.txt"), std::string(100, 's'));
  EXPECT_FALSE(RemoteInfo("big.bin").ok());
  EXPECT_EQ(failedLogs(), std::set<std::string>{"big.bin"}) << "the refused upload says why";
  EXPECT_EQ(folder->Status(), core::FolderStatus::Listening) << folder->Info().FolderMsg;
  EXPECT_EQ(LocalContent("big.bin"), std::string(5000, 'b'));

  setQuota(int64_t{1} << 40);  // space frees: a later run sends it
  EXPECT_TRUE(Eventually([&] { return RemoteInfo("big.bin").ok(); }));
  EXPECT_EQ(RemoteContent("big.bin"), std::string(5000, 'b'));
  EXPECT_EQ(RemoteContent("small.txt"), std::string(100, 's'));
}

// A folder on the service the user may only read: what goes there fails with its reason, the
// rest of the upload folder goes on, and the folder keeps running.
TEST_F(CopyEdgesTest, UploadsIntoAReadOnlyFolderFailAloneAndTheRestGoesOn) {
  WriteLocal("ro/x.txt", "first");
  StartFolder(model::SyncModeUp);
  ASSERT_TRUE(WaitRuns(1));
  ASSERT_EQ(RemoteContent("ro/x.txt"), "first");
  auto r = emu_->Admin("/_emulator/permission", {{"FileId", RemoteId("ro")}, {"Perm", "LR"}});
  ASSERT_EQ(r.Code(), 200000) << r.body;

  EditLocal("ro/x.txt", "edited");
  WriteLocal("ro/new.txt", "new");
  WriteLocal("free.txt", "free");
  ASSERT_TRUE(Eventually([&] { return RemoteInfo("free.txt").ok(); }));
  ASSERT_TRUE(Eventually([&] { return failedLogs().size() == 2; }))
      << ::testing::PrintToString(failedLogs());
  EXPECT_EQ(failedLogs(), (std::set<std::string>{"ro/new.txt", "ro/x.txt"}));
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(folder->Status(), core::FolderStatus::Listening) << folder->Info().FolderMsg;
  EXPECT_EQ(RemoteContent("ro/x.txt"), "first");
  EXPECT_FALSE(RemoteInfo("ro/new.txt").ok());
  EXPECT_EQ(LocalContent("ro/x.txt"), "edited") << "nothing local is touched";
  EXPECT_EQ(RemoteContent("free.txt"), "free");
}

TEST_F(CopyEdgesTest, AMountedFileSystemIsNotUploaded) {
  std::string why;
  if (!mountTmpfs("usb", &why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  WriteLocal("usb/photo.jpg", "on the stick");
  WriteLocal("beside.txt", "beside");
  StartFolder(model::SyncModeUp);
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(RemoteContent("beside.txt"), "beside");
  EXPECT_FALSE(RemoteInfo("usb").ok()) << "another file system is not walked";
  EXPECT_EQ(reported(), std::set<std::string>{"usb"});
  EXPECT_EQ(folder->Status(), core::FolderStatus::Listening);
}

TEST_F(CopyEdgesTest, NothingIsDownloadedIntoAMountedFileSystem) {
  RPut("data/f.txt", "from the service");
  RPut("other.txt", "other");
  std::string why;
  if (!mountTmpfs("data", &why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  StartFolder(model::SyncModeDown);
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(LocalContent("other.txt"), "other");
  EXPECT_FALSE(std::filesystem::exists(localPath("data/f.txt")))
      << "nothing is written into another file system";
  EXPECT_EQ(reported(), std::set<std::string>{"data"});
  EXPECT_EQ(folder->Status(), core::FolderStatus::Listening);
}

}  // namespace
}  // namespace syncagent::copytest
