/*
 * Creates the three kinds of store file, closes them, and compares the tables and column types
 * that a separate sqlite3 shell finds in them with lists written out here. The shell's text goes
 * through shellSchema into a map that expectSchema compares as a whole, so an extra table or
 * column fails just as a missing one does. HelperTest then runs the table helpers, error
 * conversion, rollback and value binding on a bare Connection without a repository around it. The
 * last test checks which paths fall between the bounds that ChildRangeOf returns.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "store/common_db.h"
#include "store/db.h"
#include "store/task_repo.h"
#include "support/process.h"
#include "unit/store/store_fixture.h"

namespace syncagent::store {
namespace {

using Schema = std::map<std::string, std::string>;  // table → "col type, col type, ..."

// The tables and columns of a file as the sqlite3 command-line shell reports them.
bool shellSchema(const std::string& file, Schema* out) {
  testsupport::RunResult r = testsupport::RunProgram(
      {.program = "sqlite3",
       .args = {"-readonly", "-separator", "|", file,
                "SELECT m.name, group_concat(p.name || ' ' || lower(p.type), ', ') FROM "
                "sqlite_master m, pragma_table_info(m.name) p WHERE m.type='table' AND m.name "
                "NOT LIKE 'sqlite_%' GROUP BY m.name"}});
  // ADD_FAILURE with a return, because the fatal ASSERT macros work only in functions that return
  // void.
  if (!r.error.ok() || r.status != 0) {
    ADD_FAILURE() << "sqlite3: " << r.error.String() << " " << r.err;
    return false;
  }
  std::istringstream lines(r.out);
  for (std::string s; std::getline(lines, s);) {
    // The first bar ends the table name: "dirty|path varchar(255), version integer" gives the key
    // "dirty" and the rest as its columns.
    auto bar = s.find('|');
    if (bar == std::string::npos) {
      ADD_FAILURE() << "unexpected shell output: " << s;
      continue;
    }
    (*out)[s.substr(0, bar)] = s.substr(bar + 1);
  }
  return true;
}

class SchemaTest : public testing::TempDirTest {
 protected:
  // GTEST_SKIP and ASSERT_TRUE leave only this function, not the test that called it. Call it as
  // the last step of a test, since anything after it would still run.
  void expectSchema(const std::string& file, const Schema& want) {
    if (testsupport::FindProgram("sqlite3").empty()) {
      GTEST_SKIP() << "the sqlite3 shell is not installed";
    }
    Schema got;
    ASSERT_TRUE(shellSchema(file, &got));
    EXPECT_EQ(got, want);
  }
};

TEST_F(SchemaTest, JournalFileOpensInTheShellWithTheStoredNames) {
  // No row is written, so every table the shell finds must come from NewDb itself. The close comes
  // first so that the shell reads a file this process has finished with.
  auto db = NewDb(PathOf(".sync-9.db"));
  ASSERT_TRUE(db.ok());
  (*db)->CloseDb();
  const std::string upload =
      "source_path varchar(255), dest_path varchar(255), hash varchar(255), s3_upload_id "
      "varchar(255), endpoint varchar(255), s3_bucket varchar(255), object_key varchar(255), "
      "file_size bigint, finish_size bigint, created_at bigint, updated_at bigint";
  // The map makes the order of the tables irrelevant, but each column list is compared as text, so
  // the order of the columns counts too.
  expectSchema(
      PathOf(".sync-9.db"),
      {{"metadata",
        "path varchar(255), inode bigint, file_type integer, size bigint, local_mod_time bigint, "
        "file_id bigint, parent_file_id bigint, remote_mod_time bigint, version bigint, hash "
        "char(64), parent_path varchar(255), local_mtime_ns bigint, local_ctime_ns bigint, "
        "complete integer"},
       {"dirty", "path varchar(255), version integer, created_at bigint"},
       {"upload", upload},
       {"download",
        "source_path varchar(255), dest_path varchar(255), hash varchar(255), file_size bigint, "
        "finish_size bigint, created_at bigint, updated_at bigint"},
       {"s3etag",
        "id integer, upload_id varchar(255), s3_upload_id varchar(255), s3_bucket varchar(255), "
        "multipart_index bigint, etag varchar(255), created_at bigint, md5 varchar(255)"},
       {"blacklist", "path varchar(255), note varchar(255), created_at bigint"},
       {"job",
        "path varchar(255), instruction varchar(255), try_count integer, last_error "
        "varchar(255), created_at bigint"},
       {"own_mark", "path varchar(255), inode bigint, created_at bigint"}});
}

TEST_F(SchemaTest, CommonFileOpensInTheShellWithTheStoredNames) {
  auto db = NewCommonDb(PathOf("backup_9.db"));
  ASSERT_TRUE(db.ok());
  (*db)->CloseDb();
  // SQLite finds a table under either case, but the map keys do not match that way: the two
  // upper-case names must be stored exactly as written.
  expectSchema(
      PathOf("backup_9.db"),
      {{"AUTO_BACKUP_LOG",
        "id integer, local_path varchar(255), remote_path varchar(255), remote_root_path "
        "varchar(255), event_type integer, event_stat integer, created_at bigint, sync_mode "
        "integer, msg varchar(255), local_root_path varchar(255)"},
       {"AUTOBACKUP_EXCLUDE",
        "id integer, local_root_path varchar(255), local_exclude_path varchar(255), "
        "remote_root_path varchar(255), remote_exclude_path varchar(255), created_at bigint"},
       {"folder_config",
        "id integer, local_root_path varchar(255), remote_root_path varchar(255), "
        "remote_path_id bigint, sync_mode integer, backup_state integer, cron varchar(255), msg "
        "varchar(255), extra_data varchar(255), file_encrypt bool, auto_backup bool, created_at "
        "bigint"},
       {"setting",
        "key varchar(255), value varchar(255), create_time bigint, update_time bigint"}});
}

TEST_F(SchemaTest, TaskFileOpensInTheShellWithTheStoredNames) {
  auto repo = NewTaskRepo(PathOf(".task-9.db"));
  ASSERT_TRUE(repo.ok());
  (*repo)->CloseDb();
  // Unlike the journal's upload and download tables, which carry a source and a destination path,
  // these resume tables carry a task_id. A column added to task also changes the count of 23 in
  // task_repo_test.cpp.
  expectSchema(
      PathOf(".task-9.db"),
      {{"task",
        "id integer, parent_id bigint, session_id bigint, path varchar(255), name varchar(255), "
        "size bigint, file_type integer, hash varchar(255), inode bigint, local_mod_time bigint, "
        "file_id bigint, version_id bigint, remote_mod_time bigint, encrypt bool, key_id "
        "varchar(255), encryption_key varchar(255), instruction varchar(255), direction "
        "varchar(255), auto_rename bool, status varchar(255), msg varchar(255), local_mtime_ns "
        "bigint, local_ctime_ns bigint"},
       {"sync_session",
        "id integer, folder_id bigint, local_root_path varchar(255), remote_root_path "
        "varchar(255), remote_root_file_id bigint, discovery_finish bool, propagate_finish bool, "
        "create_time bigint"},
       {"upload_task",
        "task_id integer, hash varchar(255), s3_upload_id varchar(255), endpoint varchar(255), "
        "s3_bucket varchar(255), object_key varchar(255), file_size bigint, finish_size bigint, "
        "created_at bigint, updated_at bigint"},
       {"download_task",
        "task_id integer, hash varchar(255), file_size bigint, finish_size bigint, created_at "
        "bigint, updated_at bigint"},
       {"s3etag",
        "id integer, upload_id varchar(255), s3_upload_id varchar(255), s3_bucket varchar(255), "
        "multipart_index bigint, etag varchar(255), created_at bigint, md5 varchar(255)"}});
}

class HelperTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto conn = Connection::Open(PathOf("h.db"));
    ASSERT_TRUE(conn.ok());
    conn_ = std::move(*conn);
  }
  // As a member of the derived class it is destroyed before the base's temp_, so the connection is
  // released while the directory still exists.
  std::unique_ptr<Connection> conn_;
};

TEST_F(HelperTest, EnsureTableCreatesThenAddsOnlyMissingColumns) {
  TableSchema v1{"t", {{"id", std::string(kAutoId)}, {"name", std::string(kText)}}};
  TableSchema v2 = v1;
  v2.columns.push_back({"count", "bigint NOT NULL DEFAULT 0"});
  // SQLite refuses to add a NOT NULL column to an existing table without a non-null default, so
  // EnsureTable has to supply one here.
  v2.columns.push_back({"parent", "varchar(255) NOT NULL"});  // no default of its own
  ASSERT_TRUE(conn_->Run([&](Sql& sql) {
    EXPECT_FALSE(HasTable(sql, "t"));
    EnsureTable(sql, v1);
    sql.Exec("INSERT INTO t (name) VALUES (?)", std::string("kept"));
    EnsureTable(sql, v2);
    EnsureTable(sql, v2);  // a second completion changes nothing
    EXPECT_TRUE(HasTable(sql, "t"));
    EXPECT_TRUE(HasColumn(sql, "t", "parent"));
    EXPECT_FALSE(HasColumn(sql, "t", "other"));
    EXPECT_EQ(TableColumns(sql, "t"), (std::vector<std::string>{"id", "name", "count", "parent"}));
    // In SQL, || gives NULL as soon as one operand is NULL, so "kept|0|" also shows that the old
    // row got real values in both new columns.
    auto row =
        sql.First<std::string>("SELECT name || '|' || count || '|' || parent FROM t",
                               [](SQLite::Statement& st) { return st.getColumn(0).getString(); });
    EXPECT_EQ(row.value_or(""), "kept|0|");
    DropTable(sql, "t");
    EXPECT_FALSE(HasTable(sql, "t"));
  }).ok());
}

TEST_F(HelperTest, FailuresBecomeErrorsAndTransactionsRollBack) {
  ASSERT_TRUE(conn_->Run([](Sql& sql) { sql.Exec("CREATE TABLE t (x integer UNIQUE)"); }).ok());
  // The first insert succeeds by itself; only a rollback of the whole transaction can bring the
  // count below back to 0.
  util::Error err = conn_->RunInTransaction([](Sql& sql) {
    sql.Exec("INSERT INTO t VALUES (?)", 1);
    sql.Exec("INSERT INTO t VALUES (?)", 1);  // violates UNIQUE
  });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(SqliteCodeOf(err), SQLITE_CONSTRAINT);
  err = conn_->Run([](Sql& sql) { sql.Exec("SELECT * FROM missing_table"); });
  EXPECT_NE(err.String().find("missing_table"), std::string::npos);
  err = conn_->RunInTransaction([](Sql& sql) {
    sql.Exec("INSERT INTO t VALUES (?)", 2);
    // Abort lets a body give up with an error of its own: the transaction is undone and that error
    // is returned unchanged.
    throw Abort{util::Error("stop here")};
  });
  EXPECT_EQ(err.String(), "stop here");
  // Starts at -1 so that a query which never assigned it could not pass for the expected 0.
  int64_t n = -1;
  ASSERT_TRUE(conn_->Run([&](Sql& sql) { n = sql.Int("SELECT count(*) FROM t", -1); }).ok());
  EXPECT_EQ(n, 0);  // both transactions rolled back
}

TEST_F(HelperTest, ValuesAreBoundNotSpliced) {
  ASSERT_TRUE(conn_->Run([](Sql& sql) { sql.Exec("CREATE TABLE t (x varchar(255))"); }).ok());
  // Pasted into the statement, the quote would end the literal and the rest would run as SQL.
  // Bound, the whole text is one value, both in the insert and in the WHERE of the read.
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(conn_->Run([&](Sql& sql) { sql.Exec("INSERT INTO t VALUES (?)", hostile); }).ok());
  std::optional<std::string> back;
  ASSERT_TRUE(conn_->Run([&](Sql& sql) {
    back = sql.First<std::string>(
        "SELECT x FROM t WHERE x=?",
        [](SQLite::Statement& st) { return st.getColumn(0).getString(); }, hostile);
  }).ok());
  EXPECT_EQ(back.value_or(""), hostile);
}

TEST(ChildRangeTest, BoundsAreThePathsBelow) {
  // The range takes low and leaves out high. The byte after '/' is '0', so "a_b0" is the smallest
  // text above everything that starts with "a_b/", even "a_b/\xff".
  ChildRange r = ChildRangeOf("a_b");
  for (const char* below : {"a_b/", "a_b/c", "a_b/c/d", "a_b/\xff"}) {
    EXPECT_TRUE(r.low <= below && std::string(below) < r.high) << below;
  }
  // The folder itself is not below itself. "axb/c" and "A_b/c" are what a LIKE 'a_b/%' would
  // wrongly add, since _ stands for any character and LIKE ignores ASCII case.
  for (const char* other : {"a_b", "a_b0", "a_b.x", "a_bc/d", "A_b/c", "axb/c", "a_a/z"}) {
    EXPECT_FALSE(r.low <= other && std::string(other) < r.high) << other;
  }
}

}  // namespace
}  // namespace syncagent::store
