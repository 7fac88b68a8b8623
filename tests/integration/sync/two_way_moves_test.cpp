// End-to-end two-way scenarios of moves combined with other changes: renames onto names edited
// elsewhere, folder renames against child edits and child renames, inverted hierarchies, renames
// replacing files, content changes that only the content shows, case-only renames, crossed and
// chained moves, moves into moved folders, and moves against deletes and other moves. Each case
// has a row with the move made locally and one with it made on the service.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "integration/sync/scenario.h"

namespace syncagent::sync {
namespace {

using T = ScenarioTest;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

class MovesTest : public ScenarioTest {};

// The files of a tree, path → content.
Files filesOf(const TwoWayRig::Tree& tree) {
  Files out;
  for (const auto& [p, e] : tree) {
    if (!e.dir) out[p] = e.content;
  }
  return out;
}

// The entries of a tree at `dir` or under it.
Strings under(const TwoWayRig::Tree& tree, const std::string& dir) {
  Strings out;
  for (const auto& [p, e] : tree) {
    if (p == dir || p.rfind(dir + "/", 0) == 0) out.push_back(p);
  }
  return out;
}

// The conflict copies in the tree whose path begins with `prefix`.
Strings conflictCopies(const TwoWayRig::Tree& tree, const std::string& prefix) {
  Strings out;
  for (const auto& [p, e] : tree) {
    if (p.rfind(prefix, 0) == 0 && p.find("文件冲突") != std::string::npos) out.push_back(p);
  }
  return out;
}

// Rewrites a local file in place with content of the same size and gives it back its access and
// modification times to the nanosecond: only the content tells the change.
void rewriteKeepingTimes(T& t, const std::string& rel, const std::string& content) {
  std::filesystem::path p = t.localPath(rel);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0) << rel;
  ASSERT_EQ(static_cast<off_t>(content.size()), st.st_size) << rel;
  {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f << content;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << rel;
}

// The inode of a local entry, 0 when there is none; `movedInode` and `movedId` keep an entry's
// identity between a row's change and its check.
ino_t inodeOf(T& t, const std::string& rel) {
  struct stat st {};
  return ::lstat(t.localPath(rel).c_str(), &st) == 0 ? st.st_ino : 0;
}
ino_t movedInode = 0;
int64_t movedId = 0;

void startFiles(T& t) {
  t.WriteLocal("x.txt", "one");
  t.WriteLocal("y.txt", "why");
  t.WriteLocal("d/y.txt", "two");
  t.WriteLocal("d/s/z.txt", "three");
  t.WriteLocal("keep.txt", "keep");
}
void startPair(T& t) {
  t.WriteLocal("a.txt", "content of a");
  t.WriteLocal("b.txt", "content of b, longer");
  t.WriteLocal("keep.txt", "keep");
}
void startHierarchy(T& t) {
  t.WriteLocal("a/b/f.txt", "f");
  t.WriteLocal("a/g.txt", "g");
  t.WriteLocal("keep.txt", "keep");
}

// What a folder rename leaves with the child edited on the other side: the edit in the renamed
// folder, the rest beside it, no old folder.
void expectEditInRenamedFolder(T& t, const std::string& edit) {
  auto tree = t.LocalTree();
  EXPECT_EQ(filesOf(tree), (Files{{"d2/s/z.txt", edit},
                                  {"d2/y.txt", "two"},
                                  {"keep.txt", "keep"},
                                  {"x.txt", "one"},
                                  {"y.txt", "why"}}));
  EXPECT_EQ(under(tree, "d"), Strings{});
}
// The same with the child edited on both sides: both edits in the renamed folder, one of them as
// a conflict copy beside the child.
void expectBothEditsInRenamedFolder(T& t) {
  auto tree = t.LocalTree();
  EXPECT_EQ(contentsNamed(tree, "d2/s/z"), (Strings{"three, edited here", "three, edited there"}));
  EXPECT_EQ(conflictCopies(tree, "d2/s/").size(), 1u) << ::testing::PrintToString(tree);
  EXPECT_EQ(under(tree, "d"), Strings{});
  EXPECT_EQ(tree["d2/y.txt"].content, "two");
}
// A rename onto x.txt, whose old content was edited on the other side meanwhile: both contents
// under x's name (one a conflict copy), y's old name gone, the rest as it was.
void expectRenameAndEditKept(T& t, const std::string& edit) {
  auto tree = t.LocalTree();
  EXPECT_EQ(contentsNamed(tree, "x"), (Strings{edit, "why"}));
  EXPECT_EQ(conflictCopies(tree, "x").size(), 1u) << ::testing::PrintToString(tree);
  EXPECT_EQ(tree.count("y.txt"), 0u);
  EXPECT_EQ(tree["keep.txt"].content, "keep");
  EXPECT_EQ(tree["d/y.txt"].content, "two");
}
// A rename replacing x.txt with y.txt: x holds y's content, y's name is gone, and nothing but the
// replaced (synced, unchanged) content may be missing.
void expectReplaced(T& t) {
  Files files = filesOf(t.LocalTree());
  Files want{{"x.txt", "why"}, {"d/y.txt", "two"}, {"d/s/z.txt", "three"}, {"keep.txt", "keep"}};
  for (const auto& [p, content] : want) EXPECT_EQ(files[p], content) << p;
  for (const auto& [p, content] : files) {
    if (want.count(p)) continue;
    EXPECT_EQ(content, "one") << p << " is neither expected nor x's old content";
  }
}
// Crossed moves: a and b swapped their contents.
void expectSwapped(T& t) {
  EXPECT_EQ(
      filesOf(t.LocalTree()),
      (Files{{"a.txt", "content of b, longer"}, {"b.txt", "content of a"}, {"keep.txt", "keep"}}));
}
// Chained moves: b went to c, then a to b.
void expectChained(T& t) {
  EXPECT_EQ(
      filesOf(t.LocalTree()),
      (Files{{"b.txt", "content of a"}, {"c.txt", "content of b, longer"}, {"keep.txt", "keep"}}));
}
// The inverted hierarchy: b on top holding a.
void expectInverted(T& t) {
  auto tree = t.LocalTree();
  EXPECT_EQ(filesOf(tree), (Files{{"b/a/g.txt", "g"}, {"b/f.txt", "f"}, {"keep.txt", "keep"}}));
  EXPECT_EQ(under(tree, "a"), Strings{});
  EXPECT_EQ(under(tree, "b-tmp"), Strings{});
}
// A folder and one of its children renamed: the child under the new folder with its new name.
void expectComposed(T& t) {
  auto tree = t.LocalTree();
  EXPECT_EQ(filesOf(tree), (Files{{"d2/s/z.txt", "three"},
                                  {"d2/y2.txt", "two"},
                                  {"keep.txt", "keep"},
                                  {"x.txt", "one"},
                                  {"y.txt", "why"}}));
  EXPECT_EQ(under(tree, "d"), Strings{});
}
// A case-only rename of x.txt to X.txt, holding `content`.
void expectCaseRenamed(T& t, const std::string& content) {
  auto tree = t.LocalTree();
  EXPECT_EQ(tree.count("x.txt"), 0u);
  ASSERT_EQ(tree.count("X.txt"), 1u) << ::testing::PrintToString(tree);
  EXPECT_EQ(tree["X.txt"].content, content);
}
// x.txt moved into the folder d that was renamed to e in the same round.
void expectMovedIntoMovedFolder(T& t) {
  auto tree = t.LocalTree();
  EXPECT_EQ(filesOf(tree), (Files{{"e/s/z.txt", "three"},
                                  {"e/x.txt", "one"},
                                  {"e/y.txt", "two"},
                                  {"keep.txt", "keep"},
                                  {"y.txt", "why"}}));
  EXPECT_EQ(under(tree, "d"), Strings{});
}
// x.txt moved on one side and deleted on the other: the content at the moved place.
void expectMoveSurvivesDelete(T& t) {
  auto tree = t.LocalTree();
  EXPECT_EQ(tree.count("x.txt"), 0u);
  EXPECT_EQ(tree["d/x2.txt"].content, "one");
  EXPECT_EQ(tree["keep.txt"].content, "keep");
}
// x.txt moved to `here` locally and to `there` remotely: x's name gone, either name (or both)
// holding its content, nothing else changed.
void expectMovedTwice(T& t, const std::string& here, const std::string& there) {
  Files files = filesOf(t.LocalTree());
  EXPECT_EQ(files.count("x.txt"), 0u);
  EXPECT_TRUE(files.count(here) || files.count(there)) << ::testing::PrintToString(files);
  for (const auto& p : {here, there}) {
    if (!files.count(p)) continue;
    EXPECT_EQ(files[p], "one") << p;
  }
  files.erase(here);
  files.erase(there);
  EXPECT_EQ(
      files,
      (Files{{"d/s/z.txt", "three"}, {"d/y.txt", "two"}, {"keep.txt", "keep"}, {"y.txt", "why"}}));
}

void startCrossed(T& t) {
  startFiles(t);
  t.WriteLocal("e/g/h.txt", "aitch");
}

// One of the two folders holds the other, every file kept once with its content.
void expectCrossedSettled(T& t) {
  Files files = filesOf(t.LocalTree());
  Files inD{{"d/e/g/h.txt", "aitch"}, {"d/s/z.txt", "three"}, {"d/y.txt", "two"}};
  Files inE{{"e/d/s/z.txt", "three"}, {"e/d/y.txt", "two"}, {"e/g/h.txt", "aitch"}};
  Files rest{{"keep.txt", "keep"}, {"x.txt", "one"}, {"y.txt", "why"}};
  Files a = rest, b = rest;
  a.insert(inD.begin(), inD.end());
  b.insert(inE.begin(), inE.end());
  EXPECT_TRUE(files == a || files == b) << ::testing::PrintToString(files);
}

// Crossed, one folder taking the other's name on one side: e was moved on both sides, to
// different places, so its content may be kept at both; every other file once.
void expectCrossedWithNameTaken(T& t) {
  std::multiset<std::string> contents;
  for (const auto& [p, c] : filesOf(t.LocalTree())) contents.insert(c);
  EXPECT_GE(contents.count("aitch"), 1u);
  EXPECT_LE(contents.count("aitch"), 2u);
  contents.erase("aitch");
  EXPECT_EQ(contents, (std::multiset<std::string>{"keep", "one", "three", "two", "why"}));
}

void startRing(T& t) {
  startCrossed(t);
  t.WriteLocal("f/i.txt", "eye");
}

// Every file of the ring's start kept once with its content, wherever the folders ended up.
void expectRingSettled(T& t) {
  std::multiset<std::string> contents;
  for (const auto& [p, c] : filesOf(t.LocalTree())) contents.insert(c);
  EXPECT_EQ(contents,
            (std::multiset<std::string>{"aitch", "eye", "keep", "one", "three", "two", "why"}));
}

std::vector<Scenario> scenarios() {
  return {
      // A rename onto a name whose file was edited on the other side meanwhile.
      {.name = "RenameOntoNameEditedRemotelyLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("y.txt", "x.txt");
             t.RPut("x.txt", "one, edited there");
             return paths({"x.txt", "y.txt"});
           },
       .passes = 0,
       .check = [](T& t) { expectRenameAndEditKept(t, "one, edited there"); }},
      {.name = "RenameOntoNameEditedLocallyRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RRemove("x.txt");
             t.RMove("y.txt", "", "x.txt");
             t.EditLocal("x.txt", "one, edited here");
             return paths({"x.txt"});
           },
       .passes = 0,
       .check = [](T& t) { expectRenameAndEditKept(t, "one, edited here"); }},

      // A folder renamed on one side, a child edited on the other (or on both).
      {.name = "FolderRenamedLocallyChildEditedRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("d", "d2");
             t.RPut("d/s/z.txt", "three, edited there");
             return paths({"d", "d2"});
           },
       .passes = 0,
       .check = [](T& t) { expectEditInRenamedFolder(t, "three, edited there"); }},
      {.name = "FolderRenamedRemotelyChildEditedLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("d", "", "d2");
             t.EditLocal("d/s/z.txt", "three, edited here");
             return paths({"d/s/z.txt"});
           },
       .passes = 0,
       .check = [](T& t) { expectEditInRenamedFolder(t, "three, edited here"); }},
      {.name = "FolderRenamedLocallyChildEditedOnBothSides",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("d", "d2");
             t.EditLocal("d2/s/z.txt", "three, edited here");
             t.RPut("d/s/z.txt", "three, edited there");
             return paths({"d", "d2", "d2/s/z.txt"});
           },
       .passes = 0,
       .check = expectBothEditsInRenamedFolder},
      {.name = "FolderRenamedRemotelyChildEditedOnBothSides",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("d", "", "d2");
             t.RPut("d2/s/z.txt", "three, edited there");
             t.EditLocal("d/s/z.txt", "three, edited here");
             return paths({"d/s/z.txt"});
           },
       .passes = 0,
       .check = expectBothEditsInRenamedFolder},

      // A folder renamed on one side, one of its children renamed on the other.
      {.name = "FolderRenamedLocallyChildRenamedRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("d", "d2");
             t.RMove("d/y.txt", "d", "y2.txt");
             return paths({"d", "d2"});
           },
       .passes = 0,
       .check = expectComposed,
       .onlyMoves = true},
      {.name = "FolderRenamedRemotelyChildRenamedLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("d", "", "d2");
             t.MoveLocal("d/y.txt", "d/y2.txt");
             return paths({"d/y.txt", "d/y2.txt"});
           },
       .passes = 0,
       .check = expectComposed,
       .onlyMoves = true},

      // a/b becomes b/a: a/b to a top-level b-tmp, a into it, b-tmp renamed to b.
      {.name = "HierarchyInvertedLocally",
       .setup = startHierarchy,
       .change =
           [](T& t) {
             t.MoveLocal("a/b", "b-tmp");
             t.MoveLocal("a", "b-tmp/a");
             t.MoveLocal("b-tmp", "b");
             return paths({"a", "b-tmp", "b"});
           },
       .passes = 0,
       .check = expectInverted,
       .onlyMoves = true},
      {.name = "HierarchyInvertedRemotely",
       .setup = startHierarchy,
       .change =
           [](T& t) {
             t.RMove("a/b", "", "b-tmp");
             t.RMove("a", "b-tmp", "a");
             t.RMove("b-tmp", "", "b");
             return core::ChangedFiles{};
           },
       .passes = 0,
       .check = expectInverted,
       .onlyMoves = true},

      // A file renamed onto an existing, synced and unchanged file's name.
      {.name = "RenameReplacingFileLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("y.txt", "x.txt");
             return paths({"x.txt", "y.txt"});
           },
       .passes = 0,
       .check = expectReplaced},
      {.name = "RenameReplacingFileRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RRemove("x.txt");
             t.RMove("y.txt", "", "x.txt");
             return core::ChangedFiles{};
           },
       .passes = 0,
       .check = expectReplaced},

      // A rename of a file whose content changed with its size and times kept.
      {.name = "RenameAfterSameSizeSameTimeEditLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             rewriteKeepingTimes(t, "x.txt", "ONE");
             t.MoveLocal("x.txt", "x2.txt");
             return paths({"x.txt", "x2.txt"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.RemoteContent("x2.txt"), "ONE");
             EXPECT_FALSE(t.RemoteInfo("x.txt").ok());
           }},
      {.name = "RenameAfterSameSizeEditRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RPut("x.txt", "ONE");
             t.RMove("x.txt", "", "x2.txt");
             return core::ChangedFiles{};
           },
       .passes = 0,
       .check =
           [](T& t) {
             auto tree = t.LocalTree();
             EXPECT_EQ(tree["x2.txt"].content, "ONE");
             EXPECT_EQ(tree.count("x.txt"), 0u);
           }},

      // Case-only renames, alone and against an edit on the other side.
      {.name = "CaseOnlyRenameLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("x.txt", "X.txt");
             return paths({"x.txt", "X.txt"});
           },
       .passes = 0,
       .check = [](T& t) { expectCaseRenamed(t, "one"); },
       .onlyMoves = true},
      {.name = "CaseOnlyRenameRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("x.txt", "", "X.txt");
             return core::ChangedFiles{};
           },
       .passes = 0,
       .check = [](T& t) { expectCaseRenamed(t, "one"); },
       .onlyMoves = true},
      {.name = "CaseOnlyRenameLocallyEditRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("x.txt", "X.txt");
             t.RPut("x.txt", "one, edited there");
             return paths({"x.txt", "X.txt"});
           },
       .passes = 0,
       .check = [](T& t) { expectCaseRenamed(t, "one, edited there"); }},
      {.name = "CaseOnlyRenameRemotelyEditLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("x.txt", "", "X.txt");
             t.EditLocal("x.txt", "one, edited here");
             return paths({"x.txt"});
           },
       .passes = 0,
       .check = [](T& t) { expectCaseRenamed(t, "one, edited here"); }},

      // Crossed moves (a and b swapped through a third name) and chained moves (b → c, a → b).
      {.name = "CrossedMovesLocally",
       .setup = startPair,
       .change =
           [](T& t) {
             t.MoveLocal("a.txt", "swap");
             t.MoveLocal("b.txt", "a.txt");
             t.MoveLocal("swap", "b.txt");
             return paths({"a.txt", "b.txt", "swap"});
           },
       .passes = 0,
       .check = expectSwapped,
       .onlyMoves = true},
      {.name = "CrossedMovesRemotely",
       .setup = startPair,
       .change =
           [](T& t) {
             t.RMove("a.txt", "", "swap");
             t.RMove("b.txt", "", "a.txt");
             t.RMove("swap", "", "b.txt");
             return core::ChangedFiles{};
           },
       .passes = 0,
       .check = expectSwapped,
       .onlyMoves = true},
      {.name = "ChainedMovesLocally",
       .setup = startPair,
       .change =
           [](T& t) {
             t.MoveLocal("b.txt", "c.txt");
             t.MoveLocal("a.txt", "b.txt");
             return paths({"a.txt", "b.txt", "c.txt"});
           },
       .passes = 0,
       .check = expectChained,
       .onlyMoves = true},
      {.name = "ChainedMovesRemotely",
       .setup = startPair,
       .change =
           [](T& t) {
             t.RMove("b.txt", "", "c.txt");
             t.RMove("a.txt", "", "b.txt");
             return core::ChangedFiles{};
           },
       .passes = 0,
       .check = expectChained,
       .onlyMoves = true},

      // A file moved into a folder moved in the same round.
      {.name = "FileIntoMovedFolderLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("d", "e");
             t.MoveLocal("x.txt", "e/x.txt");
             return paths({"d", "e", "x.txt"});
           },
       .passes = 0,
       .check = expectMovedIntoMovedFolder,
       .onlyMoves = true},
      {.name = "FileIntoMovedFolderRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("d", "", "e");
             t.RMove("x.txt", "e", "x.txt");
             return core::ChangedFiles{};
           },
       .passes = 0,
       .check = expectMovedIntoMovedFolder,
       .onlyMoves = true},

      // A move against a delete, and a move against another move, of the same entry.
      {.name = "MovedLocallyDeletedRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("x.txt", "d/x2.txt");
             t.RRemove("x.txt");
             return paths({"x.txt", "d/x2.txt"});
           },
       .passes = 0,
       .check = expectMoveSurvivesDelete},
      {.name = "MovedRemotelyDeletedLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("x.txt", "d", "x2.txt");
             t.RemoveLocal("x.txt");
             return paths({"x.txt"});
           },
       .passes = 0,
       .check = expectMoveSurvivesDelete},
      {.name = "MovedToDifferentNamesOnEachSide",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("x.txt", "x-here.txt");
             t.RMove("x.txt", "d", "x-there.txt");
             return paths({"x.txt", "x-here.txt"});
           },
       .passes = 0,
       .check = [](T& t) { expectMovedTwice(t, "x-here.txt", "d/x-there.txt"); }},
      {.name = "MovedToDifferentNamesOnEachSideSwapped",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("x.txt", "d/x-here.txt");
             t.RMove("x.txt", "", "x-there.txt");
             return paths({"x.txt", "d/x-here.txt"});
           },
       .passes = 0,
       .check = [](T& t) { expectMovedTwice(t, "d/x-here.txt", "x-there.txt"); }},
      // Found by the model test.
      {.name = "RemoteCreateInFolderRenamedLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("d", "d2");
             t.RPut("d/s/new.txt", "new there");
             return paths({"d", "d2"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.LocalContent("d2/s/new.txt"), "new there");
             EXPECT_EQ(under(t.LocalTree(), "d"), Strings{});
           }},
      {.name = "CaseOnlyFolderRenameRemotelyWithADeletionInside",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("d", "", "D");
             t.RRemove("D/y.txt");
             return core::ChangedFiles{};
           },
       .passes = 0,
       .check =
           [](T& t) {
             auto tree = t.LocalTree();
             EXPECT_EQ(tree.count("D/y.txt"), 0u);
             EXPECT_EQ(tree["D/s/z.txt"].content, "three");
             EXPECT_EQ(under(tree, "d"), Strings{});
           }},
      {.name = "CaseOnlyRenamesOfAFolderAndAChildRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("d", "", "D");
             t.RMove("D/y.txt", "D", "Y.txt");
             return core::ChangedFiles{};
           },
       .passes = 0,
       .check = [](T& t) { EXPECT_EQ(t.LocalContent("D/Y.txt"), "two"); },
       .onlyMoves = true},
      {.name = "FolderBecomesFileLocallyWhileMovedRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("d", "", "moved");
             t.RemoveLocal("d");
             t.WriteLocal("d", "a file now");
             return paths({"d"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             auto tree = t.LocalTree();
             EXPECT_EQ(tree["d"].content, "a file now");
             EXPECT_EQ(tree["moved/s/z.txt"].content, "three");
           }},
      {.name = "FileMovedIntoAFolderOfItsOwnNameWhileTheParentIsRenamedRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("d/y.txt", "tmp.txt");
             t.MkdirLocal("d/y.txt");
             t.MoveLocal("tmp.txt", "d/y.txt/c.txt");
             t.RMove("d", "", "g");
             return paths({"d", "tmp.txt"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.LocalContent("g/y.txt/c.txt"), "two");
             EXPECT_EQ(t.LocalTree().count("c.txt"), 0u);
           }},
      {.name = "RemoteMoveIntoAFolderDeletedLocally",
       .setup =
           [](T& t) {
             startFiles(t);
             t.WriteLocal("e/f.txt", "eff");
           },
       .change =
           [](T& t) {
             t.RemoveLocal("d");
             t.RMove("e", "d", "e");
             return paths({"d"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             auto tree = t.LocalTree();
             EXPECT_EQ(tree["d/e/f.txt"].content, "eff");
             EXPECT_EQ(under(tree, "d"), (Strings{"d", "d/e", "d/e/f.txt"}));
           }},
      {.name = "RenameOntoANameWhileAnEditedFileTakesTheFreedName",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("x.txt", "y.txt");
             rewriteKeepingTimes(t, "keep.txt", "KEEP");
             t.MoveLocal("keep.txt", "x.txt");
             return paths({"x.txt", "y.txt", "keep.txt"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.RemoteContent("y.txt"), "one");
             EXPECT_EQ(t.RemoteContent("x.txt"), "KEEP");
             EXPECT_EQ(t.LocalContent("y.txt"), "one");
           }},
      {.name = "CaseOnlyRenameOfAFolderOnBothSidesAlike",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("d", "D");
             t.RMove("d", "", "D");
             return paths({"d", "D"});
           },
       .passes = 0,
       .check = [](T& t) { EXPECT_EQ(t.LocalContent("D/s/z.txt"), "three"); },
       .onlyMoves = true},
      {.name = "FolderAndItsCousinSwapPlacesLocally",
       .setup =
           [](T& t) {
             startFiles(t);
             t.WriteLocal("e/g/h.txt", "aitch");
           },
       .change =
           [](T& t) {
             t.MoveLocal("e/g", "d/g");
             t.MoveLocal("d", "e/g");
             return paths({"d", "e/g"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.RemoteContent("e/g/g/h.txt"), "aitch");
             EXPECT_EQ(t.RemoteContent("e/g/s/z.txt"), "three");
           },
       .onlyMoves = true},
      // Two folders moved into each other, one on each side: one move is carried out, the
      // other cannot be (it would make a cycle) and is undone; nothing is lost or copied.
      {.name = "FoldersMovedIntoEachOtherLocalIntoRemote",
       .setup = startCrossed,
       .change =
           [](T& t) {
             t.MoveLocal("d", "e/d");
             t.RMove("e", "d", "e");
             return paths({"d", "e", "e/d"});
           },
       .passes = 0,
       .check = expectCrossedSettled,
       .onlyMoves = true},
      {.name = "FoldersMovedIntoEachOtherRemoteIntoLocal",
       .setup = startCrossed,
       .change =
           [](T& t) {
             t.RMove("d", "e", "d");
             t.MoveLocal("e", "d/e");
             return paths({"d", "e", "d/e"});
           },
       .passes = 0,
       .check = expectCrossedSettled,
       .onlyMoves = true},
      // Crossed as above, and the folder holding the other locally takes that one's old name:
      // locally e holds d and is named d, on the service d holds e (seed 774493170).
      {.name = "FoldersMovedIntoEachOtherOneTakingTheOthersNameLocally",
       .setup = startCrossed,
       .change =
           [](T& t) {
             t.MoveLocal("d", "e/d");
             t.MoveLocal("e", "d");
             t.RMove("e", "d", "e");
             return paths({"d", "e", "d/d"});
           },
       .passes = 0,
       .check = expectCrossedWithNameTaken},
      {.name = "FoldersMovedIntoEachOtherOneTakingTheOthersNameRemotely",
       .setup = startCrossed,
       .change =
           [](T& t) {
             t.RMove("d", "e", "d");
             t.RMove("e", "", "d");
             t.MoveLocal("e", "d/e");
             return paths({"e", "d/e"});
           },
       .passes = 0,
       .check = expectCrossedWithNameTaken},
      // Three folders moved into each other in a ring, one move locally and two on the service:
      // not every move can be carried out; nothing is lost or copied.
      {.name = "ThreeFoldersMovedIntoARing",
       .setup = startRing,
       .change =
           [](T& t) {
             t.MoveLocal("d", "e/d");
             t.RMove("e", "f", "e");
             t.RMove("f", "d", "f");
             return paths({"d", "e", "e/d"});
           },
       .passes = 0,
       .check = expectRingSettled,
       .onlyMoves = true},
      {.name = "ThreeFoldersMovedIntoARingTwiceLocally",
       .setup = startRing,
       .change =
           [](T& t) {
             t.MoveLocal("d", "e/d");
             t.MoveLocal("e", "f/e");
             t.RMove("f", "d", "f");
             return paths({"d", "e", "f/e", "f/e/d"});
           },
       .passes = 0,
       .check = expectRingSettled,
       .onlyMoves = true},
      {.name = "ThreeFoldersMovedIntoARingTwiceLocallyTheOtherWay",
       .setup = startRing,
       .change =
           [](T& t) {
             t.MoveLocal("f", "e/f");
             t.MoveLocal("e", "d/e");
             t.RMove("d", "f", "d");
             return paths({"d", "e", "f", "d/e", "d/e/f"});
           },
       .passes = 0,
       .check = expectRingSettled,
       .onlyMoves = true},
      {.name = "ThreeFoldersMovedIntoARingOnceLocallyTheOtherWay",
       .setup = startRing,
       .change =
           [](T& t) {
             t.MoveLocal("f", "e/f");
             t.RMove("e", "d", "e");
             t.RMove("d", "f", "d");
             return paths({"e", "f", "e/f"});
           },
       .passes = 0,
       .check = expectRingSettled,
       .onlyMoves = true},
      // A remote rename onto a name that was respelt locally meanwhile: the respelt file is kept
      // beside the renamed one, and no stale spelling of the name is left in the journal (which
      // made the two spellings case twins, and a later local rename lost content).
      {.name = "RemoteRenameOntoANameRespeltLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("x.txt", "X.txt");
             t.RRemove("x.txt");
             t.RMove("y.txt", "", "x.txt");
             return paths({"x.txt", "X.txt"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             std::multiset<std::string> contents;
             for (const auto& [p, c] : filesOf(t.LocalTree())) contents.insert(c);
             EXPECT_EQ(contents.count("one"), 1u) << ::testing::PrintToString(contents);
             EXPECT_EQ(contents.count("why"), 1u) << ::testing::PrintToString(contents);
           }},
      // A file moved away while another is renamed to its old name in another letter case: two
      // moves, not a respelling (the service holds both spellings as one name).
      {.name = "FileMovedAwayAndAnotherRenamedToItsNameInAnotherCaseLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("x.txt", "d/x.txt");
             t.MoveLocal("y.txt", "X.txt");
             return paths({"x.txt", "y.txt", "X.txt", "d/x.txt"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.RemoteContent("d/x.txt"), "one");
             EXPECT_EQ(t.RemoteContent("X.txt"), "why");
           },
       .onlyMoves = true},
      // A file respelt and then replaced by a folder of the new spelling.
      {.name = "FileRespeltThenMadeAFolderLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("x.txt", "X.txt");
             t.RemoveLocal("X.txt");
             t.WriteLocal("X.txt/b.txt", "bee");
             return paths({"x.txt", "X.txt", "X.txt/b.txt"});
           },
       .passes = 0,
       .check = [](T& t) { EXPECT_EQ(t.RemoteContent("X.txt/b.txt"), "bee"); }},
      // A file renamed and a folder made under its old name: a move and a new folder, nothing
      // transferred (seed 845677919).
      {.name = "FileRenamedAndAFolderMadeAtItsNameRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("x.txt", "", "z.txt");
             t.RMkdir("x.txt");
             return paths({});
           },
       .passes = 0,
       .check = [](T& t) { EXPECT_EQ(t.LocalContent("z.txt"), "one"); },
       .onlyMoves = true},
      {.name = "FileRenamedAndAFolderMadeAtItsNameLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("x.txt", "z.txt");
             t.MkdirLocal("x.txt");
             return paths({"x.txt", "z.txt"});
           },
       .passes = 0,
       .check = [](T& t) { EXPECT_EQ(t.RemoteContent("z.txt"), "one"); },
       .onlyMoves = true},
      // On the service a file moved out of its folder onto the folder's own name, the folder
      // gone: the local file moves there, out of the folder kept aside (seed 489578272).
      {.name = "FileMovedOntoItsFoldersNameRemotely",
       .setup = startFiles,
       .change =
           [](T& t) {
             movedInode = inodeOf(t, "d/y.txt");
             t.RMove("d/y.txt", "", "tmp.txt");
             t.RRemove("d");
             t.RMove("tmp.txt", "", "d");
             return paths({});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.LocalContent("d"), "two");
             EXPECT_EQ(inodeOf(t, "d"), movedInode) << "the file is moved, not downloaded anew";
           }},
      {.name = "FileMovedOntoItsFoldersNameLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             movedId = t.RemoteInfo("d/y.txt")->FileID;
             t.MoveLocal("d/y.txt", "tmp.txt");
             t.RemoveLocal("d");
             t.MoveLocal("tmp.txt", "d");
             return paths({"d", "tmp.txt"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.RemoteContent("d"), "two");
             EXPECT_EQ(t.RemoteInfo("d")->FileID, movedId) << "the file is moved, not sent anew";
           }},
      // In a folder moved locally, a file renamed away and a new file made under its old name
      // in another letter case: the new file is not the renamed one (seed 702521512, which lost
      // the renamed file's content).
      {.name = "FileRenamedAndItsNameRemadeInAnotherCaseInAMovedFolderLocally",
       .setup =
           [](T& t) {
             startFiles(t);
             t.WriteLocal("d/R.txt", "are");
           },
       .change =
           [](T& t) {
             t.MoveLocal("d/R.txt", "d/m.txt");
             t.WriteLocal("d/r.txt", "a new one");
             t.MoveLocal("d", "e");
             return paths({"d", "e", "e/m.txt", "e/r.txt"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.RemoteContent("e/m.txt"), "are");
             EXPECT_EQ(t.RemoteContent("e/r.txt"), "a new one");
           }},
      // A file made a folder on both sides: one folder holding what both put in it.
      {.name = "FileMadeAFolderOnBothSides",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RemoveLocal("d/y.txt");
             t.WriteLocal("d/y.txt/r.txt", "are");
             t.RRemove("d/y.txt");
             t.RPut("d/y.txt/m.txt", "em");
             return paths({"d/y.txt", "d/y.txt/r.txt"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.RemoteContent("d/y.txt/r.txt"), "are");
             EXPECT_EQ(t.LocalContent("d/y.txt/m.txt"), "em");
           }},
      // A folder removed and made anew under its name, with other content.
      {.name = "FolderReplacedByANewOneLocally",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RemoveLocal("d");
             t.WriteLocal("d/n.txt", "new");
             return paths({"d", "d/n.txt"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(under(t.RemoteTree(), "d"), (Strings{"d", "d/n.txt"}));
           }},
      // A folder renamed and a file moved into it locally while the service adds to the folder.
      {.name = "FileMovedIntoAFolderRenamedLocallyWhileTheServiceAddsToIt",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("d", "g");
             t.MoveLocal("x.txt", "g/x.txt");
             t.RPut("d/p.txt", "pee");
             return paths({"d", "g", "x.txt", "g/x.txt"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.RemoteContent("g/x.txt"), "one");
             EXPECT_EQ(t.LocalContent("g/p.txt"), "pee");
           }},
      // The service moves a file onto another's name in another spelling.
      {.name = "RemoteRenameOntoANameRespelt",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RRemove("x.txt");
             t.RMove("y.txt", "", "X.txt");
             return paths({});
           },
       .passes = 0,
       .check = [](T& t) { EXPECT_EQ(t.LocalContent("X.txt"), "why"); }},
      {.name = "LocalRenameOntoANameRespelt",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RemoveLocal("d/y.txt");
             t.MoveLocal("x.txt", "d/Y.txt");
             return paths({"x.txt", "d/y.txt", "d/Y.txt"});
           },
       .passes = 0,
       .check = [](T& t) { EXPECT_EQ(t.RemoteContent("d/Y.txt"), "one"); }},
      {.name = "RemoteRenameOntoAFileEditedAndRespeltThere",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RPut("d/y.txt", "two, edited there");
             t.RMove("d/y.txt", "d", "Y.txt");
             t.RRemove("d/Y.txt");
             t.RMove("x.txt", "d", "Y.txt");
             return paths({});
           },
       .passes = 0,
       .check = [](T& t) { EXPECT_EQ(t.LocalContent("d/Y.txt"), "one"); }},
      // A folder moved locally while the service replaced it with a file: the folder is sent
      // anew under its new name, the file comes down, and no row is left below the file's name.
      {.name = "FolderMovedLocallyWhileTheServiceMakesItAFile",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.MoveLocal("d", "d2");
             t.RRemove("d");
             t.RPut("d", "a file now");
             return paths({"d", "d2"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.LocalContent("d"), "a file now");
             EXPECT_EQ(t.RemoteContent("d2/s/z.txt"), "three");
           }},
      // A folder moved locally into a renamed folder, onto a name where the service made a new
      // folder, while the service edits a file in it.
      {.name = "FolderMovedOntoANameTheServiceMadeWhileAChildIsEditedThere",
       .setup =
           [](T& t) {
             startFiles(t);
             t.WriteLocal("u/a.txt", "ay");
             t.WriteLocal("d/u/r.txt", "are");
           },
       .change =
           [](T& t) {
             t.MoveLocal("u", "h");
             t.MoveLocal("d/u", "h/u");
             t.RMkdir("u/u");
             t.RPut("d/u/r.txt", "AREA");
             return paths({"u", "h", "d/u", "h/u"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(contentsNamed(t.LocalTree(), "h/u"), Strings{"AREA"})
                 << ::testing::PrintToString(filesOf(t.LocalTree()));
           }},
      // A folder deleted locally while the service respelt a child and edited another: the
      // folder comes back, with the service's spelling.
      {.name = "FolderDeletedLocallyWhileTheServiceRespeltAChild",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RemoveLocal("d");
             t.RMove("d/y.txt", "d", "Y.txt");
             t.RPut("d/s/z.txt", "three, edited there");
             return paths({"d"});
           },
       .passes = 0,
       .check = [](T& t) { EXPECT_EQ(t.LocalContent("d/Y.txt"), "two"); }},
      {.name = "SameSizeSameTimeReplaceUnderARemoteCaseRename",
       .setup = startFiles,
       .change =
           [](T& t) {
             t.RMove("x.txt", "", "X.txt");
             std::filesystem::path p = t.localPath("x.txt");
             struct stat st {};
             EXPECT_EQ(::stat(p.c_str(), &st), 0);
             t.WriteLocal("x.new", "ONE");
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             EXPECT_EQ(::utimensat(AT_FDCWD, t.localPath("x.new").c_str(), times, 0), 0);
             std::filesystem::rename(t.localPath("x.new"), p);
             return paths({"x.txt", "x.new"});
           },
       .passes = 0,
       .check = [](T& t) { EXPECT_EQ(t.RemoteContent("X.txt"), "ONE"); }},
      // A rename onto a synced name from a name that sorts before it (the old name's walk comes
      // first).
      {.name = "RenameReplacingFileFromAnEarlierNameRemotely",
       .setup =
           [](T& t) {
             startFiles(t);
             t.WriteLocal("X-copy.txt", "copy");
           },
       .change =
           [](T& t) {
             t.RRemove("x.txt");
             t.RMove("X-copy.txt", "", "x.txt");
             return core::ChangedFiles{};
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.LocalContent("x.txt"), "copy");
             EXPECT_FALSE(std::filesystem::exists(t.localPath("X-copy.txt")));
           }},
      // The same folder move on both sides, a child respelt locally and one made remotely inside.
      {.name = "FolderMovedAlikeChildRespeltLocally",
       .setup = startCrossed,
       .change =
           [](T& t) {
             t.RMove("d", "e", "d");
             t.RPut("e/d/n.txt", "en");
             t.MoveLocal("d/y.txt", "d/Y.txt");
             t.MoveLocal("d", "e/d");
             return paths({"d", "d/y.txt", "d/Y.txt", "e/d"});
           },
       .passes = 0,
       .check =
           [](T& t) {
             EXPECT_EQ(t.RemoteContent("e/d/Y.txt"), "two");
             EXPECT_EQ(t.LocalContent("e/d/n.txt"), "en");
           }},
  };
}

TEST_P(MovesTest, ConvergesAndStaysQuiet) { Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(TwoWayMoves, MovesTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace syncagent::sync
