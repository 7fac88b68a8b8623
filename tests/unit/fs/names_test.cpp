// The agent's own file names, the safe-name and safe-path checks, suffixes before the extension,
// moving an entry aside and a database's files removed or set aside as one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fs/db_files.h"
#include "fs/move_aside.h"
#include "fs/own_files.h"
#include "fs/safe_names.h"
#include "support/temp_dir.h"
#include "util/read_file.h"

namespace syncagent::fs {
namespace {

// The two checks nest: each leftover in the table is also one of our own names, but not the other
// way round. Databases, the lock, the trash and a bare part name are ours without being leftovers;
// just the names ending in the download suffix are both.
TEST(OwnFilesTest, OnlyTheExactFormsAreOurs) {
  struct Case {
    std::string name;
    bool own, leftover;
  };
  for (const Case& c : std::vector<Case>{
           {JournalFileName("u1"), true, false},
           {".sync-u1.db-wal", true, false},
           {".task-9.db-shm", true, false},
           {TaskDbFileName("9") + "-journal", true, false},
           {".__lock__", true, false},
           {DownloadTempPath("movie.mkv"), true, true},
           {"a.txt.__encrypt__", true, false},
           {".syncagent-encrypt", true, false},
           {DownloadPartName(3, "report.docx"), true, false},
           {DownloadPartName(3, "report.docx") + ".__download__", true, true},
           // A user's names that merely contain ours are not ours.
           {"my.sync-notes.txt", false, false},
           {".sync-list.txt", false, false},
           {"notes.task-1.db", false, false},
           {".sync-u1.db.bak", false, false},
           {".sync-u1.db-wal.txt", false, false},
           {".__lock__.txt", false, false},
           {"__lock__", false, false},
           {"x.__download__.txt", false, false},
           {".syncagent-notes.txt", false, false},
           {".syncagent-trash", true, false},
           {".syncagent-trash.txt", false, false},
       }) {
    EXPECT_EQ(IsOwnFile(c.name), c.own) << c.name;
    EXPECT_EQ(IsOwnLeftover(c.name), c.leftover) << c.name;
  }
  // Pins the literal names. They are what lies on disk between runs, so a changed form would no
  // longer find the files already there.
  EXPECT_EQ(JournalFileName("u1"), ".sync-u1.db");
  EXPECT_EQ(TaskDbFileName("u1"), ".task-u1.db");
  EXPECT_EQ(DownloadTempPath("/a/b.txt"), "/a/b.txt.__download__");
  // Short whatever the target's name, and distinct per target.
  EXPECT_EQ(DownloadPartName(7, std::string(300, 'x')).size(), DownloadPartName(7, "y").size());
  // Both calls pass the same number, so the difference has to come from the target's name.
  EXPECT_NE(DownloadPartName(7, "a"), DownloadPartName(7, "b"));
}

// A temporary download name always fits the name limit, also in two steps (the two-way engine's
// finished file waits under one, and is written under the temporary name of that); a long
// target gets a short name of our own, distinct per target and never a suffix on the long name.
TEST(OwnFilesTest, TemporaryDownloadNamesFitWhateverTheTargetsLength) {
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xe6\xb1\x89";  // 85 three-byte characters: 255 bytes
  ASSERT_EQ(cjk.size(), 255u);
  // The suffix has 13 bytes. Measured against 255, a name of 229 has room for it twice (229 + 26),
  // 242 exactly once, 243 is one byte too long, and the last two long names have no room at all.
  for (const std::string& name :
       {std::string(229, 'a'), std::string(242, 'b'), std::string(243, 'c'), std::string(255, 'd'),
        cjk, std::string("short.txt")}) {
    SCOPED_TRACE(name.size());
    const std::string dir = "/some/dir/";
    const std::string once = DownloadTempPath(dir + name);
    // The second step may need the short form where the first did not: 242 bytes grow to 255 with
    // one suffix and leave no room for another.
    const std::string twice = DownloadTempPath(once);
    for (const std::string& p : {once, twice}) {
      // rfind with position 0 is a test for the prefix. The temporary file must share its target's
      // directory, so that putting it in place is a plain rename.
      ASSERT_EQ(p.rfind(dir, 0), 0u) << "beside its target: " << p;
      const std::string leaf = p.substr(dir.size());
      EXPECT_LE(leaf.size(), kMaxNameBytes) << leaf;
      EXPECT_TRUE(IsOwnFile(leaf)) << leaf;
      EXPECT_TRUE(IsOwnLeftover(leaf)) << leaf;
    }
    // The long form is used exactly when it fits. A name at the limit must still take the plain
    // suffix, and one byte more must switch to the short name.
    const bool fits = name.size() + kDownloadSuffix.size() <= kMaxNameBytes;
    EXPECT_EQ(once == dir + name + std::string(kDownloadSuffix), fits);
    if (!fits) {
      EXPECT_EQ(once.find(name), std::string::npos) << "no suffix on the long name";
    }
  }
  // Two long names in one directory never share a temporary name.
  const std::string a = std::string(250, 'x') + "1", b = std::string(250, 'x') + "2";
  // The names differ just in their last byte, the 251st, so a short name cut from the beginning of
  // the target would make them collide.
  EXPECT_NE(DownloadTempPath("/d/" + a), DownloadTempPath("/d/" + b));
  EXPECT_EQ(DownloadTempPath(a).find('/'), std::string::npos) << "a bare name stays bare";
}

// UnsyncableName gives a text that is empty for an acceptable name. Refused are names that mean a
// directory, hold a separator of either kind or a control character, or would collide with the
// agent's own files.
TEST(SafeNamesTest, HostileAndReservedRemoteNamesAreRefused) {
  for (const char* name : {"..", ".", "", "a/b", "a\\b", "line\nbreak", "cr\r", "tab\tx",
                           ".sync-u1.db", ".sync-u1.db-wal", ".task-9.db-shm", ".__lock__",
                           "movie.mkv.__download__", "a.__encrypt__"}) {
    EXPECT_FALSE(UnsyncableName(name).empty()) << name;
  }
  // Near misses that have to pass: dots inside a name, a missing leading dot, and dot-names that
  // merely begin like ours.
  for (const char* name : {"report.txt", "sync-u1.db", ".syncthing", "中文.doc", "a..b",
                           "my.sync-notes.txt", ".sync-list.txt"}) {
    EXPECT_TRUE(UnsyncableName(name).empty()) << name;
  }
  // The local file system's limit, in bytes (85 CJK characters are 255 bytes).
  EXPECT_TRUE(UnsyncableName(std::string(kMaxLocalNameBytes, 'a')).empty());
  // The limit itself is allowed and one byte more is not.
  EXPECT_FALSE(UnsyncableName(std::string(kMaxLocalNameBytes + 1, 'a')).empty());
}

// Linux file names are arbitrary bytes, so a local name need not be valid UTF-8. Here "\xe9" lacks
// its continuation bytes, "\x80" is a continuation byte with no start, and "\xff" occurs nowhere
// in UTF-8. Control characters, DEL among them, are turned down as well.
TEST(SafeNamesTest, LocalNamesTheServiceCannotHoldAsTheyAre) {
  for (const char* name : {"caf\xe9.txt", "a\x80", "\xff", "line\nbreak", "cr\r", "del\x7f"}) {
    EXPECT_FALSE(UnsendableLocalName(name).empty()) << name;
  }
  // An accented letter passes both as one code point and as a letter with a combining mark, and
  // spaces at either end are no obstacle.
  for (const char* name :
       {"report.txt", "caf\xc3\xa9.txt", "Cafe\xcc\x81.txt", "中文.doc", " sp "}) {
    EXPECT_TRUE(UnsendableLocalName(name).empty()) << name;
  }
}

TEST(SafeNamesTest, ReportableNamesAreOneComponentThatShowsTheName) {
  struct Case {
    std::string name, shown;
  };
  // A name that is already fine stays as it is, percent sign included. Once something has to be
  // escaped, the percent sign is escaped too, so "a\b%" becomes "a%5Cb%25" and its own percent
  // cannot be taken for an escape. An empty name shows as an escaped pair of quotes.
  for (const Case& c : std::vector<Case>{{"ok.txt", "ok.txt"},
                                         {"100%.txt", "100%.txt"},
                                         {"a/b", "a%2Fb"},
                                         {"a\\b%", "a%5Cb%25"},
                                         {std::string("n\0ul", 4), "n%00ul"},
                                         {".", "%2E"},
                                         {"..", "%2E%2E"},
                                         {"", "%22%22"}}) {
    EXPECT_EQ(ReportableName(c.name), c.shown);
    EXPECT_TRUE(model::IsSafeName(ReportableName(c.name))) << c.shown;
  }
}

// The two checks differ. A target may be relative but must end in a file name, so "/home/u/"
// fails; an acceptable absolute path may end in a slash. A backslash spoils a target just in its
// last component, but an absolute path anywhere. Both refuse ".." as a whole component, while
// "..x" is an ordinary name.
TEST(SafeNamesTest, LocalPathChecks) {
  struct Case {
    std::string path;
    bool target, absolute;
  };
  for (const Case& c : std::vector<Case>{
           {"/home/u/file.txt", true, true},
           {"dir/file.txt", true, false},
           {"/home/u/", false, true},
           {"/home/u/../etc/passwd", false, false},
           {"/home/u/..", false, false},
           {"../x", false, false},
           {"/home/u/..x/y", true, true},
           {"/home/u/a\\b", false, false},
           {"/home/u/a\\b/c", true, false},
           {std::string("/home/u/a\0b", 11), false, false},
           {"", false, false},
       }) {
    EXPECT_EQ(IsSafeLocalTarget(c.path), c.target) << c.path;
    EXPECT_EQ(IsAcceptableAbsolutePath(c.path), c.absolute) << c.path;
  }
  // Both demands at once: the path is absolute and has a last name, which "/" lacks.
  EXPECT_TRUE(IsSafeAbsoluteTarget(model::NewPath("/home/u/f.txt")));
  EXPECT_FALSE(IsSafeAbsoluteTarget(model::NewPath("home/u/f.txt")));
  EXPECT_FALSE(IsSafeAbsoluteTarget(model::NewPath("/")));
}

// The suffix goes in front of the extension so that the file keeps its type. A leading dot starts
// no extension, and a directory has none, so "photos.2020" gets the suffix at its end.
TEST(InsertSuffixTest, BeforeTheLastDotUnlessItIsTheFirstByteOrADirectory) {
  struct Case {
    std::string name;
    bool dir;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"report.txt", false, "report(S).txt"},
                                         {"a.b.c", false, "a.b(S).c"},
                                         {"README", false, "README(S)"},
                                         {".profile", false, ".profile(S)"},
                                         {"x.", false, "x(S)."},
                                         {"photos.2020", true, "photos.2020(S)"}}) {
    EXPECT_EQ(InsertSuffix(c.name, "(S)", c.dir), c.want) << c.name;
  }
}

class MoveAsideTest : public ::testing::Test {
 protected:
  model::Path at(const std::string& name) { return model::NewPath((dir_.Path() / name).string()); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Path() / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) {
    return util::ReadFile((dir_.Path() / name).string()).value_or("<none>");
  }

  testsupport::TempDir dir_{"move-aside"};
  std::shared_ptr<LocalFs> fs_ = NewLocalFs();
};

// Candidates are asked for from 0 upwards. Number 0 is taken by a file and 1 by a directory, so
// the move ends at 2; a directory counts as taken just like a file.
TEST_F(MoveAsideTest, TakesTheFirstFreeCandidateAndReplacesNothing) {
  write("f.txt", "mine");
  write("f-0.txt", "taken");
  std::filesystem::create_directory(dir_.Path() / "f-1.txt");
  auto moved =
      MoveAside(*fs_, at("f.txt"), [&](int n) { return at("f-" + std::to_string(n) + ".txt"); });
  ASSERT_TRUE(moved.ok()) << moved.error().String();
  EXPECT_EQ(*moved, at("f-2.txt"));
  EXPECT_EQ(read("f-2.txt"), "mine");
  EXPECT_EQ(read("f-0.txt"), "taken");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "f.txt"));
}

TEST_F(MoveAsideTest, StopsAtAnErrorOtherThanExistsAndWhenOutOfCandidates) {
  // Counts how often a candidate is requested. A missing source would fail with every name, so the
  // search has to end after the first.
  int asked = 0;
  auto missing = MoveAside(*fs_, at("missing"), [&](int n) {
    ++asked;
    return at("m" + std::to_string(n));
  });
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(fs_->IsNoSuchFileError(missing.error()));
  EXPECT_EQ(asked, 1);

  write("g", "mine");
  write("taken", "theirs");
  // Each candidate is the same taken name, and the limit of 3 ends the search. Failing leaves the
  // source under its old name.
  auto full = MoveAside(
      *fs_, at("g"), [&](int) { return at("taken"); }, 3);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(read("g"), "mine");
  EXPECT_EQ(read("taken"), "theirs");
}

TEST_F(MoveAsideTest, ADatabaseGoesWithItsSideFiles) {
  const std::vector<std::string> sides = {"", "-wal", "-shm", "-journal"};
  // Writes each file with its own content, so the checks can tell whether every side file followed
  // to the matching name. SQLite finds them by the database's name, so one left behind would be
  // taken for part of the next database there.
  for (const auto& side : sides) write(".sync-u.db" + side, "db" + side);
  write("other.db-wal", "not its side file");
  const std::string db = at(".sync-u.db").String();

  auto first = MoveDatabaseAside(db, 1700000000);
  ASSERT_TRUE(first.ok()) << first.error().String();
  // The stamp goes before the extension, so the new name keeps the form that IsOwnFile recognises.
  EXPECT_EQ(*first, at(".sync-u.damaged-1700000000.db").String());
  EXPECT_TRUE(IsOwnFile(".sync-u.damaged-1700000000.db")) << "never synchronised";
  for (const auto& side : sides) {
    EXPECT_EQ(read(".sync-u.damaged-1700000000.db" + side), "db" + side) << side;
    EXPECT_EQ(read(".sync-u.db" + side), "<none>") << side;
  }
  write(".sync-u.db", "again");  // the same second: the next free name, side files absent
  auto second = MoveDatabaseAside(db, 1700000000);
  ASSERT_TRUE(second.ok()) << second.error().String();
  // The stamped name is already taken, so a counter starting at 1 is added and the copy set aside
  // earlier stays as it was.
  EXPECT_EQ(*second, at(".sync-u.damaged-1700000000-1.db").String());
  EXPECT_EQ(read(".sync-u.damaged-1700000000-1.db"), "again");
  EXPECT_EQ(read(".sync-u.damaged-1700000000.db"), "db");

  // Puts the full set back so that the removal has each of the four files to delete.
  for (const auto& side : sides) write(".sync-u.db" + side, "db" + side);
  ASSERT_TRUE(RemoveDatabaseFiles(db).ok());
  for (const auto& side : sides) EXPECT_EQ(read(".sync-u.db" + side), "<none>") << side;
  EXPECT_EQ(read("other.db-wal"), "not its side file");
  EXPECT_TRUE(RemoveDatabaseFiles(db).ok()) << "nothing left to remove is no error";
  EXPECT_FALSE(MoveDatabaseAside(db, 1).ok()) << "no database to move";
}

}  // namespace
}  // namespace syncagent::fs
