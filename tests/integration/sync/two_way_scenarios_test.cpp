// End-to-end two-way scenarios against drive-emulator, one row each: a synced start made by the
// engine itself, a change on one or both sides, passes until nothing is left to do, then both
// trees equal byte for byte, the journal matching them, and further passes deciding nothing.
#include <filesystem>

#include "integration/sync/scenario.h"

namespace syncagent::sync {
namespace {

using T = ScenarioTest;
using Strings = std::vector<std::string>;

// Builds the table of cases. In each row the second entry lays down files before the change, or is
// nullptr for none, and the next function alters one or both sides. It returns paths for the local
// changes only; a remote change is never announced, so a pass has to find it by itself. The
// optional last function checks what a plain comparison of the two trees cannot tell, such as
// which content survived.
std::vector<Scenario> scenarios() {
  // Gives six tree entries: x.txt, keep.txt, d, d/y.txt, d/s and d/s/z.txt. No row changes
  // keep.txt, and checks that count entries depend on that, so a file added here must be allowed
  // for there.
  auto startFiles = [](TwoWayRig& r) {
    // The rig's helpers are protected in TwoWayRig, so these lambdas reach them through
    // ScenarioTest. The cast is valid only while the object passed in really is a ScenarioTest.
    auto& t = static_cast<T&>(r);
    t.WriteLocal("x.txt", "one");
    t.WriteLocal("d/y.txt", "two");
    t.WriteLocal("d/s/z.txt", "three");
    t.WriteLocal("keep.txt", "keep");
  };
  return {
      {"NewFilesAndTreesLocally", nullptr,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.WriteLocal("a.txt", "alpha");
         t.WriteLocal("d/e/f.txt", "deep");
         t.WriteLocal("zero.bin", "");
         t.MkdirLocal("empty");
         t.MkdirLocal("n1/n2");
         // New trees are named by their top directory alone: d stands for d/e/f.txt and n1 for
         // n1/n2, so the walk has to descend from there.
         return paths({"a.txt", "d", "zero.bin", "empty", "n1"});
       }},
      {"NewFilesAndTreesRemotely", nullptr,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RPut("a.txt", "alpha");
         t.RPut("d/e/f.txt", "deep");
         t.RPut("zero.bin", "");
         t.RMkdir("empty");
         t.RMkdir("n1/n2");
         // The empty set is deliberate: naming the paths would lead the pass to the remote changes
         // instead of letting it discover them.
         return core::ChangedFiles{};
       }},
      {"EditLocally", startFiles,
       [](TwoWayRig& r) {
         // EditLocal stamps the file 100 past its present modification time, so the edit shows in
         // the times even when the test runs within one clock tick.
         static_cast<T&>(r).EditLocal("d/s/z.txt", "three, edited here");
         return paths({"d/s/z.txt"});
       },
       1, false,
       [](TwoWayRig& r) {
         EXPECT_EQ(static_cast<T&>(r).RemoteContent("d/s/z.txt"), "three, edited here");
       }},
      {"EditRemotely", startFiles,
       [](TwoWayRig& r) {
         static_cast<T&>(r).RPut("d/s/z.txt", "three, edited there");
         return core::ChangedFiles{};
       },
       1, false,
       [](TwoWayRig& r) {
         EXPECT_EQ(static_cast<T&>(r).LocalContent("d/s/z.txt"), "three, edited there");
       }},
      {"DeleteFileAndTreeLocally", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RemoveLocal("x.txt");
         t.RemoveLocal("d");
         // Of the six starting entries, removing x.txt takes one and removing d takes four (d,
         // d/y.txt, d/s, d/s/z.txt), which leaves keep.txt as the single entry the check expects.
         return paths({"x.txt", "d"});
       },
       1, false, [](TwoWayRig& r) { EXPECT_EQ(static_cast<T&>(r).LocalTree().size(), 1u); }},
      {"DeleteFileAndTreeRemotely", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RRemove("x.txt");
         t.RRemove("d");
         return core::ChangedFiles{};
       },
       1, false, [](TwoWayRig& r) { EXPECT_EQ(static_cast<T&>(r).LocalTree().size(), 1u); }},
      {"DeletedLocallyEditedRemotelyKeepsTheEdit", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RemoveLocal("d/y.txt");
         // The same file is now gone here and newer there. The returned path tells only of the
         // deletion, and the check wants the remote content back on the local side.
         t.RPut("d/y.txt", "two, edited there");
         return paths({"d/y.txt"});
       },
       1, false,
       [](TwoWayRig& r) {
         EXPECT_EQ(static_cast<T&>(r).LocalContent("d/y.txt"), "two, edited there");
       }},
      {"DeletedRemotelyEditedLocallyKeepsTheEdit", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RRemove("d/y.txt");
         t.EditLocal("d/y.txt", "two, edited here");
         return paths({"d/y.txt"});
       },
       1, false,
       [](TwoWayRig& r) {
         EXPECT_EQ(static_cast<T&>(r).RemoteContent("d/y.txt"), "two, edited here");
       }},
      {"EditedOnBothSidesKeepsBoth", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.EditLocal("x.txt", "local edit");
         // The two edits differ in length as well as in content, 10 bytes against 19, so the sides
         // cannot pass for equal by size.
         t.RPut("x.txt", "remote edit, longer");
         return paths({"x.txt"});
       },
       2, false,
       [](TwoWayRig& r) {
         auto tree = static_cast<T&>(r).LocalTree();
         EXPECT_EQ(contentsNamed(tree, "x"), (Strings{"local edit", "remote edit, longer"}));
         EXPECT_TRUE(hasConflictCopy(tree));
       }},
      {"SameNewNameSameContent", nullptr,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         // Both sides create the file independently, with no common earlier state, so only its
         // equal content can show that there is nothing to resolve.
         t.WriteLocal("n.txt", "same");
         t.RPut("n.txt", "same");
         return paths({"n.txt"});
       },
       1, true},
      {"SameNewNameDifferentContentKeepsBoth", nullptr,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.WriteLocal("n.txt", "mine");
         t.RPut("n.txt", "theirs");
         return paths({"n.txt"});
       },
       2, false,
       [](TwoWayRig& r) {
         auto tree = static_cast<T&>(r).LocalTree();
         EXPECT_EQ(contentsNamed(tree, "n"), (Strings{"mine", "theirs"}));
       }},
      {"LocalFileRenameAndMoveAreMoves", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.MoveLocal("x.txt", "x2.txt");
         t.MoveLocal("d/y.txt", "d/s/y.txt");
         // A move is reported as both its old and its new path, as a deletion in one place and a
         // creation in another.
         return paths({"x.txt", "x2.txt", "d/y.txt", "d/s/y.txt"});
       },
       1, true,
       [](TwoWayRig& r) { EXPECT_EQ(static_cast<T&>(r).RemoteContent("d/s/y.txt"), "two"); }},
      {"LocalTreeRenameAndMoveAreMoves", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         // The inner directory must leave first: once d is called d2, the path d/s no longer
         // exists and the second rename would throw. The result is moved-s/z.txt and d2/y.txt.
         t.MoveLocal("d/s", "moved-s");
         t.MoveLocal("d", "d2");
         return paths({"d", "d2", "moved-s"});
       },
       1, true,
       [](TwoWayRig& r) {
         EXPECT_EQ(static_cast<T&>(r).RemoteContent("moved-s/z.txt"), "three");
         EXPECT_EQ(static_cast<T&>(r).RemoteContent("d2/y.txt"), "two");
       }},
      {"RemoteFileRenameAndMoveAreMoves", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         // An empty parent means the sync root, so this is a plain rename, while the next call
         // keeps the name and changes the parent.
         t.RMove("x.txt", "", "x2.txt");
         t.RMove("d/y.txt", "d/s", "y.txt");
         return core::ChangedFiles{};
       },
       1, true,
       [](TwoWayRig& r) { EXPECT_EQ(static_cast<T&>(r).LocalContent("d/s/y.txt"), "two"); }},
      {"RemoteTreeRenameAndMoveAreMoves", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         // Same order as in the local case: d/s is looked up by path, which works only while d
         // still has its old name.
         t.RMove("d/s", "", "moved-s");
         t.RMove("d", "", "d2");
         return core::ChangedFiles{};
       },
       1, true,
       [](TwoWayRig& r) {
         EXPECT_EQ(static_cast<T&>(r).LocalContent("moved-s/z.txt"), "three");
         EXPECT_EQ(static_cast<T&>(r).LocalContent("d2/y.txt"), "two");
       }},
      {"LocalRenamePlusEdit", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.MoveLocal("x.txt", "x2.txt");
         // The edit follows the rename, so its new time is reckoned from the moved file's own
         // time.
         t.EditLocal("x2.txt", "one, edited after the rename");
         return paths({"x.txt", "x2.txt"});
       },
       1, false,
       [](TwoWayRig& r) {
         EXPECT_EQ(static_cast<T&>(r).RemoteContent("x2.txt"), "one, edited after the rename");
         EXPECT_FALSE(static_cast<T&>(r).RemoteInfo("x.txt").ok());
       }},
      {"DirectoryMovedLocallyFileInsideEditedRemotely", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.MoveLocal("d", "d2");
         // The remote side has not seen the move yet, so the edit goes to the old path.
         t.RPut("d/s/z.txt", "three, edited there");
         return paths({"d", "d2"});
       },
       0, false,
       [](TwoWayRig& r) {
         auto tree = static_cast<T&>(r).LocalTree();
         auto z = contentsNamed(tree, "d");
         // The edit is searched for among the contents found for d instead of at one fixed path,
         // so the row asks that it survives, not where it ends up.
         EXPECT_NE(std::find(z.begin(), z.end(), "three, edited there"), z.end())
             << ::testing::PrintToString(z);
       }},
      {"LocalFileBecomesDirectory", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         // The file has to go first, since one name cannot be a file and a directory at once.
         t.RemoveLocal("x.txt");
         t.WriteLocal("x.txt/inner.txt", "inside");
         return paths({"x.txt"});
       },
       1, false,
       [](TwoWayRig& r) {
         EXPECT_EQ(static_cast<T&>(r).RemoteContent("x.txt/inner.txt"), "inside");
       }},
      {"LocalDirectoryBecomesFile", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RemoveLocal("d");
         t.WriteLocal("d", "a file now");
         return paths({"d"});
       },
       1, false,
       [](TwoWayRig& r) { EXPECT_EQ(static_cast<T&>(r).RemoteContent("d"), "a file now"); }},
      {"LocalDirectoryBecomesFileOfAnotherLetterCase", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RemoveLocal("d");
         t.WriteLocal("D", "a file now");
         // Both spellings are reported: d for the tree that went and D for the file that came,
         // names that differ only in letter case.
         return paths({"d", "D"});
       },
       1, false,
       [](TwoWayRig& r) {
         auto remote = static_cast<T&>(r).RemoteTree();
         EXPECT_EQ(remote.count("d/y.txt"), 0u);
         // Subscripting a missing path yields an empty entry, so an absent D fails the comparison
         // instead of crashing the test.
         EXPECT_EQ(remote["D"].content, "a file now");
       }},
      {"RemoteFileBecomesDirectory", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RRemove("x.txt");
         t.RPut("x.txt/inner.txt", "inside");
         return core::ChangedFiles{};
       },
       1, false,
       [](TwoWayRig& r) {
         EXPECT_EQ(static_cast<T&>(r).LocalContent("x.txt/inner.txt"), "inside");
       }},
      {"RemoteDirectoryBecomesFile", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RRemove("d");
         t.RPut("d", "a file now");
         return core::ChangedFiles{};
       },
       1, false,
       [](TwoWayRig& r) { EXPECT_EQ(static_cast<T&>(r).LocalContent("d"), "a file now"); }},
      {"RemoteDirectoryDeletedKeepsLocalWork", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RRemove("d");
         // Three kinds of file now sit under the remotely deleted d: new.txt was never synced,
         // y.txt has a local edit and z.txt is unchanged. The first two must survive, and only
         // z.txt may follow the deletion.
         t.WriteLocal("d/s/new.txt", "new here");
         t.EditLocal("d/y.txt", "two, edited here");
         return paths({"d/s/new.txt", "d/y.txt"});
       },
       2, false,
       [](TwoWayRig& r) {
         auto tree = static_cast<T&>(r).LocalTree();
         EXPECT_EQ(tree["d/s/new.txt"].content, "new here");
         EXPECT_EQ(tree["d/y.txt"].content, "two, edited here");
         EXPECT_EQ(tree.count("d/s/z.txt"), 0u) << "the synced file goes with its directory";
       }},
      {"RemoteDirectoryBecomesFileKeepsLocalWorkAside", startFiles,
       [](TwoWayRig& r) {
         auto& t = static_cast<T&>(r);
         t.RRemove("d");
         t.RPut("d", "a file now");
         // The edited file lives under a directory whose name the remote side now uses for a file,
         // so both cannot stay where they are.
         t.EditLocal("d/s/z.txt", "three, edited here");
         return paths({"d/s/z.txt"});
       },
       2, false,
       [](TwoWayRig& r) {
         auto tree = static_cast<T&>(r).LocalTree();
         EXPECT_EQ(tree["d"].content, "a file now");
         // The whole list is compared, so the unedited content "two" of d/y.txt must not turn up
         // beside the two expected ones.
         EXPECT_EQ(contentsNamed(tree, "d"), (Strings{"a file now", "three, edited here"}));
         EXPECT_TRUE(hasConflictCopy(tree));
       }},
  };
}

TEST_P(ScenarioTest, ConvergesAndStaysQuiet) { Run(GetParam()); }

// Each row becomes a test of its own, for example
// TwoWay/ScenarioTest.ConvergesAndStaysQuiet/EditLocally, and can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(TwoWay, ScenarioTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs every name to be unique, so row names must keep to that.
                           return info.param.name;
                         });

}  // namespace
}  // namespace syncagent::sync
