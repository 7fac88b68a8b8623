// Change detection of copy folders end to end: in an upload folder a rewrite that keeps the size
// and the whole second of the modification time goes up, and so does one whose time was put back
// exactly; a permission change is confirmed by hash and sends nothing, neither then nor in later
// runs. In a download folder a downloaded file rewritten with its time put back is the user's: a
// new version from the service never replaces it.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "integration/copy/copy_rig.h"

namespace syncagent::copytest {
namespace {

constexpr int64_t kSecond = 1700000000;

class CopyChangesTest : public CopyRig {
 protected:
  // Writes `content` into `rel` in place and sets its modification time to `kSecond` + `nanos`.
  void rewrite(const std::string& rel, const std::string& content, long nanos) {
    std::filesystem::create_directories(localPath(rel).parent_path());
    std::ofstream(localPath(rel), std::ios::binary | std::ios::trunc) << content;
    struct timespec times[2] = {{kSecond, nanos}, {kSecond, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, localPath(rel).c_str(), times, 0), 0) << rel;
  }
  int64_t remoteVersion(const std::string& rel) {
    auto info = RemoteInfo(rel);
    EXPECT_TRUE(info.ok()) << rel;
    return info.ok() ? info->VersionID : -1;
  }
};

TEST_F(CopyChangesTest, SameSecondRewritesGoUpAndAPermissionChangeDoesNot) {
  for (const char* f : {"later.txt", "back.txt", "d/mode.txt"}) rewrite(f, "four", 250'000'000);
  StartFolder(model::SyncModeUp);
  ASSERT_TRUE(WaitRuns(1));
  ASSERT_EQ(RemoteContent("d/mode.txt"), "four");
  const int64_t modeVersion = remoteVersion("d/mode.txt");

  rewrite("later.txt", "FOUR", 750'000'000);  // later within the same second
  rewrite("back.txt", "F0UR", 250'000'000);   // the time put back exactly
  ASSERT_EQ(::chmod(localPath("d/mode.txt").c_str(), 0600), 0);
  EXPECT_TRUE(Eventually(
      [&] { return RemoteContent("later.txt") == "FOUR" && RemoteContent("back.txt") == "F0UR"; }));
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(remoteVersion("d/mode.txt"), modeVersion) << "the permission change sent nothing";

  // The record took the new times: later runs transfer nothing.
  CountTransfers();
  ASSERT_TRUE(WaitRuns(2));
  EXPECT_EQ(Transfers(), 0);
  EXPECT_EQ(remoteVersion("d/mode.txt"), modeVersion);
}

TEST_F(CopyChangesTest, ADownloadNeverReplacesAFileRewrittenWithItsTimePutBack) {
  RPut("r.txt", "one");
  StartFolder(model::SyncModeDown);
  ASSERT_TRUE(
      Eventually([&] { return LocalTree().size() == 1 && LocalContent("r.txt") == "one"; }));
  ASSERT_TRUE(WaitRuns(1));

  struct stat st {};
  ASSERT_EQ(::stat(localPath("r.txt").c_str(), &st), 0);
  std::ofstream(localPath("r.txt"), std::ios::binary | std::ios::trunc) << "ONE";
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, localPath("r.txt").c_str(), times, 0), 0);

  std::this_thread::sleep_for(1100ms);  // a new remote modification time
  RPut("r.txt", "one, edited on the service");
  ASSERT_TRUE(Eventually([&] { return LocalContent("r.txt") == "one, edited on the service"; }));
  ASSERT_TRUE(WaitRuns(1));
  std::vector<std::string> mine;
  for (const auto& [path, entry] : LocalTree()) {
    if (entry.content == "ONE") mine.push_back(path);
  }
  EXPECT_EQ(mine.size(), 1u) << "the user's rewrite is kept beside the download: "
                             << ::testing::PrintToString(LocalTree());
}

}  // namespace
}  // namespace syncagent::copytest
