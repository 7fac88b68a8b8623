// Change detection through a two-way folder as the agent runs it (its watcher, dirty cycle and
// the real engine, against drive-emulator): a rewrite that keeps the size and the whole second of
// the modification time reaches the service, and so does one whose time was put back exactly.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "integration/sync/folder_rig.h"

namespace syncagent::sync {
namespace {

using testsupport::Eventually;

constexpr int64_t kSecond = 1700000000;

class FolderChangesTest : public FolderTwoWayTest {
 protected:
  // Writes `content` into `rel` in place and sets its modification time to `seconds` + `nanos`.
  void rewrite(const std::string& rel, const std::string& content, long nanos) {
    std::ofstream(localPath(rel), std::ios::binary | std::ios::trunc) << content;
    struct timespec times[2] = {{kSecond, nanos}, {kSecond, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, localPath(rel).c_str(), times, 0), 0) << rel;
  }
  // The service holds `content` at `rel` (asked only once it has the name at all).
  bool remoteHolds(const std::string& rel, const std::string& content) {
    return RemoteInfo(rel).ok() && RemoteContent(rel) == content;
  }
};

TEST_F(FolderChangesTest, RewritesWithinTheSameSecondAndTheSameSizeAreSent) {
  rewrite("same.txt", "one.", 100'000'000);
  startFolder();
  ASSERT_TRUE(Eventually([&] { return remoteHolds("same.txt", "one."); }));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));

  rewrite("same.txt", "two.", 600'000'000);  // later within the same second
  EXPECT_TRUE(Eventually([&] { return remoteHolds("same.txt", "two."); }));
  ASSERT_TRUE(Eventually([&] { return folder->Status() == core::FolderStatus::Listening; }));

  rewrite("same.txt", "3ree", 600'000'000);  // the time put back exactly
  EXPECT_TRUE(Eventually([&] { return remoteHolds("same.txt", "3ree"); }));
  EXPECT_TRUE(Eventually([&] { return sidesEqual(); }));
}

}  // namespace
}  // namespace syncagent::sync
