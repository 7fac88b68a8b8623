/*
 * Runs the common database on SQLite files under the test directory and checks it from two sides:
 * through its own calls, and through raw SQL on the same file, which shows columns and leftover
 * rows the calls do not report. The folder tests store a config built by one helper and compare
 * what is read back. The tests of older layouts write a file by hand first, because the conversion
 * happens while NewCommonDb opens it. The last two move a whole database file from one path to
 * another and look at which file exists afterwards.
 */
#include "store/common_db.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "unit/store/store_fixture.h"

namespace syncagent::store {
namespace {

using model::NewPath;

// The remote path is derived from the local one: substr(2) cuts the drive prefix, so "C:/docs" is
// paired with "/remote/docs". A local path shorter than two characters would throw.
model::SyncConfig folder(const std::string& local, std::vector<std::string> excludes = {}) {
  model::SyncConfig c;
  c.SyncMode = model::SyncModeUp;
  c.LocalPath = NewPath(local);
  c.RemotePath = model::RemotePath(NewPath("/remote" + local.substr(2)), 42, 7);
  c.Scheduler = "0 1 * * *";
  c.Msg = "m";
  c.ExtraData = "{\"a\":1}";
  c.FileEncrypt = true;
  c.AutoBackup = true;
  for (auto& e : excludes) c.ExcludePaths.push_back(NewPath(e));
  return c;
}

// Each test gets its own database, opened in SetUp and owned by db_. Two tests close it themselves
// and work on another file, so TearDown then calls CloseDb a second time.
class CommonDbTest : public testing::TempDirTest {
 protected:
  // The base runs first because PathOf depends on its directory. A failed ASSERT here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    TempDirTest::SetUp();
    auto db = NewCommonDb(PathOf("backup_1.db"));
    ASSERT_TRUE(db.ok()) << db.error().String();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_->CloseDb();
    TempDirTest::TearDown();
  }
  // Expects exactly one stored folder. After a failed read the fallback list of one empty config
  // keeps at(0) from throwing, so the test goes on and reports its failures; a successful but
  // empty list still throws.
  model::SyncConfig only() {
    auto configs = db_->GetSyncConfigs();
    EXPECT_TRUE(configs.ok());
    EXPECT_EQ(configs.value_or({}).size(), 1u);
    return configs.value_or({model::SyncConfig{}}).at(0);
  }
  std::vector<std::string> raw(const std::string& sql) {
    return testing::RawQuery(db_->GetDbPath(), sql);
  }

  std::unique_ptr<CommonDb> db_;
};

TEST_F(CommonDbTest, FolderRoundTripWithExcludes) {
  int64_t before = std::time(nullptr);
  auto id = db_->SetSyncConfig(folder("C:/docs", {"a/b", "c"}));
  ASSERT_TRUE(id.ok()) << id.error().String();
  model::SyncConfig got = only();
  model::SyncConfig want = folder("C:/docs", {"a/b", "c"});
  // FolderId and CreateTime are set on storing, so they are copied into the expected value; the
  // time is then checked on its own against the clock read before the call.
  want.FolderId = *id;
  want.RemotePath.VersionID = 0;  // not stored
  want.CreateTime = got.CreateTime;
  EXPECT_EQ(got, want);
  EXPECT_GE(got.CreateTime, before);
  EXPECT_EQ(
      raw("SELECT remote_root_path || '|' || remote_exclude_path || '|' || local_exclude_path "
          "FROM AUTOBACKUP_EXCLUDE ORDER BY id"),
      (std::vector<std::string>{"/remote/docs|a/b|a/b", "/remote/docs|c|c"}));
  EXPECT_EQ(raw("SELECT backup_state FROM folder_config"), std::vector<std::string>{"1"});
}

TEST_F(CommonDbTest, SecondFolderWithTheSameRootFailsAndLeavesNothing) {
  ASSERT_TRUE(db_->SetSyncConfig(folder("C:/docs", {"x"})).ok());
  // The local root must be unique. The failed call has to undo its exclude rows as well, so
  // neither "y" nor "z" may remain beside the first folder's "x".
  auto again = db_->SetSyncConfig(folder("C:/docs", {"y", "z"}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(SqliteCodeOf(again.error()), SQLITE_CONSTRAINT);
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(again.error().String().rfind("保存同步配置表出错: ", 0), 0u) << again.error().String();
  EXPECT_EQ(raw("SELECT count(*) FROM AUTOBACKUP_EXCLUDE"), std::vector<std::string>{"1"});
  EXPECT_EQ(only().ExcludePaths, std::vector<model::Path>{NewPath("x")});
}

TEST_F(CommonDbTest, ExcludesAreReplacedAddedAndDeletedWithTheFolder) {
  ASSERT_TRUE(db_->SetSyncConfig(folder("C:/docs", {"x"})).ok());
  ASSERT_TRUE(db_->SetSyncConfig(folder("C:/other", {"keep"})).ok());
  // Replaces "x" with "p" and "q" for this root only; the next call adds "r" to them instead of
  // replacing.
  ASSERT_TRUE(db_->ResetExcludePath(NewPath("C:/docs"), NewPath("/remote/docs"),
                                    {NewPath("p"), NewPath("q")})
                  .ok());
  ASSERT_TRUE(db_->SetExcludePaths(NewPath("C:/docs"), NewPath("r")).ok());
  auto configs = *db_->GetSyncConfigs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].ExcludePaths,
            (std::vector<model::Path>{NewPath("p"), NewPath("q"), NewPath("r")}));
  // SetExcludePaths is given no remote root, so the row for "r" holds empty strings in both remote
  // columns. A NULL in either would turn the whole joined text into NULL.
  EXPECT_EQ(raw("SELECT remote_root_path || '|' || remote_exclude_path FROM AUTOBACKUP_EXCLUDE "
                "WHERE local_exclude_path='r'"),
            std::vector<std::string>{"|"});

  // The row for "r" has no remote root, so it goes only if the folder's excludes are matched by
  // local root. The other folder's "keep" stays.
  ASSERT_TRUE(db_->DelSyncConfig(NewPath("C:/docs")).ok());
  EXPECT_EQ(only().LocalPath.String(), "C:/other");
  EXPECT_EQ(raw("SELECT local_exclude_path FROM AUTOBACKUP_EXCLUDE"),
            std::vector<std::string>{"keep"});
}

TEST_F(CommonDbTest, StatusAndStoredValuesDecidePausedAndMode) {
  ASSERT_TRUE(db_->SetSyncConfig(folder("C:/docs")).ok());
  struct Case {
    std::string status;
    bool paused;
  };
  for (const Case& c : {Case{"listening", false}, Case{"stopped", true}, Case{"scanning", false},
                        Case{"error", true}}) {
    ASSERT_TRUE(db_->ChangeSyncStatus(NewPath("C:/docs"), c.status, "msg " + c.status).ok());
    model::SyncConfig got = only();
    EXPECT_EQ(got.Paused, c.paused) << c.status;
    EXPECT_EQ(got.Msg, "msg " + c.status);
  }
  // Written raw to reach stored numbers directly: state 5 reads as paused and mode 9 as
  // SyncModeDual, while the later 3 and 4 read as running and SyncModeDailyDown.
  testing::RawExec(db_->GetDbPath(), "UPDATE folder_config SET backup_state=5, sync_mode=9");
  model::SyncConfig got = only();
  EXPECT_TRUE(got.Paused);
  EXPECT_EQ(got.SyncMode, model::SyncModeDual);
  testing::RawExec(db_->GetDbPath(), "UPDATE folder_config SET backup_state=3, sync_mode=4");
  got = only();
  EXPECT_FALSE(got.Paused);
  EXPECT_EQ(got.SyncMode, model::SyncModeDailyDown);
}

TEST_F(CommonDbTest, SyncLogsNewestFirstPerMode) {
  // Rows f0 to f2 have mode 1 and f3 has mode 5. Only odd rows fail and carry "boom", and the
  // roots alternate f0, f1, f0, with none for f3.
  for (int i = 0; i < 4; ++i) {
    model::AutoBackupLog l;
    l.Path = "f" + std::to_string(i);
    l.EventType = model::EventTypeUpload;
    l.EventState = i % 2 == 0;
    l.SyncMode = i < 3 ? 1 : 5;
    l.Msg = l.EventState ? "" : "boom";
    if (i < 3) l.LocalRootPath = "/home/u/f" + std::to_string(i % 2);
    ASSERT_TRUE(db_->SetSyncLog(l).ok());
    // SetSyncLog writes the new row's id back into its argument; in a fresh database the ids run
    // from 1 to 4.
    EXPECT_EQ(l.ID, i + 1);
  }
  // Give the rows distinct times so that the order is by time, not by insertion.
  testing::RawExec(db_->GetDbPath(), "UPDATE AUTO_BACKUP_LOG SET created_at=1000-id*10");
  // The arguments are offset, limit and mode. With the times set above, f0 to f2 hold 990, 980 and
  // 970, so the row inserted first now comes first.
  auto logs = db_->GetSyncLogs(0, 10, 1);
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->size(), 3u);
  EXPECT_EQ((*logs)[0].Path, "f0");
  EXPECT_EQ((*logs)[2].Path, "f2");
  EXPECT_TRUE((*logs)[0].EventState);
  EXPECT_FALSE((*logs)[1].EventState);
  EXPECT_EQ((*logs)[1].Msg, "boom");
  EXPECT_EQ((*logs)[1].EventType, model::EventTypeUpload);
  EXPECT_EQ((*logs)[1].CreatedAt, 980);
  // Each row names its folder, so that two folders of one mode are told apart.
  EXPECT_EQ((*logs)[0].LocalRootPath, "/home/u/f0");
  EXPECT_EQ((*logs)[1].LocalRootPath, "/home/u/f1");
  EXPECT_EQ(db_->GetSyncLogs(0, 10, 5)->at(0).LocalRootPath, "");
  auto page = db_->GetSyncLogs(1, 1, 1);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Path, "f1");
  // The single Path of a log entry fills both the local and the remote column, hence "f0" twice.
  EXPECT_EQ(raw("SELECT local_path || remote_path || '|' || remote_root_path FROM AUTO_BACKUP_LOG "
                "WHERE id=1"),
            std::vector<std::string>{"f0f0|"});

  ASSERT_TRUE(db_->ClearSyncLogs(1).ok());
  EXPECT_TRUE(db_->GetSyncLogs(0, 10, 1)->empty());
  EXPECT_EQ(db_->GetSyncLogs(0, 10, 5)->size(), 1u);
}

TEST_F(CommonDbTest, TransferConcurrentSetting) {
  // A missing setting is a success with value 0, not an error.
  auto unset = db_->GetTransferConcurrent();
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(*unset, 0u);
  ASSERT_TRUE(db_->SetTransferConcurrent(8).ok());
  ASSERT_TRUE(db_->SetTransferConcurrent(12).ok());
  EXPECT_EQ(*db_->GetTransferConcurrent(), 12u);
  EXPECT_EQ(raw("SELECT count(*) FROM setting"), std::vector<std::string>{"1"});
  // The whole text must be a number that fits 32 unsigned bits: 4294967296 is 2^32, one past the
  // largest, and "8 " fails on its trailing space. The update needs no WHERE because one row
  // exists.
  for (const char* bad : {"abc", "-1", "4294967296", "", "8 "}) {
    testing::RawExec(db_->GetDbPath(), std::string("UPDATE setting SET value='") + bad + "'");
    EXPECT_FALSE(db_->GetTransferConcurrent().ok()) << bad;
  }
}

const char* const kLegacySchema =
    "CREATE TABLE AUTO_BACKUP_PARAM (remote_path varchar(255) PRIMARY KEY, local_path "
    "varchar(255), need_backup_files_count integer, need_backup_folder_count integer, "
    "need_backup_total_count integer, backup_files_count integer, backup_folder_count integer, "
    "backup_total_count integer, backup_state integer, backup_create_time bigint, "
    "backup_done_time bigint, backup_update_time integer, sync_mode integer, remote_path_id "
    "bigint, msg varchar(255));";

TEST_F(CommonDbTest, LegacyFoldersMoveIntoFolderConfig) {
  db_->CloseDb();
  std::string file = PathOf("backup_2.db");
  // The file holds both the legacy table and a two-column folder_config with a row of its own, so
  // opening has to deal with a target table that already exists.
  testing::RawExec(
      file, std::string(kLegacySchema) +
                "INSERT INTO AUTO_BACKUP_PARAM (remote_path, local_path, backup_state, "
                "backup_create_time, sync_mode, remote_path_id, msg) VALUES "
                "('/r/a', 'C:/a', 2, 111, 3, 50, 'old'), ('/r/b', 'C:/b', 1, 222, 1, 51, '');"
                "CREATE TABLE folder_config (id integer primary key autoincrement, "
                "local_root_path varchar(255) UNIQUE);"
                "INSERT INTO folder_config (local_root_path) VALUES ('C:/stale');");
  auto db = NewCommonDb(file);
  ASSERT_TRUE(db.ok()) << db.error().String();
  auto configs = (*db)->GetSyncConfigs();
  ASSERT_TRUE(configs.ok());
  // Two rows, not three: "C:/stale" is gone, so the legacy rows replace the earlier content of
  // folder_config instead of joining it.
  ASSERT_EQ(configs->size(), 2u);
  const model::SyncConfig& a = (*configs)[0];
  EXPECT_EQ(a.LocalPath.String(), "C:/a");
  EXPECT_EQ(a.RemotePath.String(), "RemotePath(id:50,path:/r/a)");
  EXPECT_EQ(a.SyncMode, model::SyncModeDailyUp);
  EXPECT_EQ(a.Msg, "old");
  EXPECT_EQ(a.CreateTime, 111);
  EXPECT_FALSE(a.Paused);
  EXPECT_EQ(a.Scheduler, "");
  EXPECT_EQ((*configs)[1].LocalPath.String(), "C:/b");
  // The legacy table is dropped after the move, so a later opening finds nothing to move again.
  EXPECT_EQ(testing::RawQuery(file,
                              "SELECT count(*) FROM sqlite_master WHERE "
                              "name='AUTO_BACKUP_PARAM'"),
            std::vector<std::string>{"0"});
  (*db)->CloseDb();
}

// A sync log written before rows named their folder: the column is added, old rows read with an
// empty root and new rows keep theirs.
TEST_F(CommonDbTest, OlderSyncLogGainsTheFolderRoot) {
  db_->CloseDb();
  std::string file = PathOf("backup_3.db");
  testing::RawExec(file,
                   "CREATE TABLE AUTO_BACKUP_LOG (id integer primary key autoincrement, "
                   "local_path varchar(255), remote_path varchar(255), remote_root_path "
                   "varchar(255), event_type integer, event_stat integer, created_at bigint, "
                   "sync_mode integer, msg varchar(255));"
                   "INSERT INTO AUTO_BACKUP_LOG (local_path, remote_path, remote_root_path, "
                   "event_type, event_stat, created_at, sync_mode, msg) VALUES "
                   "('old.txt', 'old.txt', '', 2, 1, 5, 0, '');");
  auto db = NewCommonDb(file);
  ASSERT_TRUE(db.ok()) << db.error().String();
  // SyncMode keeps its default, and the query for mode 0 must return this row together with the
  // old one.
  model::AutoBackupLog row;
  row.Path = "new.txt";
  row.EventType = model::EventTypeUpload;
  row.LocalRootPath = "/home/u/a";
  ASSERT_TRUE((*db)->SetSyncLog(row).ok());
  auto rows = (*db)->GetSyncLogs(0, 10, 0);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Path, "new.txt");
  EXPECT_EQ((*rows)[0].LocalRootPath, "/home/u/a");
  EXPECT_EQ((*rows)[1].Path, "old.txt");
  EXPECT_EQ((*rows)[1].LocalRootPath, "");
  (*db)->CloseDb();
}

class MigrantDbTest : public testing::TempDirTest {};

// The three steps share two paths, each starting from the files the last one left. MigrantDb
// returns ok even when it moves nothing, so only the files show what happened.
TEST_F(MigrantDbTest, MovesOnlyWhenThereIsSomethingToMoveAndRoomForIt) {
  namespace fs = std::filesystem;
  std::string oldPath = PathOf("old.db"), newPath = PathOf("new.db");
  // No old file: nothing happens.
  ASSERT_TRUE(MigrantDb(oldPath, newPath).ok());
  EXPECT_FALSE(fs::exists(newPath));

  // An old file and no new one: moved with its rows.
  testing::RawExec(oldPath,
                   "CREATE TABLE setting (key varchar(255)); INSERT INTO setting "
                   "VALUES ('moved');");
  ASSERT_TRUE(MigrantDb(oldPath, newPath).ok());
  EXPECT_FALSE(fs::exists(oldPath));
  EXPECT_EQ(testing::RawQuery(newPath, "SELECT key FROM setting"),
            std::vector<std::string>{"moved"});

  // The new place is taken: the old file stays.
  testing::RawExec(oldPath, "CREATE TABLE t (x)");
  ASSERT_TRUE(MigrantDb(oldPath, newPath).ok());
  EXPECT_TRUE(fs::exists(oldPath));
  EXPECT_EQ(testing::RawQuery(newPath, "SELECT key FROM setting"),
            std::vector<std::string>{"moved"});
}

TEST_F(MigrantDbTest, AFileWithTheLegacyTableStaysWhereItIs) {
  namespace fs = std::filesystem;
  std::string oldPath = PathOf("old.db"), newPath = PathOf("new.db");
  testing::RawExec(oldPath, kLegacySchema);
  // A file with the legacy table is not moved, though the new path is free, and this too counts as
  // success.
  ASSERT_TRUE(MigrantDb(oldPath, newPath).ok());
  EXPECT_TRUE(fs::exists(oldPath));
  EXPECT_FALSE(fs::exists(newPath));
  // The old file keeps its journal mode: it was not switched to write-ahead logging.
  EXPECT_EQ(testing::RawQuery(oldPath, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
}

}  // namespace
}  // namespace syncagent::store
