// What the walk refuses to do: bring hostile or reserved remote names to the disk, let case twins
// overwrite or delete each other, read a vanished directory as "all deleted", go on when a root is
// gone, moved or replaced, ignore free space or permission, or carry out a mass deletion.
#include <filesystem>

#include "core/case_twins.h"
#include "core/sync_errors.h"
#include "integration/sync/sync_rig.h"
#include "support/fake_clock.h"

namespace syncagent::sync {
namespace {

using Changes = std::vector<std::string>;

class GuardTest : public SyncRig {};

TEST_F(GuardTest, HostileAndReservedRemoteNamesAreSkippedWithANote) {
  AdminEntry("", "bad\nname.txt");
  AdminEntry("", "movie.__download__");
  AdminEntry("", ".sync-u1.db");
  AdminEntry("", "..");
  AdminEntry("", "CON.txt");
  PutRemote("ok.txt", "fine");
  PassResult r = Pass();
  ASSERT_TRUE(r.propagated);
  EXPECT_EQ(r.Changes(), Changes{"new down ok.txt"});
  auto black = Blacklisted();
  EXPECT_NE(std::find(black.begin(), black.end(), "bad\nname.txt"), black.end())
      << ::testing::PrintToString(black);
  // Each reserved name has its row too.
  for (const char* name : {"movie.__download__", ".sync-u1.db"}) {
    EXPECT_NE(std::find(black.begin(), black.end(), name), black.end())
        << name << " in " << ::testing::PrintToString(black);
  }
  // The journal is untouched by the remote entry of its name.
  EXPECT_TRUE(std::filesystem::exists(localPath(".sync-u1.db")));
  // A later pass (an hour on) neither reports them again nor writes their rows anew.
  auto before = journal->GetBlackList(0, 100);
  ASSERT_TRUE(before.ok());
  testsupport::FakeClock later(std::chrono::system_clock::now() + std::chrono::hours(1));
  util::ScopedDefaultClock scoped(later.Shared());
  EXPECT_EQ(Pass().Changes(), Changes{"new down ok.txt"});  // the recorded pass did not copy it
  auto after = journal->GetBlackList(0, 100);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Rows, before->Rows);
}

TEST_F(GuardTest, LocalCaseTwinsAreNeitherUploadedNorDeleted) {
  Both("a.txt", "lower");
  RecordSynced();
  WriteLocal("A.txt", "upper");
  PassResult r = Pass({model::NewPath("A.txt")});
  EXPECT_EQ(r.Changes(), Changes{});
  EXPECT_EQ(Blacklisted(), Changes{"A.txt"});
  // The copy folders report their twins with the same note.
  auto page = journal->GetBlackList(0, 10);
  ASSERT_TRUE(page.ok() && page->Rows.size() == 1u);
  EXPECT_EQ(page->Rows[0].Note, core::kCaseTwinNote);
}

TEST_F(GuardTest, RemoteCaseTwinsAreNeitherDownloadedNorDeleted) {
  Both("b.txt", "lower");
  RecordSynced();
  if (AdminEntry("", "B.txt", 0, "upper") <= 0) GTEST_SKIP() << "the service refuses case twins";
  PassResult r = Pass();
  EXPECT_EQ(r.Count(model::Instruction::Delete) + r.Count(model::Instruction::New) +
                r.Count(model::Instruction::Conflict),
            0)
      << ::testing::PrintToString(r.Changes());
  EXPECT_EQ(Blacklisted(), Changes{"B.txt"});
}

TEST_F(GuardTest, ADirectoryThatVanishesDuringTheWalkDeletesNothing) {
  Both("v/a.txt", "A");
  Both("v/b.txt", "B");
  Both("u/c.txt", "C");
  RecordSynced();
  PutRemote("v/new.txt", "bump the folder time");
  faultyRemote->FailList(RemoteId("v"), sdk::MakeHttpError(404, "404 Not Found"));
  model::Path uAbs = model::NewPath(localPath("u").string());
  faultyLocal->RedirectList(uAbs, model::NewPath(localPath("u-gone").string()));
  PassResult r = Pass({model::NewPath("u/c.txt")});
  EXPECT_EQ(r.Count(model::Instruction::Delete), 0) << ::testing::PrintToString(r.Changes());
  EXPECT_EQ(Dirty(), (Changes{"u", "v"}));
}

TEST_F(GuardTest, AnUnreadableDirectoryIsBlacklistedAfterRepeatedFailures) {
  Both("bad/x.txt", "X");
  RecordSynced();
  WriteLocal("not-a-dir", "a file");
  faultyLocal->RedirectList(model::NewPath(localPath("bad").string()),
                            model::NewPath(localPath("not-a-dir").string()));
  for (int pass = 1; pass <= 3; ++pass) {
    PassResult r = Pass({model::NewPath("bad/x.txt")});
    EXPECT_EQ(r.Count(model::Instruction::Delete), 0);
    if (pass < 3) {
      EXPECT_EQ(Blacklisted(), Changes{}) << pass;
    }
  }
  EXPECT_EQ(Blacklisted(), Changes{"bad"});
  EXPECT_EQ(Pass({model::NewPath("bad/x.txt")}).Count(model::Instruction::Delete), 0);
}

// A file that cannot be read (new, or edited since it was synced) fails on every pass: it is
// looked at again, and reported with its error after three passes instead of for ever. Nothing is
// decided for it meanwhile, and once reported it is not read again.
TEST_F(GuardTest, AnUnreadableFileIsBlacklistedAfterRepeatedFailures) {
  Both("edited.txt", "synced");
  RecordSynced();
  EditLocal("edited.txt", "edited, unreadable now");
  WriteLocal("new.txt", "never readable");
  for (const char* name : {"edited.txt", "new.txt"}) {
    faultyLocal->FailReads(model::NewPath(localPath(name).string()),
                           util::ErrnoError(std::string("open ") + name, EIO));
  }
  const core::ChangedFiles changed{model::NewPath("edited.txt"), model::NewPath("new.txt")};
  for (int pass = 1; pass <= 3; ++pass) {
    PassResult r = Pass(changed);
    EXPECT_EQ(r.Changes(), Changes{}) << pass;
    if (pass < 3) {
      EXPECT_EQ(Blacklisted(), Changes{}) << pass;
      EXPECT_EQ(Dirty(), (Changes{"edited.txt", "new.txt"})) << pass;
    }
  }
  EXPECT_EQ(Blacklisted(), (Changes{"edited.txt", "new.txt"}));
  auto page = journal->GetBlackList(0, 10);
  ASSERT_TRUE(page.ok());
  for (const auto& row : page->Rows) {
    EXPECT_NE(row.Note.find("open"), std::string::npos) << row.Path << ": " << row.Note;
  }
  const int reads = faultyLocal->Reads(model::NewPath(localPath("new.txt").string()));
  EXPECT_EQ(Pass(changed).Changes(), Changes{});
  EXPECT_EQ(faultyLocal->Reads(model::NewPath(localPath("new.txt").string())), reads);
}

// An entry the service describes wrongly (a file without a version) is skipped on every pass:
// it is reported after three passes instead of being looked at again for ever; the rest is
// decided as usual.
TEST_F(GuardTest, AnEntryWithBrokenDataIsReportedAfterRepeatedPasses) {
  PutRemote("bad.txt", "no version");
  PutRemote("ok.txt", "fine");
  faultyRemote->TamperListings([](std::vector<model::RemoteFileInfo>& list) {
    for (auto& e : list) {
      if (e.Filename == "bad.txt") e.VersionID = 0;
    }
  });
  for (int pass = 1; pass <= 3; ++pass) {
    EXPECT_EQ(Pass().Changes(), Changes{"new down ok.txt"}) << pass;
    if (pass < 3) {
      EXPECT_EQ(Dirty(), Changes{"bad.txt"}) << pass;
      EXPECT_EQ(Blacklisted(), Changes{}) << pass;
    }
  }
  EXPECT_EQ(Blacklisted(), Changes{"bad.txt"});
  faultyRemote->TamperListings(nullptr);
}

TEST_F(GuardTest, RemoteRootDeleted) {
  Both("a.txt", "A");
  RecordSynced();
  ASSERT_TRUE(remoteFs->Remove(remoteRoot).ok());
  PassResult r = Pass();
  // The pass ends before anything is handed to the propagator. If it went on, a missing root would
  // read as every file deleted remotely.
  EXPECT_FALSE(r.propagated);
  EXPECT_TRUE(HasError(core::ErrRemoteRootDeleted));
  EXPECT_TRUE(core::IsMustStopSync(helper->Errors().front()).stop);
}

TEST_F(GuardTest, RemoteRootMoved) {
  Both("a.txt", "A");
  RecordSynced();
  // The ID in the name keeps this folder distinct from one made for another root.
  auto elsewhere = remoteFs->Mkdir(model::RemotePath(model::NewPath("/"), topId_),
                                   "elsewhere-" + std::to_string(remoteRoot.FileID));
  ASSERT_TRUE(elsewhere.ok());
  // The root keeps its ID and its name and changes only its parent, so finding it by ID is not
  // enough to notice the move.
  ASSERT_TRUE(remoteFs
                  ->Move(remoteRoot, model::RemotePath(elsewhere->Path, elsewhere->FileID),
                         remoteRoot.GetFileName().String())
                  .ok());
  PassResult r = Pass();
  EXPECT_FALSE(r.propagated);
  EXPECT_TRUE(HasError(core::ErrRemoteRootMoved));
}

TEST_F(GuardTest, LocalRootRemoved) {
  Both("a.txt", "A");
  RecordSynced();
  std::filesystem::remove_all(localRoot());
  PassResult r = Pass();
  EXPECT_FALSE(r.propagated);
  EXPECT_TRUE(HasError(core::ErrLocalRootDeleted));
}

TEST_F(GuardTest, LocalRootReplacedByAnEmptyFolder) {
  for (int i = 0; i < 3; ++i) Both("f" + std::to_string(i) + ".txt", "x");
  RecordSynced();
  // Imitates a volume that is no longer mounted: the path exists but is empty. Three files are too
  // few for the mass deletion guard, which lets even ten of ten pass, so the root needs a check of
  // its own.
  std::filesystem::rename(localRoot(), tmp_.Path() / "root.unmounted");
  std::filesystem::create_directories(localRoot());
  PassResult r = Pass();
  EXPECT_FALSE(r.propagated) << ::testing::PrintToString(r.Changes());
  EXPECT_TRUE(HasError(core::ErrLocalRootDeleted));
}

TEST_F(GuardTest, FreeSpace) {
  PutRemote("big.bin", std::string(1000, 'b'));
  WriteLocal("up.bin", std::string(800, 'u'));

  account->SetFree(std::nullopt, std::nullopt);
  PassResult unknown = Pass();
  EXPECT_TRUE(unknown.propagated) << "unknown free space is not no free space";
  EXPECT_TRUE(helper->Errors().empty());
  EXPECT_GE(account->ForcedQuotaReads(), 1);

  account->SetFree(999, int64_t{1} << 40);
  PassResult local = Pass();
  EXPECT_FALSE(local.propagated);
  EXPECT_TRUE(HasError(core::ErrLocalInsufficientStorage));

  // Short of remote space, the uploads still go: those that fit are accepted by the service, the
  // others wait for space; the folder is not stopped.
  helper->Reset();
  account->SetFree(int64_t{1} << 40, 799);
  PassResult remote = Pass();
  EXPECT_TRUE(remote.propagated);
  EXPECT_NE(remote.Find("up.bin"), nullptr);
  EXPECT_FALSE(HasError(core::ErrRemoteInsufficientStorage));
}

TEST_F(GuardTest, PermissionRefusals) {
  PutRemote("open/a.txt", "A");
  PutRemote("closed/b.txt", "B");
  // A refusal on one subfolder blacklists that folder alone, and its neighbour is still
  // synchronised.
  faultyRemote->FailList(RemoteId("closed"), sdk::MakeServiceError(403401, "没有权限"));
  PassResult sub = Pass();
  ASSERT_TRUE(sub.propagated);
  EXPECT_NE(sub.Find("open/a.txt"), nullptr);
  EXPECT_EQ(sub.Find("closed/b.txt"), nullptr);
  EXPECT_EQ(Blacklisted(), Changes{"closed"});

  // The same kind of refusal on the root leaves nothing that could go on, so the whole pass stops.
  auto r = emu_->Admin("/_emulator/permission", {{"FileId", remoteRoot.FileID}, {"Perm", "LR"}});
  ASSERT_TRUE(r.ok) << r.body;
  PassResult root = Pass();
  EXPECT_FALSE(root.propagated);
  EXPECT_TRUE(HasError(core::ErrInsufficientRemotePermission));
}

class MassDeletionTest : public SyncRig {
 protected:
  // Makes `files` synced files in m and deletes the first `deleted` of them locally. Deletion
  // starts at f0.txt, which is why the tests report that path.
  void shape(int files, int deleted) {
    for (int i = 0; i < files; ++i) Both("m/f" + std::to_string(i) + ".txt", "x");
    RecordSynced();
    for (int i = 0; i < deleted; ++i) {
      std::filesystem::remove(localPath("m/f" + std::to_string(i) + ".txt"));
    }
  }
};

TEST_F(MassDeletionTest, StopsTheFolderUntilTheUserConfirms) {
  shape(30, 20);
  PassResult held = Pass({model::NewPath("m/f0.txt")});
  EXPECT_FALSE(held.propagated);
  ASSERT_EQ(helper->Errors().size(), 1u);
  core::StopDecision stop = core::IsMustStopSync(helper->Errors()[0]);
  EXPECT_TRUE(stop.stop);
  EXPECT_NE(stop.message.find("20"), std::string::npos) << stop.message;

  EXPECT_FALSE(Pass({model::NewPath("m/f0.txt")}).propagated)
      << "still held without a confirmation";
  engine->ConfirmDeletions();
  PassResult confirmed = Pass({model::NewPath("m/f0.txt")});
  EXPECT_TRUE(confirmed.propagated);
  EXPECT_EQ(confirmed.Count(model::Instruction::Delete), 20);
  EXPECT_FALSE(Pass({model::NewPath("m/f0.txt")}).propagated) << "a confirmation holds one pass";
}

TEST_F(MassDeletionTest, ADeletedDirectoryCountsWithItsContents) {
  shape(25, 0);
  std::filesystem::remove_all(localPath("m"));
  // Only "m" itself is reported. Counted as a single deletion it would slip through; counted with
  // its 25 files it is held.
  EXPECT_FALSE(Pass({model::NewPath("m")}).propagated);
}

TEST_F(MassDeletionTest, SharesUpToTheLimitPass) {
  shape(30, 15);
  PassResult share = Pass({model::NewPath("m/f0.txt")});
  EXPECT_TRUE(share.propagated);
  EXPECT_EQ(share.Count(model::Instruction::Delete), 15);
  EXPECT_TRUE(helper->Errors().empty());
}

TEST_F(MassDeletionTest, AZeroShareTurnsTheGuardOff) {
  TwoWayEngineSettings off;
  off.deletionGuard.maxDeleteShare = 0;
  openEngine(off);
  shape(30, 30);
  PassResult all = Pass({model::NewPath("m/f0.txt")});
  EXPECT_TRUE(all.propagated);
  EXPECT_EQ(all.Count(model::Instruction::Delete), 30);
}

TEST_F(MassDeletionTest, FoldersBelowTheMinimumAreNotGuarded) {
  shape(10, 10);
  PassResult r = Pass({model::NewPath("m/f0.txt")});
  EXPECT_TRUE(r.propagated);
  EXPECT_EQ(r.Count(model::Instruction::Delete), 10);
}

}  // namespace
}  // namespace syncagent::sync
