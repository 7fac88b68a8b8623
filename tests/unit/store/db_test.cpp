/*
 * Tests the sync journal, an SQLite file holding file records, dirty paths, a blacklist, retry
 * jobs, resumable transfers and marks for the agent's own files. The fixture opens a fresh journal
 * for each test; calls on it are checked by reading back through the same object or by raw queries
 * on the file. Tests of older layouts build a separate file by hand and then open it, since
 * conversion happens on opening. Three tests share one set of rows, written in this process or by
 * a helper program and compared by expectEveryTableKept after the journal is opened again.
 */
#include "store/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/process.h"
#include "unit/store/journal_rows.h"
#include "unit/store/store_fixture.h"
#include "util/read_file.h"

namespace syncagent::store {
namespace {

using model::NewPath;

// Owns the journal under test. A test may close and reset db_ itself, which is why TearDown checks
// the pointer before closing.
class DbTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    open();
  }
  void TearDown() override {
    if (db_) db_->CloseDb();
    TempDirTest::TearDown();
  }
  // Uses the same path each time, so a second call finds the rows of the first. A failed ASSERT
  // here leaves only this helper; the test that called it continues.
  void open() {
    auto db = NewDb(PathOf(".sync-1.db"));
    ASSERT_TRUE(db.ok()) << db.error().String();
    db_ = std::move(*db);
  }
  // Closes before opening, so the new connection starts from the file alone, as after a restart.
  void reopen() {
    db_->CloseDb();
    open();
  }
  // Stores a record that is blank apart from these fields. A second put of the same path replaces
  // the row.
  void put(const std::string& path, int64_t fileId = 0, const std::string& hash = "") {
    model::DbFileInfo r;
    r.Path = NewPath(path);
    r.FileID = fileId;
    r.Hash = model::ParseHash(hash);
    ASSERT_TRUE(db_->SetRecord(r).ok());
  }
  // Reads the file by its path, not through db_, and returns a set because row order does not
  // matter to the callers.
  std::set<std::string> paths() {
    auto rows = testing::RawQuery(db_->GetDbPath(), "SELECT path FROM metadata");
    return {rows.begin(), rows.end()};
  }
  int64_t count(const std::string& table) {
    return std::stoll(testing::RawQuery(db_->GetDbPath(), "SELECT count(*) FROM " + table).at(0));
  }

  std::unique_ptr<Db> db_;
};

// The rows of journal_rows.h are all there, the run mark of the dirty rows included.
void expectEveryTableKept(Db& db) {
  auto rec = db.GetRecordByPath(NewPath("dir/f.txt"));
  ASSERT_TRUE(rec.ok()) << rec.error().String();
  EXPECT_EQ(*rec, testing::KeptRecord());
  // The version column carries the run mark: 0 for a row still waiting, 1 for one a run has taken
  // in.
  EXPECT_EQ(testing::RawQuery(db.GetDbPath(), "SELECT path || ':' || version FROM dirty"),
            (std::vector<std::string>{"pending:0", "taken:1"}));
  EXPECT_EQ(testing::RawQuery(db.GetDbPath(), "SELECT path || ':' || note FROM blacklist"),
            std::vector<std::string>{"bad:fails"});
  auto job = db.GetJob(NewPath("j"));
  ASSERT_TRUE(job.ok()) << job.error().String();
  EXPECT_EQ(job->TryCount, 3);
  EXPECT_EQ(job->LastError, "boom");
  EXPECT_EQ(*db.GetUpload("C:/l/a", "/r/a"), testing::KeptUpload());
  EXPECT_EQ(*db.GetDownload("/r/b", "C:/l/b"), testing::KeptDownload());
  auto etags = db.GetEtags("C:/l/a", "/r/a");
  ASSERT_TRUE(etags.ok()) << etags.error().String();
  ASSERT_EQ(etags->size(), 1u);
  EXPECT_EQ((*etags)[0].Etag, "t1");
}

TEST_F(DbTest, ReopeningKeepsEveryTable) {
  ASSERT_TRUE(testing::WriteEveryTable(*db_).ok());
  // SetUp did the first opening, so these are the second and third. Going round twice also catches
  // an opening that keeps the rows but leaves the file in a state that the next one would empty.
  for (int opening = 2; opening <= 3; ++opening) {
    SCOPED_TRACE(opening);
    reopen();
    expectEveryTableKept(*db_);
  }
  // A user_version other than 0 is the mark that lets the next opening keep the rows; the next
  // test resets it to 0.
  EXPECT_NE(testing::RawQuery(db_->GetDbPath(), "PRAGMA user_version"),
            std::vector<std::string>{"0"});
}

// A journal written before journals were marked (same layout, user_version 0) was emptied at every
// opening; it is emptied once more, "job" kept, and keeps its rows from then on.
TEST_F(DbTest, UnmarkedJournalIsEmptiedOnceThenKeepsItsRows) {
  ASSERT_TRUE(testing::WriteEveryTable(*db_).ok());
  db_->CloseDb();
  // Takes the mark away and adds a table that is not part of the journal, which the opening is
  // expected to drop.
  testing::RawExec(PathOf(".sync-1.db"),
                   "PRAGMA user_version = 0; CREATE TABLE transfer (id integer);");
  open();
  for (const char* table : {"metadata", "dirty", "upload", "download", "s3etag", "blacklist"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_TRUE(
      testing::RawQuery(db_->GetDbPath(), "SELECT name FROM sqlite_master WHERE name='transfer'")
          .empty());
  auto job = db_->GetJob(NewPath("j"));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->TryCount, 3);
  EXPECT_EQ(job->LastError, "boom");

  // Removes the job that survived, so the one checked at the end can only come from the second
  // write.
  ASSERT_TRUE(db_->ClearJob().ok());
  ASSERT_TRUE(testing::WriteEveryTable(*db_).ok());
  // The previous opening marked the file, so this one must keep what was just written.
  reopen();
  expectEveryTableKept(*db_);
}

// An unmarked journal of the layout before parent_file_id keeps its rows and gets the new columns.
TEST_F(DbTest, UnmarkedOlderLayoutKeepsItsRows) {
  const std::string file = PathOf(".sync-old.db");
  // Neither parent_file_id nor parent_path exists here. That is what separates this file from the
  // unmarked one in the test above, whose rows are dropped although its user_version is 0 as well.
  testing::RawExec(file,
                   "CREATE TABLE metadata (path varchar(255) PRIMARY KEY, inode bigint, file_type "
                   "integer, size bigint, local_mod_time bigint, file_id bigint, remote_mod_time "
                   "bigint, version bigint, hash char(64));"
                   "INSERT INTO metadata VALUES ('a', 1, 0, 5, 10, 3, 11, 4, '');"
                   "CREATE TABLE dirty (path varchar(255), version integer, created_at bigint);"
                   "INSERT INTO dirty VALUES ('d', 0, 1);");
  // The first round converts the file and the second opens the converted one; both must give the
  // same rows, with the added ParentFileID reading as 0.
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening);
    auto db = NewDb(file);
    ASSERT_TRUE(db.ok()) << db.error().String();
    auto rec = (*db)->GetRecordByPath(NewPath("a"));
    ASSERT_TRUE(rec.ok()) << rec.error().String();
    EXPECT_EQ(rec->FileID, 3);
    EXPECT_EQ(rec->Size, 5);
    EXPECT_EQ(rec->ParentFileID, 0);
    EXPECT_EQ(*(*db)->GetAllDirtyRecords(), std::vector<model::Path>{NewPath("d")});
    (*db)->CloseDb();
  }
}

// A marked journal from before the nanosecond times were kept: its rows stay and read without
// them; FillLocalTimes gives them to a row that still holds the inode and whole second, once,
// and never makes a row.
TEST_F(DbTest, AJournalWithoutNanosecondTimesKeepsItsRowsAndHasThemFilledIn) {
  const std::string file = PathOf(".sync-ns.db");
  // The mark 1398360625 is 0x53594A31, the ASCII codes of the four characters. With it set, the
  // missing columns must be added without emptying the tables.
  testing::RawExec(file,
                   "PRAGMA user_version = 1398360625;"  // the mark, "SYJ1"
                   "CREATE TABLE metadata (path varchar(255) PRIMARY KEY, inode bigint NOT NULL "
                   "DEFAULT 0, file_type integer NOT NULL DEFAULT 0, size bigint NOT NULL DEFAULT "
                   "0, local_mod_time bigint NOT NULL DEFAULT 0, file_id bigint NOT NULL DEFAULT "
                   "0, parent_file_id bigint NOT NULL DEFAULT 0, remote_mod_time bigint NOT NULL "
                   "DEFAULT 0, version bigint NOT NULL DEFAULT 0, hash char(64) DEFAULT '', "
                   "parent_path varchar(255) NOT NULL);"
                   "INSERT INTO metadata VALUES ('a', 11, 0, 5, 100, 3, 2, 101, 4, '', '');"
                   "INSERT INTO metadata VALUES ('b', 12, 0, 5, 100, 4, 2, 101, 4, '', '');");
  auto db = NewDb(file);
  ASSERT_TRUE(db.ok()) << db.error().String();
  auto a = (*db)->GetRecordByPath(NewPath("a"));
  ASSERT_TRUE(a.ok() && a->IsValid());
  EXPECT_EQ(a->FileID, 3);
  EXPECT_FALSE(model::TimesOf(*a).HasNanos());

  // The modification time in nanoseconds lies 250 ns into second 100, so it agrees with the whole
  // second stored for "a" and "b".
  const model::LocalTimes now{100, 100'000'000'250, 100'000'000'750};
  struct Fill {
    const char* what;
    std::string path;
    uint64_t inode;
    // The order matters, as the steps act on the same journal. The first three match no row, the
    // fourth fills "a", and the fifth matches inode and second but comes too late, because "a"
    // already has its nanoseconds.
    model::LocalTimes times;
  } fills[] = {
      {"another inode", "a", 99, now},
      {"another second", "a", 11, {101, now.ModTimeNs, now.ChangeTimeNs}},
      {"no such row", "c", 13, now},
      {"the row's own", "a", 11, now},
      {"once only", "a", 11, {100, 1, 2}},
  };
  // A call that matches nothing still succeeds, so the effect can be seen only in the rows read
  // afterwards.
  for (const Fill& f : fills) {
    ASSERT_TRUE((*db)->FillLocalTimes(NewPath(f.path), f.inode, f.times).ok()) << f.what;
  }
  a = (*db)->GetRecordByPath(NewPath("a"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(model::TimesOf(*a), now);
  // "b" has the same second but inode 12, which no step named, so it stays without nanoseconds.
  EXPECT_FALSE(model::TimesOf(*(*db)->GetRecordByPath(NewPath("b"))).HasNanos());
  // Still two rows: the step for "c" did not insert one.
  EXPECT_EQ(testing::RawQuery(file, "SELECT count(*) FROM metadata"),
            std::vector<std::string>{"2"});
  (*db)->CloseDb();
}

// A directory row says whether its subtree is synchronised: every write leaves it incomplete, the
// mark applies to directory rows only, and rows from before the column read as incomplete.
TEST_F(DbTest, DirectoryRowsAreCompleteOnlyWhenMarkedSinceTheirLastWrite) {
  auto rec = [](const std::string& path, model::FileType type) {
    model::DbFileInfo r;
    r.Path = NewPath(path);
    r.FileType = type;
    r.FileID = 1;
    return r;
  };
  for (const auto& r : {rec("d", model::FileTypeDirectory), rec("d/e", model::FileTypeDirectory),
                        rec("d/f.txt", model::FileTypeFile)}) {
    ASSERT_TRUE(db_->SetRecord(r).ok());
  }
  using Paths = std::vector<model::Path>;
  // Newly written directories start incomplete. "d/f.txt" is absent because files are not reported
  // here.
  EXPECT_EQ(*db_->GetIncompleteDirs(), (Paths{NewPath("d"), NewPath("d/e")}));
  ASSERT_TRUE(db_->SetDirsComplete({NewPath("d"), NewPath("d/e"), NewPath("d/f.txt")}, true).ok());
  EXPECT_EQ(*db_->GetIncompleteDirs(), Paths{});
  reopen();
  EXPECT_EQ(*db_->GetIncompleteDirs(), Paths{}) << "kept across openings";
  // Writing the row again clears its own mark only; the parent "d" stays complete.
  ASSERT_TRUE(db_->SetRecord(rec("d/e", model::FileTypeDirectory)).ok());
  EXPECT_EQ(*db_->GetIncompleteDirs(), Paths{NewPath("d/e")}) << "a write leaves it incomplete";
  ASSERT_TRUE(db_->SetDirsComplete({NewPath("d")}, false).ok());
  EXPECT_EQ(*db_->GetIncompleteDirs(), (Paths{NewPath("d"), NewPath("d/e")}));

  // A journal written before the column: its directory rows are not known to be complete.
  const std::string file = PathOf(".sync-before.db");
  // The file is marked, so its rows are kept, but it has no complete column. Its one row has
  // file_type 1, a directory.
  testing::RawExec(file,
                   "CREATE TABLE metadata (path varchar(255) PRIMARY KEY, inode bigint, file_type "
                   "integer, size bigint, local_mod_time bigint, file_id bigint, parent_file_id "
                   "bigint, remote_mod_time bigint, version bigint, hash char(64), parent_path "
                   "varchar(255) NOT NULL);"
                   "INSERT INTO metadata VALUES ('old', 1, 1, 0, 10, 3, 2, 11, 0, '', '');"
                   "PRAGMA user_version = 1398360625;");
  auto old = NewDb(file);
  ASSERT_TRUE(old.ok()) << old.error().String();
  EXPECT_EQ(*(*old)->GetIncompleteDirs(), Paths{NewPath("old")});
  EXPECT_TRUE((*old)->GetRecordByPath(NewPath("old"))->IsValid()) << "its rows kept";
  (*old)->CloseDb();
}

// The records that say which files in the folder are the agent's own: marker files with their
// inode, download rows, and the dirty rows a run added (not those it took in).
TEST_F(DbTest, OwnMarksDownloadsAndPendingDirtyRows) {
  // The path is the key: the second call replaces inode 0 with 42, so three calls leave two rows.
  ASSERT_TRUE(db_->SetOwnMark({"/r/a/.__lock__", 0}).ok());
  ASSERT_TRUE(db_->SetOwnMark({"/r/a/.__lock__", 42}).ok());
  ASSERT_TRUE(db_->SetOwnMark({"/r/b/.__lock__", 7}).ok());
  auto marks = db_->GetOwnMarks();
  ASSERT_TRUE(marks.ok());
  ASSERT_EQ(marks->size(), 2u);
  EXPECT_EQ((*marks)[0].Path, "/r/a/.__lock__");
  EXPECT_EQ((*marks)[0].Inode, 42u);
  ASSERT_TRUE(db_->DelOwnMark("/r/a/.__lock__").ok());
  EXPECT_EQ(db_->GetOwnMarks()->size(), 1u);

  SyncDownloadTask t{"x/f.txt", "/r/x/f.txt", model::Download{"h", 10, 4, 1, 2}};
  ASSERT_TRUE(db_->SetDownload(t).ok());
  auto downloads = db_->GetAllDownloads();
  ASSERT_TRUE(downloads.ok());
  ASSERT_EQ(downloads->size(), 1u);
  EXPECT_EQ((*downloads)[0].SourcePath, "x/f.txt");
  EXPECT_EQ((*downloads)[0].DestPath, "/r/x/f.txt");
  EXPECT_EQ((*downloads)[0].Download.FinishSize, 4);

  // "taken" is marked before "added" is stored, so just one of them belongs to a run.
  // GetPendingDirtyRecords leaves the marked row out, whereas GetAllDirtyRecords does not look at
  // the mark.
  ASSERT_TRUE(db_->SetDirtyRecord(NewPath("taken")).ok());
  ASSERT_TRUE(db_->MarkDirtyRecordProcessing(NewPath("taken")).ok());
  ASSERT_TRUE(db_->SetDirtyRecord(NewPath("added")).ok());
  EXPECT_EQ(*db_->GetPendingDirtyRecords(), std::vector<model::Path>{NewPath("added")});
}

// The agent ends and starts again: a journal written by one process keeps its rows in the next.
TEST_F(DbTest, RowsSurviveAProcessRestart) {
  const std::string file = PathOf(".sync-2.db");
  // The program writes the rows and has ended before the file is opened here, so nothing can be
  // carried over in memory. Its error output is shown if it exits with a status other than 0.
  testsupport::RunResult r = testsupport::RunProgram({.program = JOURNAL_WRITER, .args = {file}});
  ASSERT_TRUE(r.error.ok()) << r.error.String();
  ASSERT_EQ(r.status, 0) << r.err;
  auto db = NewDb(file);
  ASSERT_TRUE(db.ok()) << db.error().String();
  expectEveryTableKept(**db);
  (*db)->CloseDb();
}

TEST_F(DbTest, RecordsRoundTripWithTheirHashMethod) {
  model::DbFileInfo r;
  r.FileType = model::FileTypeFile;
  r.Path = NewPath("dir/sub/f.txt");
  r.Filename = "f.txt";
  r.Size = 10;
  // 2^47 + 3 does not fit 32 bits, so a narrower column or cast would change it.
  r.Inode = (1ull << 47) + 3;
  r.LocalModTime = 100;
  r.FileID = 7;
  r.VersionID = 8;
  r.RemoteModTime = 101;
  r.ParentFileID = 6;
  // 100'123'456'789 ns falls in second 100, in line with LocalModTime above.
  r.LocalModTimeNs = 100'123'456'789;
  r.LocalChangeTimeNs = 200'987'654'321;
  struct Case {
    std::string stored;
    std::string method;
  };
  // The method is not stored; it has to be recovered from the length of the text, 32 hex digits
  // for md5 and 40 for sha1. Both rounds write the same path, so the second replaces the first.
  for (const Case& c : {Case{std::string(32, 'a'), "md5"}, Case{std::string(40, 'b'), "sha1"}}) {
    r.Hash = model::Hash(c.method, c.stored);
    ASSERT_TRUE(db_->SetRecord(r).ok());
    auto got = db_->GetRecordByPath(r.Path);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, r);
    EXPECT_EQ(got->Hash.Method(), c.method);
  }
  // Shows what the calls hide: parent_path is derived from the path, and the hash column holds the
  // digits without a method name.
  EXPECT_EQ(testing::RawQuery(db_->GetDbPath(), "SELECT parent_path || '|' || hash FROM metadata"),
            std::vector<std::string>{"dir/sub|" + std::string(40, 'b')});

  // An unknown path is not an error. The result is ok and holds an invalid record of type
  // FileTypeSkip, so callers must check both.
  auto none = db_->GetRecordByPath(NewPath("nope"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->IsValid());
  EXPECT_EQ(none->FileType, model::FileTypeSkip);
}

TEST_F(DbTest, LookupsByIdAndInodeTakeTheFirstPath) {
  // Stored in reverse order, so that "a" can come first only through sorting by path and not by
  // insertion.
  put("b", 5);
  put("a", 5);
  EXPECT_EQ(db_->GetRecordByFileID(5)->Path.String(), "a");
  EXPECT_FALSE(db_->GetRecordByFileID(6)->IsValid());
  model::DbFileInfo r;
  r.Path = NewPath("n");
  r.Inode = 99;
  ASSERT_TRUE(db_->SetRecord(r).ok());
  r.Path = NewPath("m");
  ASSERT_TRUE(db_->SetRecord(r).ok());
  EXPECT_EQ(db_->GetRecordByInode(99)->Path.String(), "m");
  // Every row of the inode, in path order.
  auto all = db_->GetRecordsByInode(99);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Path.String(), "m");
  EXPECT_EQ((*all)[1].Path.String(), "n");
  EXPECT_TRUE(db_->GetRecordsByInode(98)->empty());
}

TEST_F(DbTest, GetFileListGivesDirectChildren) {
  // "ab/x" has no row for its parent "ab". It must show up neither at the top level nor below "a",
  // whose name is just a prefix of "ab".
  for (const char* p : {"a", "a/b", "a/b/c", "a/d", "e", "ab/x"}) put(p);
  auto names = [&](const std::string& dir) {
    std::set<std::string> out;
    auto rows = db_->GetFileList(NewPath(dir));
    // The lambda returns a value, so it cannot use ASSERT; value_or turns a failed read into an
    // empty set.
    EXPECT_TRUE(rows.ok());
    for (auto& r : rows.value_or({})) out.insert(r.Path.String());
    return out;
  };
  EXPECT_EQ(names(""), (std::set<std::string>{"a", "e"}));
  EXPECT_EQ(names("a"), (std::set<std::string>{"a/b", "a/d"}));
  EXPECT_EQ(names("a/b"), (std::set<std::string>{"a/b/c"}));
  EXPECT_TRUE(names("zzz").empty());
}

TEST_F(DbTest, DelRecordMatchesThePrefixExactly) {
  struct Case {
    std::string path;
    bool recursive;
    std::set<std::string> wantLeft;
  };
  // Chosen to trip a loose match: "ab" shares a prefix without the slash, "A/b" differs in case,
  // and "_" and "%" are wildcards in SQL LIKE. An unescaped pattern 'a_b/%' would also take
  // "axb/c", and '10%/%' would take "10xy/z".
  const std::vector<std::string> all = {"a",     "a/b",   "a/b/c", "ab",    "A/b",   "a_b",
                                        "a_b/c", "axb/c", "10%",   "10%/x", "10xy/z"};
  const std::vector<Case> cases = {
      {"a", true, {"ab", "A/b", "a_b", "a_b/c", "axb/c", "10%", "10%/x", "10xy/z"}},
      {"a",
       false,
       {"a/b", "a/b/c", "ab", "A/b", "a_b", "a_b/c", "axb/c", "10%", "10%/x", "10xy/z"}},
      {"a_b", true, {"a", "a/b", "a/b/c", "ab", "A/b", "axb/c", "10%", "10%/x", "10xy/z"}},
      {"10%", true, {"a", "a/b", "a/b/c", "ab", "A/b", "a_b", "a_b/c", "axb/c", "10xy/z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.recursive ? " recursive" : ""));
    // Each case starts from the full list again, since the one before has deleted part of it.
    ASSERT_TRUE(db_->ClearAllRecords().ok());
    for (const std::string& p : all) put(p);
    ASSERT_TRUE(db_->DelRecord(NewPath(c.path), c.recursive).ok());
    EXPECT_EQ(paths(), c.wantLeft);
  }
}

TEST_F(DbTest, MoveRecordsBelowCarriesTheSubtreeAndItsParentPaths) {
  // "ab" and "a_b/c" resemble paths below "a" but are not, so they must stay. "z/old" is already
  // below the target and must go.
  for (const char* p : {"a", "a/b", "a/b/c", "ab", "a_b/c", "z", "z/old"}) put(p, 7);
  ASSERT_TRUE(db_->MoveRecordsBelow(NewPath("a"), NewPath("z")).ok());
  // The directories' own rows stay for the caller; what was below the target is replaced.
  EXPECT_EQ(paths(), (std::set<std::string>{"a", "ab", "a_b/c", "z", "z/b", "z/b/c"}));
  // GetFileList looks rows up by parent, so finding "z/b/c" here shows that parent_path was
  // rewritten along with path.
  auto below = db_->GetFileList(NewPath("z/b"));
  ASSERT_TRUE(below.ok());
  ASSERT_EQ(below->size(), 1u);
  EXPECT_EQ((*below)[0].Path, NewPath("z/b/c"));
  EXPECT_EQ((*below)[0].FileID, 7);
  // The target "top" has no row of its own, and the move does not need one.
  ASSERT_TRUE(db_->MoveRecordsBelow(NewPath("z/b"), NewPath("top")).ok());
  EXPECT_EQ(db_->GetFileList(NewPath("top"))->size(), 1u);
  EXPECT_TRUE(db_->GetFileList(NewPath("z/b"))->empty());
}

TEST_F(DbTest, MoveBlacklistBelowCarriesTheNamesReportedInAMovedDirectory) {
  // "v/v2/x" starts with "v/v" but is not below it. "N.txt" and "n.txt" differ only in case and
  // must stay two rows after the move.
  for (const char* p : {"v/v", "v/v/N.txt", "v/v/n.txt", "v/v2/x", "v/冲/n"}) {
    ASSERT_TRUE(db_->SetBlacklist({p, "twin", 1}).ok());
  }
  ASSERT_TRUE(db_->MoveBlacklistBelow(NewPath("v/v"), NewPath("v/g")).ok());
  // The prefix must be measured in the unit used to cut it. "v/冲" is 3 characters but 5 bytes in
  // UTF-8, while SQLite's substr counts characters on text; skipping 5 of them would leave nothing
  // of "v/冲/n".
  ASSERT_TRUE(db_->MoveBlacklistBelow(NewPath("v/冲"), NewPath("d")).ok());
  for (const char* yes : {"v/v", "v/g/N.txt", "v/g/n.txt", "v/v2/x", "d/n"}) {
    EXPECT_TRUE(*db_->IsInBlacklist(NewPath(yes))) << yes;
  }
  for (const char* no : {"v/v/N.txt", "v/v/n.txt", "v/冲/n"}) {
    EXPECT_FALSE(*db_->IsInBlacklist(NewPath(no))) << no;
  }
}

TEST_F(DbTest, MoveRecordsBelowKeepsWholeNamesOfManyByteCharacters) {
  // Names of several bytes per character, a respelling and a move to a shorter name.
  for (const char* p : {"d/v( 冲突 ꞉ )", "d/v( 冲突 ꞉ )/b.txt", "d/v( 冲突 ꞉ )/n/r.txt"}) put(p, 3);
  // Source and target differ only in the case of one letter, so a comparison that ignores case
  // would confuse the rows to move with those to replace. The directory's own row keeps the old
  // spelling.
  ASSERT_TRUE(db_->MoveRecordsBelow(NewPath("d/v( 冲突 ꞉ )"), NewPath("d/V( 冲突 ꞉ )")).ok());
  EXPECT_EQ(paths(), (std::set<std::string>{"d/v( 冲突 ꞉ )", "d/V( 冲突 ꞉ )/b.txt",
                                            "d/V( 冲突 ꞉ )/n/r.txt"}));
  // From a long name to a single character of three bytes, so the new prefix is shorter than the
  // old one.
  ASSERT_TRUE(db_->MoveRecordsBelow(NewPath("d/V( 冲突 ꞉ )"), NewPath("文")).ok());
  EXPECT_EQ(paths(), (std::set<std::string>{"d/v( 冲突 ꞉ )", "文/b.txt", "文/n/r.txt"}));
  auto below = db_->GetFileList(NewPath("文/n"));
  ASSERT_TRUE(below.ok());
  ASSERT_EQ(below->size(), 1u);
  EXPECT_EQ((*below)[0].Path, NewPath("文/n/r.txt"));
}

TEST_F(DbTest, DirtyCycle) {
  ASSERT_TRUE(db_->SetDirtyRecord(NewPath("a")).ok());
  // Adding a path again makes a second row; dirty rows are not merged.
  ASSERT_TRUE(db_->SetDirtyRecord(NewPath("a")).ok());
  ASSERT_TRUE(db_->SetDirtyRecord(NewPath("b")).ok());
  EXPECT_EQ(*db_->GetAllDirtyRecords(),
            (std::vector<model::Path>{NewPath("a"), NewPath("a"), NewPath("b")}));

  // A run takes "a" and "b"; "b" finishes, then the folder restarts before "a" does.
  ASSERT_TRUE(db_->MarkDirtyRecordProcessing(NewPath("a")).ok());
  ASSERT_TRUE(db_->MarkDirtyRecordProcessing(NewPath("b")).ok());
  // Removes only "b", the finished path. The marked rows of "a" wait until
  // ClearMarkOfProcessingDirtyRecord turns them back into pending ones.
  ASSERT_TRUE(db_->DelProcessingDirtyRecord(NewPath("b")).ok());
  ASSERT_TRUE(db_->SetDirtyRecord(NewPath("c")).ok());  // pending, not part of the run
  ASSERT_TRUE(db_->ClearMarkOfProcessingDirtyRecord().ok());
  ASSERT_TRUE(db_->DelProcessingDirtyRecords().ok());  // nothing is marked any more
  EXPECT_EQ(*db_->GetAllDirtyRecords(),
            (std::vector<model::Path>{NewPath("a"), NewPath("a"), NewPath("c")}));

  // One call marks both rows of "a", so the delete takes both, while the unmarked "c" survives.
  ASSERT_TRUE(db_->MarkDirtyRecordProcessing(NewPath("a")).ok());
  ASSERT_TRUE(db_->DelProcessingDirtyRecords().ok());
  EXPECT_EQ(*db_->GetAllDirtyRecords(), std::vector<model::Path>{NewPath("c")});
}

TEST_F(DbTest, BlacklistPagesAndTurnsIntoDirtyRows) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db_->SetBlacklist({"p" + std::to_string(i), "n", 100 + i}).ok());
  }
  // The total stays at 5, and the replaced row now has time 200, which reappears in the dirty rows
  // below.
  ASSERT_TRUE(db_->SetBlacklist({"p1", "again", 200}).ok());  // replaces
  EXPECT_TRUE(*db_->IsInBlacklist(NewPath("p1")));
  EXPECT_FALSE(*db_->IsInBlacklist(NewPath("P1")));

  auto page = db_->GetBlackList(1, 2);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 5);
  ASSERT_EQ(page->Rows.size(), 2u);
  // Past the end the page is empty, but Total still counts the whole table.
  auto beyond = db_->GetBlackList(10, 2);
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ(beyond->Total, 5);
  EXPECT_TRUE(beyond->Rows.empty());

  // Removed before the change, so "p4" must not turn up among the dirty rows.
  ASSERT_TRUE(db_->DelBlacklist(NewPath("p4")).ok());
  ASSERT_TRUE(db_->ChangeBlacklistToDirtRecords().ok());
  EXPECT_EQ(db_->GetBlackList(0, 10)->Total, 0);
  // The created_at of each entry is carried over and version is left NULL. Joining text with NULL
  // gives NULL in SQL, so ifnull is needed to show it.
  EXPECT_EQ(testing::RawQuery(db_->GetDbPath(),
                              "SELECT path || ':' || ifnull(version, 'null') || ':' || created_at "
                              "FROM dirty ORDER BY path"),
            (std::vector<std::string>{"p0:null:100", "p1:null:200", "p2:null:102", "p3:null:103"}));
  // A pending row with an empty version is taken into a run like any other.
  ASSERT_TRUE(db_->MarkDirtyRecordProcessing(NewPath("p0")).ok());
  ASSERT_TRUE(db_->DelProcessingDirtyRecords().ok());
  EXPECT_EQ(db_->GetAllDirtyRecords()->size(), 3u);
}

// Lookups are answered from a copy of the table once the file stays unchanged; every change, by
// this journal or by another connection (seen from this connection's next read), is seen.
TEST_F(DbTest, BlacklistLookupsSeeEveryChange) {
  // Repeating the question makes an outdated copy visible: it would disagree with the first
  // answer, which is the one returned.
  auto in = [&](const char* p) {
    // Asked three times: the first lookup after a change queries, the next ones use the copy.
    bool first = *db_->IsInBlacklist(NewPath(p));
    EXPECT_EQ(*db_->IsInBlacklist(NewPath(p)), first) << p;
    EXPECT_EQ(*db_->IsInBlacklist(NewPath(p)), first) << p;
    return first;
  };
  // This negative lookup comes before the insert on purpose: it can leave a copy without "a",
  // which the insert then has to make invalid.
  EXPECT_FALSE(in("a"));
  ASSERT_TRUE(db_->SetBlacklist({"a", "n", 1}).ok());
  EXPECT_TRUE(in("a"));
  EXPECT_FALSE(in("b"));
  ASSERT_TRUE(db_->SetBlacklist({"m/a", "n", 1}).ok());
  EXPECT_TRUE(in("m/a"));
  ASSERT_TRUE(db_->MoveBlacklistBelow(NewPath("m"), NewPath("d")).ok());
  EXPECT_FALSE(in("m/a"));
  EXPECT_TRUE(in("d/a"));
  ASSERT_TRUE(db_->DelBlacklist(NewPath("d/a")).ok());
  EXPECT_FALSE(in("d/a"));
  ASSERT_TRUE(db_->SetBlacklist({"c", "n", 1}).ok());
  EXPECT_TRUE(in("c"));
  put("x");  // another table changes: the copy is read again, with the same answers
  EXPECT_TRUE(in("c"));
  EXPECT_FALSE(in("x"));
  ASSERT_TRUE(db_->ChangeBlacklistToDirtRecords().ok());
  EXPECT_FALSE(in("c"));

  testing::RawExec(db_->GetDbPath(),
                   "INSERT INTO blacklist (path,note,created_at) VALUES ('e','n',1)");
  // The row was written by another connection. This read lets the journal notice that the file has
  // changed; without it the lookup could still be answered from the old copy.
  ASSERT_TRUE(db_->GetRecordByPath(NewPath("x")).ok());
  EXPECT_TRUE(in("e"));
  testing::RawExec(db_->GetDbPath(), "DELETE FROM blacklist");
  ASSERT_TRUE(db_->GetRecordByPath(NewPath("x")).ok());
  EXPECT_FALSE(in("e"));
}

TEST_F(DbTest, Jobs) {
  EXPECT_FALSE(db_->GetJob(NewPath("a"))->IsValid());
  ASSERT_TRUE(db_->SetJob({"a", "new", 1, "e1", 10}).ok());
  // Same path as before, so the row is replaced and the try count becomes 2.
  ASSERT_TRUE(db_->SetJob({"a", "new", 2, "e2", 10}).ok());
  ASSERT_TRUE(db_->SetJob({"b", "delete", 1, "", 10}).ok());
  Job a = *db_->GetJob(NewPath("a"));
  EXPECT_EQ(a.TryCount, 2);
  // Equal compares path and operation and ignores tries, error text and time; the next line
  // differs in the operation alone.
  EXPECT_TRUE(a.Equal({"a", "new", 9, "other", 0}));
  EXPECT_FALSE(a.Equal({"a", "update"}));
  ASSERT_TRUE(db_->DelJob(NewPath("a")).ok());
  EXPECT_FALSE(db_->GetJob(NewPath("a"))->IsValid());
  ASSERT_TRUE(db_->ClearJob().ok());
  EXPECT_FALSE(db_->GetJob(NewPath("b"))->IsValid());
}

TEST_F(DbTest, ResumeRecordsAndEtags) {
  Upload u{.Hash = "h",
           .S3UploadId = "id",
           .Endpoint = "e",
           .S3Bucket = "b",
           .ObjectKey = "k",
           .FileSize = 10,
           .FinishSize = 4,
           .CreatedAt = 1,
           .UpdatedAt = 2};
  EXPECT_FALSE(db_->GetUpload("C:/l/f", "/r/f")->IsValid());
  ASSERT_TRUE(db_->SetUpload({"C:/l/f", "/r/f", u}).ok());
  u.FinishSize = 8;
  // Uploads are keyed by the pair of local and remote path. This call replaces the first row, and
  // the next one, with another remote path, adds a row, which makes two in total.
  ASSERT_TRUE(db_->SetUpload({"C:/l/f", "/r/f", u}).ok());
  ASSERT_TRUE(db_->SetUpload({"C:/l/f", "/r/g", u}).ok());
  EXPECT_EQ(*db_->GetUpload("C:/l/f", "/r/f"), u);
  EXPECT_EQ(count("upload"), 2);
  ASSERT_TRUE(db_->DelUpload("C:/l/f", "/r/f").ok());
  EXPECT_FALSE(db_->GetUpload("C:/l/f", "/r/f")->IsValid());

  Download d{.Hash = "h", .FileSize = 10, .FinishSize = 3};
  // For downloads the remote path comes first, as the source; an upload starts with the local
  // path.
  ASSERT_TRUE(db_->SetDownload({"/r/f", "C:/l/f", d}).ok());
  EXPECT_EQ(*db_->GetDownload("/r/f", "C:/l/f"), d);
  ASSERT_TRUE(db_->DelDownload("/r/f", "C:/l/f").ok());
  EXPECT_FALSE(db_->GetDownload("/r/f", "C:/l/f")->IsValid());

  S3etag e{.Id = 5, .S3UploadId = "id", .MultipartIndex = 1, .Etag = "t1"};
  ASSERT_TRUE(db_->SetEtag("C:/l/f", "/r/f", e).ok());
  e.Etag = "t2";
  ASSERT_TRUE(db_->SetEtag("C:/l/f", "/r/f", e).ok());  // same block and id: still a new row
  ASSERT_TRUE(db_->SetEtag("C:/l/g", "/r/g", e).ok());
  auto etags = db_->GetEtags("C:/l/f", "/r/f");
  ASSERT_TRUE(etags.ok());
  ASSERT_EQ(etags->size(), 2u);
  EXPECT_EQ((*etags)[0].Etag, "t1");
  EXPECT_EQ((*etags)[1].Etag, "t2");
  // UploadId is built from the two paths joined by "|", and it is what ties the rows to their
  // transfer. It differs from S3UploadId, which is "id" here.
  EXPECT_EQ((*etags)[0].UploadId, "C:/l/f|/r/f");
  // Deletes both rows of this pair and leaves those of the other file.
  ASSERT_TRUE(db_->DelEtags("C:/l/f", "/r/f").ok());
  EXPECT_TRUE(db_->GetEtags("C:/l/f", "/r/f")->empty());
  EXPECT_EQ(db_->GetEtags("C:/l/g", "/r/g")->size(), 1u);
}

TEST_F(DbTest, ManyThreadsShareOneJournal) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread writes
    // below its own "t<number>" directory, so no two of them write the same path.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        model::DbFileInfo r;
        r.Path = NewPath("t" + std::to_string(t) + "/f" + std::to_string(i));
        if (!db_->SetRecord(r).ok()) ++failures;
        if (!db_->GetRecordByPath(r.Path).ok()) ++failures;
        if (!db_->SetDirtyRecord(r.Path).ok()) ++failures;
        if (!db_->GetFileList(r.Path.Parent()).ok()) ++failures;
        // Runs in 15 of the 150 rounds of each thread. No row is ever marked here, so these
        // deletes must remove nothing, and the dirty count still has to reach 6 * 150 = 900.
        if (i % 10 == 0 && !db_->DelProcessingDirtyRecords().ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("metadata"), kThreads * kPerThread);
  EXPECT_EQ(count("dirty"), kThreads * kPerThread);
}

TEST_F(DbTest, ClosedJournalReturnsErrors) {
  db_->CloseDb();
  // A write after closing gives an error recognisable as ErrDatabaseClosed, not a crash.
  EXPECT_TRUE(db_->SetRecord({}).Is(ErrDatabaseClosed));
  EXPECT_FALSE(db_->GetRecordByPath(NewPath("a")).ok());
  // Leaves the pointer empty, so TearDown does not close the journal again.
  db_.reset();
}

// A file that is not a sound journal is refused as damaged, and left as it is; a path that
// cannot be opened for another reason is not called damaged.
TEST_F(DbTest, ADamagedFileIsRefusedAsDamagedAndLeftAlone) {
  // Enough rows to fill more than four pages of 4096 bytes, as asserted below, so there are pages
  // past the first to overwrite. File i gets id i + 1, hence 8 for "file-7" later.
  for (int i = 0; i < 400; ++i) put("dir/file-" + std::to_string(i) + ".txt", i + 1);
  // Closed before it is read, so that the bytes copied are those of a journal no longer in use.
  db_->CloseDb();
  db_.reset();
  const std::string good = *util::ReadFile(PathOf(".sync-1.db"));
  ASSERT_GT(good.size(), 4u * 4096);

  struct Case {
    const char* name;
    std::string content;
    bool damaged;
  };
  std::string torn = good;  // pages past the first overwritten: the header still reads well
  for (size_t i = 4096; i < torn.size(); ++i) torn[i] = static_cast<char>(i * 7);
  // The sound copy is the control: it goes through the same writing and opening, so a refusal of
  // the other two comes from their content.
  const std::vector<Case> cases = {
      {"garbage", std::string(64 * 1024, 'Z'), true},
      {"torn pages", torn, true},
      {"sound", good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name uses the first letter of the case, so cases need different initials to get separate
    // files.
    const std::string file = PathOf(std::string(".sync-") + c.name[0] + ".db");
    // The temporary stream is destroyed at the end of the statement, so the content is written out
    // and the file closed before NewDb opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto db = NewDb(file);
    if (!c.damaged) {
      ASSERT_TRUE(db.ok()) << db.error().String();
      auto rec = (*db)->GetRecordByPath(NewPath("dir/file-7.txt"));
      ASSERT_TRUE(rec.ok()) << rec.error().String();
      EXPECT_EQ(rec->FileID, 8);
      (*db)->CloseDb();
      continue;
    }
    ASSERT_FALSE(db.ok());
    EXPECT_TRUE(db.error().Is(ErrDatabaseDamaged)) << db.error().String();
    EXPECT_EQ(*util::ReadFile(file), c.content) << "the file is left for the caller";
  }
  // A directory in place of the file makes the opening fail for a reason that has nothing to do
  // with content.
  std::filesystem::create_directory(PathOf(".sync-dir.db"));
  auto dir = NewDb(PathOf(".sync-dir.db"));
  ASSERT_FALSE(dir.ok());
  EXPECT_FALSE(dir.error().Is(ErrDatabaseDamaged)) << dir.error().String();
}

}  // namespace
}  // namespace syncagent::store
