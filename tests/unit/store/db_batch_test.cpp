// The journal's batches: outcome rows wait in the open transaction (read back at once, seen by
// another connection only once committed), rows a restart reads commit at once with everything
// before them, and a connection dropped without its commit loses exactly the writes since the
// last one.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "store/connection.h"
#include "store/db.h"
#include "support/eventually.h"
#include "unit/store/store_fixture.h"

namespace syncagent::store {
namespace {

using model::NewPath;

class DbBatchTest : public testing::TempDirTest {
 protected:
  void TearDown() override {
    if (db_) db_->CloseDb();
    TempDirTest::TearDown();
  }
  void open(ConnectionSettings settings = {}) {
    auto db = NewDb(PathOf(".sync-1.db"), settings);
    ASSERT_TRUE(db.ok()) << db.error().String();
    db_ = std::move(*db);
  }
  void put(const std::string& path, model::FileType type = model::FileTypeFile) {
    model::DbFileInfo r;
    r.Path = NewPath(path);
    r.FileType = type;
    ASSERT_TRUE(db_->SetRecord(r).ok());
  }
  // The metadata paths another connection sees: what is committed.
  std::set<std::string> committed() {
    auto rows = testing::RawQuery(db_->GetDbPath(), "SELECT path FROM metadata");
    return {rows.begin(), rows.end()};
  }
  int64_t committedRows(const std::string& table) {
    return std::stoll(testing::RawQuery(db_->GetDbPath(), "SELECT count(*) FROM " + table).at(0));
  }

  std::unique_ptr<Db> db_;
};

TEST_F(DbBatchTest, OutcomesWaitInTheBatchAndAreReadBackAtOnce) {
  open();
  ASSERT_TRUE(db_->SetDownload({"/r/f", "/l/f", model::Download{"h", 3, 0, 1, 1}}).ok());
  db_->BeginBatch();
  put("a");
  put("b");
  ASSERT_TRUE(db_->DelRecord(NewPath("b"), false).ok());
  // A finished download's row goes with the outcomes.
  ASSERT_TRUE(db_->DelDownload("/r/f", "/l/f").ok());
  EXPECT_FALSE(db_->GetDownload("/r/f", "/l/f")->IsValid());
  EXPECT_EQ(committedRows("download"), 1);
  EXPECT_TRUE(db_->GetRecordByPath(NewPath("a"))->IsValid()) << "the batch's own row";
  EXPECT_FALSE(db_->GetRecordByPath(NewPath("b"))->IsValid());
  EXPECT_EQ(committed(), std::set<std::string>{}) << "nothing committed before the batch ends";
  // Batches nest: only the outermost end commits.
  db_->BeginBatch();
  put("c");
  ASSERT_TRUE(db_->EndBatch().ok());
  EXPECT_EQ(committed(), std::set<std::string>{});
  ASSERT_TRUE(db_->EndBatch().ok());
  EXPECT_EQ(committed(), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(committedRows("download"), 0);
  // Outside a batch every write commits on its own.
  put("d");
  EXPECT_EQ(committed().count("d"), 1u);
}

// Each write a restart reads commits the open batch with it: after a crash that row and every
// outcome written before it are there.
TEST_F(DbBatchTest, RowsARestartReadsCommitTheBatchWithThem) {
  struct Case {
    const char* name;
    const char* table;
    std::function<util::Error(Db&)> write;
  };
  const std::vector<Case> cases = {
      {"download row", "download",
       [](Db& db) {
         return db.SetDownload({"/r/f", "/l/f", model::Download{"h", 3, 0, 1, 1}});
       }},
      {"upload row", "upload",
       [](Db& db) {
         return db.SetUpload({"/l/f", "/r/f", model::Upload{"h", "u", "", "", "", 3}});
       }},
      {"part row", "s3etag",
       [](Db& db) {
         return db.SetEtag("/l/f", "/r/f", model::S3etag{0, "", "x", "b", 1, "e", 1, ""});
       }},
      {"marker row", "own_mark",
       [](Db& db) {
         return db.SetOwnMark({"/l/d/.__lock__", 0});
       }},
      {"dirty row", "dirty", [](Db& db) { return db.SetDirtyRecord(NewPath("x")); }},
      {"blacklist row", "blacklist",
       [](Db& db) {
         return db.SetBlacklist({"x", "why", 1});
       }},
      {"retry row", "job",
       [](Db& db) {
         return db.SetJob({"x", "upload", 1, "boom", 1});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    db_->BeginBatch();
    put(std::string("before-") + c.table);
    ASSERT_TRUE(c.write(*db_).ok());
    EXPECT_EQ(committedRows(c.table), 1);
    EXPECT_EQ(committed().count(std::string("before-") + c.table), 1u);
    put(std::string("after-") + c.table);
    db_->CloseWithoutCommit();
    db_.reset();
    open();
    EXPECT_TRUE(db_->GetRecordByPath(NewPath(std::string("before-") + c.table))->IsValid());
    EXPECT_FALSE(db_->GetRecordByPath(NewPath(std::string("after-") + c.table))->IsValid())
        << "written after the last commit";
    db_->CloseDb();
    db_.reset();
  }
}

// Marking directories incomplete comes before work below them: it commits at once. Marking them
// complete is an outcome.
TEST_F(DbBatchTest, IncompleteMarksCommitAtOnceCompleteMarksWait) {
  open();
  put("d", model::FileTypeDirectory);
  ASSERT_TRUE(db_->SetDirsComplete({NewPath("d")}, true).ok());
  db_->BeginBatch();
  ASSERT_TRUE(db_->SetDirsComplete({NewPath("d")}, false).ok());
  auto incomplete = [&] {
    return testing::RawQuery(db_->GetDbPath(), "SELECT complete FROM metadata WHERE path='d'");
  };
  EXPECT_EQ(incomplete(), std::vector<std::string>{"0"});
  ASSERT_TRUE(db_->SetDirsComplete({NewPath("d")}, true).ok());
  EXPECT_EQ(incomplete(), std::vector<std::string>{"0"});
  ASSERT_TRUE(db_->Flush().ok());
  EXPECT_EQ(incomplete(), std::vector<std::string>{"1"});
  ASSERT_TRUE(db_->EndBatch().ok());
}

TEST_F(DbBatchTest, ADroppedConnectionLosesOnlyWhatCameAfterTheLastCommit) {
  open();
  db_->BeginBatch();
  put("kept");
  ASSERT_TRUE(db_->Flush().ok());
  put("lost");
  ASSERT_TRUE(db_->DelRecord(NewPath("kept"), false).ok());
  db_->CloseWithoutCommit();
  EXPECT_TRUE(db_->SetRecord({}).Is(ErrDatabaseClosed));
  db_.reset();
  open();
  EXPECT_EQ(committed(), std::set<std::string>{"kept"});
}

TEST_F(DbBatchTest, ABatchCommitsOnItsOwnAfterItsRowsOrItsTime) {
  open({.batchRows = 3, .batchMs = 1000000});
  db_->BeginBatch();
  put("a");
  put("b");
  EXPECT_EQ(committed(), std::set<std::string>{});
  put("c");
  EXPECT_EQ(committed(), (std::set<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(db_->EndBatch().ok());
  db_->CloseDb();
  db_.reset();

  // A batch left open with nothing more written is committed by the connection's own thread.
  open({.batchRows = 1000000, .batchMs = 20});
  db_->BeginBatch();
  put("late");
  EXPECT_TRUE(testsupport::Eventually([&] { return committed().count("late") == 1; }));
  put("later");
  EXPECT_TRUE(testsupport::Eventually([&] { return committed().count("later") == 1; }));
  ASSERT_TRUE(db_->EndBatch().ok());
}

// Inside a batch a call that fails undoes only itself; the batch goes on.
TEST_F(DbBatchTest, AFailedCallInsideABatchUndoesOnlyItself) {
  auto conn = Connection::Open(PathOf("plain.db"));
  ASSERT_TRUE(conn.ok()) << conn.error().String();
  Connection& c = **conn;
  ASSERT_TRUE(c.Run([](Sql& sql) { sql.Exec("CREATE TABLE t (v TEXT PRIMARY KEY)"); }).ok());
  c.BeginBatch();
  ASSERT_TRUE(c.Run([](Sql& sql) { sql.Exec("INSERT INTO t VALUES ('one')"); }).ok());
  util::Error failed = c.RunInTransaction([](Sql& sql) {
    sql.Exec("INSERT INTO t VALUES ('two')");
    throw Abort{util::Error("stop")};
  });
  EXPECT_EQ(failed.Message(), "stop");
  EXPECT_FALSE(c.Run([](Sql& sql) { sql.Exec("INSERT INTO t VALUES ('one')"); }).ok())
      << "a constraint failure";
  ASSERT_TRUE(c.Run([](Sql& sql) { sql.Exec("INSERT INTO t VALUES ('three')"); }).ok());
  ASSERT_TRUE(c.EndBatch().ok());
  EXPECT_EQ(testing::RawQuery(PathOf("plain.db"), "SELECT v FROM t ORDER BY v"),
            (std::vector<std::string>{"one", "three"}));
  ASSERT_TRUE(c.Close().ok());
}

}  // namespace
}  // namespace syncagent::store
