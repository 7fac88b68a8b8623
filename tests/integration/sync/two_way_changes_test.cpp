// Change detection of the two-way engine with the real propagator against drive-emulator: a local
// rewrite that keeps the size and the whole second of the modification time (or puts the time
// back exactly) is sent; a permission change is confirmed by hash and sends nothing; journal rows
// from before the nanosecond times were kept get them filled in by a pass that transfers and
// hashes nothing, and are compared by them from then on.
#include <fcntl.h>
#include <sys/stat.h>

#include "integration/sync/sync_rig.h"

namespace syncagent::sync {
namespace {

constexpr int64_t kSecond = 1700000000;

class ChangesTest : public TwoWayRig {
 protected:
  // Sets the modification time of `rel` to `seconds` and `nanos`.
  void setTime(const std::string& rel, int64_t seconds, long nanos) {
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, localPath(rel).c_str(), times, 0), 0) << rel;
  }
  // Writes `content` into `rel` in place (same inode), then sets its time as given.
  void rewrite(const std::string& rel, const std::string& content, int64_t seconds, long nanos) {
    std::ofstream(localPath(rel), std::ios::binary | std::ios::trunc) << content;
    setTime(rel, seconds, nanos);
  }
  model::LocalFileInfo localInfo(const std::string& rel) {
    auto info = localFs->GetFileInfo(model::NewPath(localPath(rel).string()));
    EXPECT_TRUE(info.ok()) << rel;
    return info.ok() ? *info : model::LocalFileInfo{};
  }
  model::DbFileInfo record(const std::string& rel) {
    auto r = journal->GetRecordByPath(model::NewPath(rel));
    EXPECT_TRUE(r.ok() && r->IsValid()) << rel;
    return r.ok() ? *r : model::DbFileInfo{};
  }
  // Every file written at `seconds` plus a quarter second, then synchronised.
  void syncedAt(const std::vector<std::string>& files, int64_t seconds) {
    for (const auto& f : files) {
      WriteLocal(f, "four");
      setTime(f, seconds, 250'000'000);
    }
    ASSERT_LE(Converge(Everything()), 2) << History();
    for (const auto& f : files) ASSERT_EQ(RemoteContent(f), "four") << f;
  }
};

TEST_F(ChangesTest, ASameSecondRewriteIsSentAndAPermissionChangeIsNot) {
  syncedAt({"later.txt", "back.txt", "mode.txt", "still.txt"}, kSecond);
  for (const char* f : {"later.txt", "back.txt", "mode.txt"}) {
    EXPECT_EQ(model::TimesOf(record(f)), model::TimesOf(localInfo(f))) << f;
  }

  rewrite("later.txt", "FOUR", kSecond, 750'000'000);  // later within the same second
  rewrite("back.txt", "F0UR", kSecond, 250'000'000);   // the time put back exactly
  PassResult r = SyncPass(Everything());
  EXPECT_EQ(r.Changes(), (std::vector<std::string>{"update up back.txt", "update up later.txt"}));
  EXPECT_EQ(RemoteContent("later.txt"), "FOUR");
  EXPECT_EQ(RemoteContent("back.txt"), "F0UR");

  // Only the change time moves: the hash finds the content unchanged, the record takes the
  // times, nothing is sent.
  CountTransfers();
  auto before = RemoteInfo("mode.txt");
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(::chmod(localPath("mode.txt").c_str(), 0600), 0);
  r = SyncPass(Everything());
  EXPECT_EQ(r.Changes(), std::vector<std::string>{"update-metadata up mode.txt"});
  EXPECT_EQ(Transfers(), 0);
  EXPECT_EQ(RemoteInfo("mode.txt")->VersionID, before->VersionID);
  EXPECT_EQ(model::TimesOf(record("mode.txt")), model::TimesOf(localInfo("mode.txt")));
  ExpectInSync();
  ExpectQuiet();
}

// Rows as a journal kept them before the nanosecond times (RecordSynced writes whole seconds
// only): the first pass compares them by the old rule, sends nothing, hashes nothing (every item
// stays "none") and fills the times in; a same-second rewrite after that is seen.
TEST_F(ChangesTest, OlderRowsGetTheirTimesFilledInWithoutATransfer) {
  for (const char* f : {"a.txt", "d/b.txt"}) {
    Both(f, "four");
    setTime(f, kSecond, 250'000'000);
  }
  RecordSynced();
  ASSERT_FALSE(model::TimesOf(record("a.txt")).HasNanos());
  CountTransfers();

  PassResult first = SyncPass(Everything());
  EXPECT_EQ(first.Changes(), std::vector<std::string>{});
  EXPECT_EQ(Transfers(), 0);
  for (const char* f : {"a.txt", "d", "d/b.txt"}) {
    EXPECT_EQ(model::TimesOf(record(f)), model::TimesOf(localInfo(f))) << f;
  }

  rewrite("d/b.txt", "FOUR", kSecond, 500'000'000);
  PassResult second = SyncPass(Everything());
  EXPECT_EQ(second.Changes(), std::vector<std::string>{"update up d/b.txt"});
  EXPECT_EQ(RemoteContent("d/b.txt"), "FOUR");
  ExpectInSync();
}

}  // namespace
}  // namespace syncagent::sync
