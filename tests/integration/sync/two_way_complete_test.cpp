// Directory rows that do not say their subtree is synchronised: a pass killed after it recorded a
// directory and before it synchronised what is in it leaves such a row, with times that match
// both sides. The next run walks it all the same and synchronises the rest; a pass that ran to
// its end leaves every directory complete, and the passes after it stay quiet.
#include <filesystem>

#include "integration/sync/sync_rig.h"

namespace syncagent::sync {
namespace {

class CompleteTest : public TwoWayRig {
 protected:
  // The journal row of directory `rel` rewritten with both sides' present times, the way a job
  // records a directory (which leaves the row incomplete).
  void recordTimesNow(const std::string& rel) {
    auto row = journal->GetRecordByPath(model::NewPath(rel));
    ASSERT_TRUE(row.ok() && row->IsValid()) << rel;
    auto local = rig.drive.faultyLocal->GetFileInfo(model::NewPath(localPath(rel).string()));
    ASSERT_TRUE(local.ok()) << rel;
    auto remote = RemoteInfo(rel);
    ASSERT_TRUE(remote.ok()) << rel;
    model::DbFileInfo r = *row;
    r.LocalModTime = local->ModTime;
    r.RemoteModTime = remote->ModTime;
    ASSERT_TRUE(journal->SetRecord(r).ok());
  }
  std::vector<model::Path> incomplete() {
    auto dirs = journal->GetIncompleteDirs();
    EXPECT_TRUE(dirs.ok());
    return dirs.ok() ? *dirs : std::vector<model::Path>{};
  }
};

TEST_F(CompleteTest, ADirectoryRecordedBeforeItsContentsIsWalkedAfterARestart) {
  const std::vector<std::string> files = {"a/b/c/f1.txt", "a/b/c/f2.txt", "a/b/c/d/f3.txt"};
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "up" : "down");
    const std::string top = up ? "up" : "down";
    for (const auto& f : files) {
      if (up) {
        WriteLocal(top + "/" + f, "content of " + f);
      } else {
        RPut(top + "/" + f, "content of " + f);
      }
    }
    Converge({});
    ExpectInSync();
    EXPECT_EQ(incomplete(), std::vector<model::Path>{}) << "after a pass that ran to its end";

    // What a kill leaves: "c" recorded (times matching both sides), nothing below it copied to
    // the other side yet and nothing below it in the journal.
    for (const auto& f : files) {
      if (up) {
        RRemove(top + "/" + f);
      } else {
        RemoveLocal(top + "/" + f);
      }
    }
    if (up) {
      RRemove(top + "/a/b/c/d");
    } else {
      RemoveLocal(top + "/a/b/c/d");
    }
    ASSERT_TRUE(journal->DelRecord(model::NewPath(top + "/a/b/c"), true).ok());
    for (const char* d : {"", "/a", "/a/b"}) {
      recordTimesNow(top + d);
      ASSERT_TRUE(journal->SetDirsComplete({model::NewPath(top + d)}, true).ok());
    }
    // The row of "c" was written back by its job: complete only once its contents are.
    auto c = journal->GetRecordByPath(model::NewPath(top + "/a/b"));
    ASSERT_TRUE(c.ok());
    model::DbFileInfo row = *c;
    row.Path = model::NewPath(top + "/a/b/c");
    row.Filename = "c";
    auto cInfo = RemoteInfo(top + "/a/b/c");
    ASSERT_TRUE(cInfo.ok());
    row.FileID = cInfo->FileID;
    row.ParentFileID = c->FileID;
    auto cLocal =
        rig.drive.faultyLocal->GetFileInfo(model::NewPath(localPath(top + "/a/b/c").string()));
    ASSERT_TRUE(cLocal.ok());
    row.Inode = cLocal->Inode;
    ASSERT_TRUE(journal->SetRecord(row).ok());
    recordTimesNow(top + "/a/b/c");
    EXPECT_EQ(incomplete(), std::vector<model::Path>{model::NewPath(top + "/a/b/c")});

    Restart();
    Converge({});
    ExpectInSync();
    for (const auto& f : files) {
      EXPECT_EQ(LocalContent(top + "/" + f), "content of " + f);
      EXPECT_EQ(RemoteContent(top + "/" + f), "content of " + f);
    }
    ExpectQuiet();
    EXPECT_EQ(incomplete(), std::vector<model::Path>{});
  }
}

// An item that fails leaves the directories above it incomplete (and walked again) until it is
// synchronised.
TEST_F(CompleteTest, AFailureBelowADirectoryLeavesItIncomplete) {
  WriteLocal("x/y/ok.txt", "fine");
  WriteLocal("x/y/bad.txt", "refused");
  WriteLocal("z/other.txt", "fine too");
  const model::Path bad = model::NewPath(localPath("x/y/bad.txt").string());
  rig.drive.faultyLocal->FailReads(bad, util::Error("unreadable for the test"));
  SyncPass({});
  auto dirs = incomplete();
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), model::NewPath("x/y")), dirs.end());
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), model::NewPath("x")), dirs.end());
  EXPECT_EQ(std::find(dirs.begin(), dirs.end(), model::NewPath("z")), dirs.end());
  rig.drive.faultyLocal->FailReads(bad, util::Error());
  Converge({});
  ExpectInSync();
  EXPECT_EQ(incomplete(), std::vector<model::Path>{});
}

}  // namespace
}  // namespace syncagent::sync
