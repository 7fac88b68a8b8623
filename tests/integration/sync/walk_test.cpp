// Discovery walks against drive-emulator: fresh folders, a change deep in a tree, moves found as
// moves on either side, content conflicts, type changes and case-only renames. The propagator
// only records what it was given.
#include <filesystem>

#include "integration/sync/sync_rig.h"

namespace syncagent::sync {
namespace {

using Changes = std::vector<std::string>;

// Builds a state on one or both sides, changes it, and checks the instructions that a single pass
// decides on. Both and RecordSynced set the baseline that later edits are measured against, so an
// entry added after RecordSynced has no journal record. Pass is given the local paths that
// changed, while changes on the service need no notice. The results are compared either as a whole
// through Changes or item by item through Find.
class WalkTest : public SyncRig {};

TEST_F(WalkTest, FreshFolderOnEachSide) {
  WriteLocal("a.txt", "alpha");
  WriteLocal("d/b.txt", "beta");
  PutRemote("c.txt", "gamma");
  PutRemote("e/f.txt", "delta");
  PassResult r = Pass();
  ASSERT_TRUE(r.propagated);
  // Directories are items of their own, so four files give six changes. The expected strings stand
  // in text order, which puts "down" before "up".
  EXPECT_EQ(r.Changes(), (Changes{"new down c.txt", "new down e", "new down e/f.txt",
                                  "new up a.txt", "new up d", "new up d/b.txt"}));
  const auto* up = r.Find("a.txt");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->Hash.Digest(), sdk::Sha1Hex("alpha"));
  EXPECT_EQ(up->Size, 5);
  // a.txt lies directly in the root, so its parent already has an ID on the service; the new
  // directory d does not have one yet.
  EXPECT_EQ(up->ParentFileID, remoteRoot.FileID);
  const auto* down = r.Find("e/f.txt");
  ASSERT_NE(down, nullptr);
  // The service assigns these numbers, so the test can only ask that they are set.
  EXPECT_GT(down->FileID, 0);
  EXPECT_GT(down->VersionID, 0);
  EXPECT_EQ(down->Hash.Digest(), sdk::Sha1Hex("delta"));
  EXPECT_TRUE(helper->Errors().empty());
}

TEST_F(WalkTest, AChangeDeepInASyncedTreeOnEitherSide) {
  Both("a/b/c/x.txt", "one");
  Both("a/b/c/y.txt", "two");
  // This branch is never changed below. It shows whether a change under a/ leaks into an unrelated
  // part of the tree.
  Both("p/q/r.txt", "three");
  RecordSynced();
  EXPECT_EQ(Pass().Changes(), Changes{}) << "an unchanged synced tree decides nothing";

  WriteLocal("a/b/c/x.txt", "changed here", 1600000100);
  PassResult local = Pass({model::NewPath("a/b/c/x.txt")});
  const auto* x = local.Find("a/b/c/x.txt");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Instruction, model::Instruction::Update);
  EXPECT_EQ(x->Direction, model::Direction::Up);
  EXPECT_EQ(x->Hash.Digest(), sdk::Sha1Hex("changed here"));
  // Counts cannot be negative, so a sum of zero means that each of the three is zero.
  EXPECT_EQ(local.Count(model::Instruction::Delete) + local.Count(model::Instruction::New) +
                local.Count(model::Instruction::Conflict),
            0);
  for (const auto& i : local.items) {
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test. Items under p/ may appear in the pass, but must carry no instruction.
    if (i.FilePath.String().rfind("p/", 0) == 0) {
      EXPECT_EQ(i.Instruction, model::Instruction::None) << i.FilePath.String();
    }
  }

  // The pass above only recorded its decision, so the baseline is set again before the service's
  // side is changed.
  RecordSynced();
  PutRemote("a/b/c/y.txt", "changed there");
  // No local notice at all: the remote folder times lead the walk down to the change.
  PassResult remote = Pass();
  const auto* y = remote.Find("a/b/c/y.txt");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->Instruction, model::Instruction::Update);
  EXPECT_EQ(y->Direction, model::Direction::Down);
  EXPECT_EQ(y->Hash.Digest(), sdk::Sha1Hex("changed there"));
  EXPECT_EQ(remote.Count(model::Instruction::Delete) + remote.Count(model::Instruction::New) +
                remote.Count(model::Instruction::Conflict),
            0);
  // Stricter than the check after the local edit: here the untouched file must not yield an item
  // at all.
  EXPECT_EQ(remote.Find("p/q/r.txt"), nullptr);
}

TEST_F(WalkTest, LocalMovesAreMovesNotDeleteAndNew) {
  Both("docs/a.txt", "A");
  Both("d1/g.txt", "G");
  Both("d1/sub/f.txt", "F");
  BothDir("target");
  RecordSynced();
  std::filesystem::rename(localPath("docs/a.txt"), localPath("docs/b.txt"));
  std::filesystem::rename(localPath("d1"), localPath("target/d2"));
  // Only the new places are named. The items must still be tied to the old paths, under which they
  // are looked up below.
  PassResult r = Pass({model::NewPath("docs/b.txt"), model::NewPath("target/d2")});
  ASSERT_TRUE(r.propagated);
  EXPECT_EQ(r.Count(model::Instruction::Delete), 0) << ::testing::PrintToString(r.Changes());
  EXPECT_EQ(r.Count(model::Instruction::New), 0) << ::testing::PrintToString(r.Changes());
  const auto* file = r.Find("docs/a.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Instruction, model::Instruction::Rename);
  EXPECT_EQ(file->Direction, model::Direction::Up);
  EXPECT_EQ(file->RenameTarget.String(), "docs/b.txt");
  // The service still holds the file under its old name, so the rename has to carry the ID known
  // for docs/a.txt.
  EXPECT_EQ(file->FileID, RemoteId("docs/a.txt"));
  const auto* dir = r.Find("d1");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->Instruction, model::Instruction::Rename);
  EXPECT_EQ(dir->RenameTarget.String(), "target/d2");
  // The contents follow their directory: renames at their new place, nothing transferred.
  for (const char* child : {"target/d2/g.txt", "target/d2/sub", "target/d2/sub/f.txt"}) {
    const auto* c = r.Find(child);
    ASSERT_NE(c, nullptr) << child;
    EXPECT_EQ(c->Instruction, model::Instruction::Rename) << child;
    EXPECT_EQ(c->Direction, model::Direction::Up) << child;
  }
}

TEST_F(WalkTest, RemoteMovesAreMovesNotDeleteAndNew) {
  Both("m/a.txt", "A");
  BothDir("n");
  Both("x/y/z.txt", "Z");
  BothDir("w");
  RecordSynced();
  // Folder and name change in one step: m/a.txt becomes n/b.txt, and must come out as one rename,
  // not as a move followed by a rename.
  MoveRemote("m/a.txt", "n", "b.txt");
  MoveRemote("x/y", "w", "y2");
  PassResult r = Pass();
  ASSERT_TRUE(r.propagated);
  EXPECT_EQ(r.Count(model::Instruction::Delete), 0) << ::testing::PrintToString(r.Changes());
  EXPECT_EQ(r.Count(model::Instruction::New), 0) << ::testing::PrintToString(r.Changes());
  const auto* file = r.Find("m/a.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Instruction, model::Instruction::Rename);
  EXPECT_EQ(file->Direction, model::Direction::Down);
  EXPECT_EQ(file->RenameTarget.String(), "n/b.txt");
  const auto* dir = r.Find("x/y");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->Instruction, model::Instruction::Rename);
  EXPECT_EQ(dir->Direction, model::Direction::Down);
  EXPECT_EQ(dir->RenameTarget.String(), "w/y2");
}

TEST_F(WalkTest, ACopyIsUploadedNotMoved) {
  Both("orig.txt", "same");
  RecordSynced();
  std::filesystem::copy_file(localPath("orig.txt"), localPath("copy.txt"));
  // copy_file does not carry over the modification time, so a fixed one is set to keep the result
  // independent of when the test runs.
  SetLocalTime("copy.txt", 1600000000);
  // orig.txt is still in its place, so equal content alone must not turn the new file into a move.
  EXPECT_EQ(Pass({model::NewPath("copy.txt")}).Changes(), Changes{"new up copy.txt"});
}

TEST_F(WalkTest, ContentConflictsKeepBothCopies) {
  Both("both.txt", "base");
  Both("same.txt", "base");
  Both("gone-local.txt", "base");
  Both("gone-remote.txt", "base");
  Both("gone-both.txt", "base");
  RecordSynced();
  WriteLocal("both.txt", "local edit", 1600000100);
  PutRemote("both.txt", "remote edit");
  // Both sides get the same new content, so only the record needs updating: the expected change is
  // update-metadata and nothing is transferred.
  WriteLocal("same.txt", "equal edit", 1600000100);
  PutRemote("same.txt", "equal edit");
  // An edit wins over a deletion, whichever side it is on: gone-local.txt comes back as a
  // download, and gone-remote.txt further down goes up again.
  std::filesystem::remove(localPath("gone-local.txt"));
  PutRemote("gone-local.txt", "edited remotely");
  WriteLocal("gone-remote.txt", "edited locally", 1600000100);
  RemoveRemote("gone-remote.txt");
  std::filesystem::remove(localPath("gone-both.txt"));
  RemoveRemote("gone-both.txt");
  // Never journalled: the same name on both sides.
  WriteLocal("fresh-differ.txt", "mine");
  PutRemote("fresh-differ.txt", "theirs");
  WriteLocal("fresh-equal.txt", "ours");
  PutRemote("fresh-equal.txt", "ours");
  // A folder here and a file there share one name. Neither may replace the other, so this is a
  // conflict as well.
  MkdirLocal("kind");
  PutRemote("kind", "a file here");

  // Only both.txt is named, but the other entries lie in the same root directory and must be
  // decided in this pass too.
  PassResult r = Pass({model::NewPath("both.txt")});
  // Eight names were set up and seven appear; gone-both.txt is the one left out, since neither
  // side has anything to transfer or delete.
  EXPECT_EQ(r.Changes(),
            (Changes{"conflict down both.txt", "conflict down fresh-differ.txt",
                     "conflict down kind", "new down gone-local.txt", "update up gone-remote.txt",
                     "update-metadata up fresh-equal.txt", "update-metadata up same.txt"}));
  // A lookup without a match succeeds and returns an invalid record, so ok() and IsValid() are
  // checked separately.
  auto gone = journal->GetRecordByPath(model::NewPath("gone-both.txt"));
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->IsValid()) << "deleted on both sides: the record is forgotten";
  const auto* c = r.Find("both.txt");
  ASSERT_NE(c, nullptr);
  // The conflict points down, so the item describes the service's content, not the local edit.
  EXPECT_EQ(c->Hash.Digest(), sdk::Sha1Hex("remote edit"));
}

TEST_F(WalkTest, TypeChangesAndMoveOntoAnExistingName) {
  Both("f2d", "was a file");
  Both("a.txt", "A");
  Both("b.txt", "B");
  RecordSynced();
  // The file has to go first, as a directory cannot be created under a name that a file still
  // holds.
  std::filesystem::remove(localPath("f2d"));
  WriteLocal("f2d/inside.txt", "now a folder");
  // rename replaces an existing file, so the local content "B" is gone and b.txt now holds "A".
  std::filesystem::rename(localPath("a.txt"), localPath("b.txt"));
  PassResult r = Pass({model::NewPath("f2d"), model::NewPath("a.txt"), model::NewPath("b.txt")});
  const auto* ct = r.Find("f2d");
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->Instruction, model::Instruction::ChangeType);
  EXPECT_EQ(ct->Direction, model::Direction::Up);
  // The item describes what the name has become, a directory, and not the file in the old record.
  EXPECT_TRUE(ct->IsDir());
  const auto* inside = r.Find("f2d/inside.txt");
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(inside->Instruction, model::Instruction::New);
  // The user moved a.txt over b.txt: a move onto b.txt (the job replaces the service's b.txt,
  // synced and unchanged), nothing uploaded, no delete of a.txt.
  const auto* b = r.Find("b.txt");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Instruction, model::Instruction::Rename);
  EXPECT_EQ(b->Direction, model::Direction::Up);
  // Find("b.txt") returned an item whose own path is a.txt, so a rename can be looked up by its
  // target as well as by its source.
  EXPECT_EQ(b->FilePath.String(), "a.txt");
  EXPECT_EQ(b->RenameTarget.String(), "b.txt");
  EXPECT_EQ(r.Count(model::Instruction::Delete), 0);
}

TEST_F(WalkTest, LocalMoveOntoANameOnlyTheServiceHoldsKeepsBoth) {
  Both("a.txt", "A");
  RecordSynced();
  // Added after RecordSynced, so the journal knows nothing of this b.txt. That is the difference
  // from the previous test, where b.txt was synced and could be replaced.
  PutRemote("b.txt", "theirs");
  std::filesystem::rename(localPath("a.txt"), localPath("b.txt"));
  PassResult r = Pass({model::NewPath("a.txt"), model::NewPath("b.txt")});
  // The moved content stays as the local side of a conflict at b.txt; the service's b.txt is
  // kept too. The old name goes remotely, its content being safe locally.
  EXPECT_EQ(r.Changes(), (Changes{"conflict down b.txt", "delete up a.txt"}));
  const auto* c = r.Find("b.txt");
  ASSERT_NE(c, nullptr);
  // The conflict must stand alone: with a rename target it would still be a move onto the
  // service's file.
  EXPECT_TRUE(c->RenameTarget.IsEmpty());
  EXPECT_EQ(c->Hash.Digest(), sdk::Sha1Hex("theirs"));
}

TEST_F(WalkTest, RenamedDifferentlyOnBothSidesEndsUnderBothNames) {
  Both("s.txt", "S");
  RecordSynced();
  std::filesystem::rename(localPath("s.txt"), localPath("l.txt"));
  MoveRemote("s.txt", "", "r.txt");
  PassResult r = Pass({model::NewPath("l.txt"), model::NewPath("s.txt")});
  // Neither rename wins. Each new name is carried to the other side, so both sides end up with
  // l.txt and r.txt.
  EXPECT_EQ(r.Changes(), (Changes{"new down r.txt", "new up l.txt"}));
  auto rec = journal->GetRecordByPath(model::NewPath("s.txt"));
  ASSERT_TRUE(rec.ok());
  // A record left at s.txt would describe a file that neither side has any more.
  EXPECT_FALSE(rec->IsValid());
}

TEST_F(WalkTest, CaseOnlyRenamesAreCarriedOver) {
  Both("report.txt", "R");
  Both("memo.txt", "M");
  RecordSynced();
  std::filesystem::rename(localPath("report.txt"), localPath("Report.txt"));
  MoveRemote("memo.txt", "", "Memo.txt");
  PassResult r = Pass({model::NewPath("Report.txt")});
  // One rename in each direction, and each keeps to the side it came from: the local spelling goes
  // up, the service's comes down.
  EXPECT_EQ(r.Changes(),
            (Changes{"rename down memo.txt -> Memo.txt", "rename up report.txt -> Report.txt"}));
  EXPECT_EQ(r.Count(model::Instruction::Delete) + r.Count(model::Instruction::New), 0);
}

// A folder inside an organisation's space: its directories are listed with the organisation's
// listing call, and the walk decides as for any other folder.
TEST_F(WalkTest, AFolderInAnOrganisationSpaceIsListedThroughTheOrganisation) {
  auto space =
      emu_->Admin("/_emulator/space", {{"Kind", "org"}, {"Name", "Acme"}, {"Owner", "alice"}});
  ASSERT_EQ(space.Code(), 200000) << space.body;
  const int64_t orgRoot = space.Content()["RootId"].get<int64_t>();
  auto dir = remoteFs->Mkdir(model::RemotePath(model::NewPath("/Acme"), orgRoot), "shared");
  ASSERT_TRUE(dir.ok()) << dir.error().String();
  remoteRoot = model::RemotePath(dir->Path, dir->FileID);
  // The IDs collected so far belong to the former root. The empty key stands for the root itself
  // and has to lead to the new folder before PutRemote is used.
  remoteIds_.clear();
  remoteIds_[""] = dir->FileID;
  // Opened again only after remoteRoot was replaced, so that the engine works on the new folder.
  openEngine();
  PutRemote("in-org.txt", "kept by the organisation");
  PutRemote("team/deep.txt", "deeper");
  WriteLocal("mine.txt", "from this computer");
  // This rule sets no error, delay or cut; it serves as a counter. The emulator lowers Count with
  // each matching request, so 999998 left means two listings.
  testsupport::FaultRule counting;
  counting.method = "GET";
  counting.path = "/organization/file-list";
  counting.count = 1000000;
  ASSERT_TRUE(emu_->AddFault(counting).ok());

  PassResult r = Pass({model::Path()});
  ASSERT_TRUE(r.propagated);
  EXPECT_EQ(r.Changes(), (Changes{"new down in-org.txt", "new down team", "new down team/deep.txt",
                                  "new up mine.txt"}));
  // Stays 0 if the rule is not found in the state, which then fails the check below.
  int64_t orgListings = 0;
  const auto state = emu_->Admin("/_emulator/state").Content();
  for (const auto& f : state["Faults"]) {
    if (f.value("Path", "") == "/organization/file-list") {
      orgListings = 1000000 - f.value("Count", int64_t{1000000});
    }
  }
  EXPECT_GE(orgListings, 2) << "the root and team/ are listed through the organisation";
  EXPECT_TRUE(helper->Errors().empty());
}

}  // namespace
}  // namespace syncagent::sync
