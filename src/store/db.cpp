/*
 * Stores the sync state of one folder in an SQLite file and hands it out as plain model values.
 * NewDb opens the connection, checks the file, empties an unmarked journal's state tables where
 * needed, completes tables and indexes, and then gives the connection to a dbImpl. A dbImpl data
 * call wraps its SQL in a lambda for conn_: Run for reads and for writes that may wait,
 * RunInTransaction for steps that belong together, RunDurable for writes a restart relies on.
 * Results leave the lambda through captured locals; the returned error is logged before it goes to
 * the caller.
 */
#include "store/db.h"

#include <string>

#include "model/hash.h"
#include "store/blacklist_cache.h"
#include "store/resume_tables.h"
#include "store/schema.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::store {
namespace {

const util::Logger log("DB");

// One row per source and destination. This key is what lets INSERT OR REPLACE in SetUpload and
// SetDownload overwrite the earlier resume row instead of adding a second one.
const char* const kKeyPair = "PRIMARY KEY (source_path, dest_path)";

// The layout NewDb hands to EnsureTable on each opening. A column added here also reaches journals
// written earlier, so it needs a default that reads correctly for their existing rows, as 0 does
// for the nanosecond times. SQLite doesn't enforce the lengths in varchar(255) and char(64).
std::vector<TableSchema> journalTables() {
  std::string t(kText), b(kBigint), i(kInteger);
  const std::string num = "bigint NOT NULL DEFAULT 0";
  TableSchema metadata{"metadata",
                       {{"path", "varchar(255) PRIMARY KEY"},
                        {"inode", num},
                        {"file_type", "integer NOT NULL DEFAULT 0"},
                        {"size", num},
                        {"local_mod_time", num},
                        {"file_id", num},
                        {"parent_file_id", num},
                        {"remote_mod_time", num},
                        {"version", num},
                        {"hash", "char(64) DEFAULT ''"},
                        {"parent_path", "varchar(255) NOT NULL"},
                        // Beside local_mod_time (whole seconds, kept as it was): the local
                        // modification and change times in nanoseconds; 0 in older rows.
                        {"local_mtime_ns", num},
                        {"local_ctime_ns", num},
                        // 1 once everything below the directory was synchronised by one pass;
                        // every write of the row sets it back to 0 (the default, also of the
                        // rows of journals from before the column).
                        {"complete", "integer NOT NULL DEFAULT 0"}}};
  // No primary key, on purpose of the dirty cycle: one path may have a row taken into the run
  // (version 1) and a newer pending one (version 0) at the same time.
  TableSchema dirty{"dirty", {{"path", t}, {"version", i}, {"created_at", b}}};
  TableSchema upload{"upload", {{"source_path", t}, {"dest_path", t}}, kKeyPair};
  // The two key columns come first and the resume columns follow. The SQL below names its columns,
  // so an older table with another physical order works as well.
  for (auto& c : UploadColumns()) upload.columns.push_back(c);
  TableSchema download{"download", {{"source_path", t}, {"dest_path", t}}, kKeyPair};
  for (auto& c : DownloadColumns()) download.columns.push_back(c);
  TableSchema blacklist{"blacklist",
                        {{"path", t + " PRIMARY KEY"}, {"note", t}, {"created_at", b}}};
  TableSchema job{"job",
                  {{"path", t + " PRIMARY KEY"},
                   {"instruction", t},
                   {"try_count", i},
                   {"last_error", t},
                   {"created_at", b}}};
  // Marker files the agent made inside the folder (a directory's ".__lock__"), by absolute path
  // and inode, so that one a crash left is known as ours and removed.
  TableSchema ownMark{"own_mark", {{"path", t + " PRIMARY KEY"}, {"inode", b}, {"created_at", b}}};
  return {metadata, dirty, upload, S3etagTable(), download, blacklist, job, ownMark};
}

// Tables of synchronised state, dropped (and made again) once when a journal from before the
// mark is first opened.
const char* const kStateTables[] = {"metadata", "upload",    "download", "dirty",
                                    "s3etag",   "blacklist", "transfer"};

// The value of the file header's user_version in every journal this code has opened ("SYJ1").
// A journal with it keeps its rows across openings; tables, columns and file names are the same
// with or without it.
constexpr int64_t kJournalMark = 0x53594A31;

// Before the mark, every opening of a journal whose "metadata" has parent_file_id (the present
// layout) dropped the tables of synchronised state. A journal without the mark gets that step
// once; the caller marks it when its tables are complete. Older layouts keep their rows and have
// their columns completed.
bool migrateUnmarked(Sql& sql) {
  // A new file has user_version 0, so it gets past this line and stops at the next one, having no
  // metadata table. A marked journal returns here, before any table can be dropped.
  if (sql.Int("PRAGMA user_version", 0) == kJournalMark) return false;
  if (!HasColumn(sql, "metadata", "parent_file_id")) return false;
  // The list leaves out "job" and "own_mark", so retry state and marker rows survive. NewDb makes
  // the dropped tables again in its next transaction, except "transfer", which is not part of
  // journalTables.
  for (const char* table : kStateTables) DropTable(sql, table);
  return true;
}

// The order is a contract: readRecord reads these 13 columns by position and SetRecord binds its
// values in the same sequence, so a change here has to be made in all three places. `complete` is
// left out deliberately; a row written by SetRecord then takes the column's default of 0.
constexpr const char* kMetadataColumns =
    "path,inode,file_type,size,local_mod_time,file_id,parent_file_id,remote_mod_time,version,hash,"
    "parent_path,local_mtime_ns,local_ctime_ns";
// Ends in a space so that callers can append their WHERE clause directly.
const std::string kSelectMetadata = std::string("SELECT ") + kMetadataColumns + " FROM metadata ";

// Builds a record from a row selected with kSelectMetadata; the numbers are positions in
// kMetadataColumns. Position 10, parent_path, is skipped because it can be derived from the path,
// and Filename is likewise taken from the path, not stored.
model::DbFileInfo readRecord(SQLite::Statement& st) {
  model::DbFileInfo r;
  r.Path = model::NewPath(st.getColumn(0).getString());
  r.Filename = r.Path.GetFileName().String();
  // SQLite integers are signed 64-bit, so an inode above 2^63-1 is held as a negative number. The
  // cast restores it: -1 reads back as 18446744073709551615.
  r.Inode = static_cast<uint64_t>(st.getColumn(1).getInt64());
  r.FileType = static_cast<model::FileType>(st.getColumn(2).getInt());
  r.Size = st.getColumn(3).getInt64();
  r.LocalModTime = st.getColumn(4).getInt64();
  r.FileID = st.getColumn(5).getInt64();
  r.ParentFileID = st.getColumn(6).getInt64();
  r.RemoteModTime = st.getColumn(7).getInt64();
  r.VersionID = st.getColumn(8).getInt64();
  r.Hash = model::ParseHash(st.getColumn(9).getString());
  r.LocalModTimeNs = st.getColumn(11).getInt64();
  r.LocalChangeTimeNs = st.getColumn(12).getInt64();
  return r;
}

// Stands for "no such row". FileTypeSkip and the empty path let a caller tell it from a stored
// record without treating a miss as an error.
model::DbFileInfo emptyRecord() {
  model::DbFileInfo r;
  r.FileType = model::FileTypeSkip;
  return r;
}

Blacklist readBlacklist(SQLite::Statement& st) {
  return {st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getInt64()};
}

// The key that ties part rows to their upload: "/home/d/x" and "docs/x" give "/home/d/x|docs/x".
// SetEtag, GetEtags and DelEtags all go through here, so a changed form would leave the parts
// already stored out of reach.
std::string etagKey(const std::string& source, const std::string& dest) {
  return source + "|" + dest;
}

}  // namespace

// Holds no copy of the journal's rows in its own methods; apart from blacklist_, state lives in
// the connection. Methods that fail return the error after logging it, and a lookup without a
// match counts as success.
class dbImpl : public Db {
 public:
  explicit dbImpl(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  const std::string& GetDbPath() const override { return conn_->Path(); }

  void CloseDb() override {
    if (util::Error err = conn_->Close(); !err.ok()) {
      log.Warningf("关闭数据库 '%v' 出错: %v", conn_->Path(), err);
    }
  }
  void CloseWithoutCommit() override { conn_->CloseWithoutCommit(); }

  void BeginBatch() override { conn_->BeginBatch(); }
  // In nested batches just the outermost call commits, so an inner EndBatch that succeeds does not
  // yet mean the rows are on disk.
  util::Error EndBatch() override { return logged("数据库批量提交失败: %v", conn_->EndBatch()); }
  util::Error Flush() override { return logged("数据库批量提交失败: %v", conn_->Flush()); }

  // The statements' texts are made once: discovery asks for every entry.
  util::Result<model::DbFileInfo> GetRecordByPath(const model::Path& path) override {
    // A function-local static is built on the first call, and C++ makes that initialisation safe
    // when several tasks arrive together.
    static const std::string q = kSelectMetadata + "WHERE path=? ORDER BY path LIMIT 1";
    return firstRecord(q, path.String());
  }
  util::Result<model::DbFileInfo> GetRecordByFileID(int64_t id) override {
    // file_id is not unique, and 0 is its default, so several rows can match. Ordering by path
    // makes the choice the same on each call.
    static const std::string q = kSelectMetadata + "WHERE file_id=? ORDER BY path LIMIT 1";
    return firstRecord(q, id);
  }
  util::Result<model::DbFileInfo> GetRecordByInode(uint64_t inode) override {
    static const std::string q = kSelectMetadata + "WHERE inode=? ORDER BY path LIMIT 1";
    return firstRecord(q, inode);
  }

  // For callers that have to weigh all candidates themselves, where GetRecordByInode would settle
  // for the first path. No match gives an empty vector.
  util::Result<std::vector<model::DbFileInfo>> GetRecordsByInode(uint64_t inode) override {
    std::vector<model::DbFileInfo> rows;
    util::Error err = conn_->Run([&](Sql& sql) {
      static const std::string q = kSelectMetadata + "WHERE inode=? ORDER BY path";
      rows = sql.All<model::DbFileInfo>(q, readRecord, inode);
    });
    if (!err.ok()) return logged("查询数据库失败: %v", err);
    return rows;
  }

  // Finds children by equality on the stored parent_path, which has an index, so deeper
  // descendants don't match. Rows come in rowid order; since SetRecord replaces the whole row, a
  // record written again normally moves to the end of its directory's list.
  util::Result<std::vector<model::DbFileInfo>> GetFileList(const model::Path& dir) override {
    std::vector<model::DbFileInfo> rows;
    util::Error err = conn_->Run([&](Sql& sql) {
      static const std::string q = kSelectMetadata + "WHERE parent_path=? ORDER BY rowid";
      rows = sql.All<model::DbFileInfo>(q, readRecord, dir.String());
    });
    if (!err.ok()) return logged("查询数据库失败: %v", err);
    return rows;
  }

  // REPLACE deletes the row with the same path and inserts a new one, so anything not bound here
  // falls back to its default. That is how a directory's `complete` returns to 0 on each write.
  // parent_path is computed from the path here, which keeps it in step with what GetFileList looks
  // for.
  util::Error SetRecord(const model::DbFileInfo& r) override {
    static const std::string q = std::string("INSERT OR REPLACE INTO metadata (") +
                                 kMetadataColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";
    util::Error err = conn_->Run([&](Sql& sql) {
      sql.Exec(q, r.Path.String(), r.Inode, static_cast<int>(r.FileType), r.Size, r.LocalModTime,
               r.FileID, r.ParentFileID, r.RemoteModTime, r.VersionID, r.Hash.String(),
               r.Path.Parent().String(), r.LocalModTimeNs, r.LocalChangeTimeNs);
    });
    return logged("数据库插入数据失败: %v", err);
  }

  // The conditions sit in the WHERE clause, so test and write are one step. With local_mod_time
  // 100 in the row, a `t` of second 100 fills the two zero columns, while second 101 matches
  // nothing. A call that matches nothing still returns success. Unlike SetRecord, this UPDATE
  // leaves `complete` as it is.
  util::Error FillLocalTimes(const model::Path& path, uint64_t inode,
                             const model::LocalTimes& t) override {
    return logged("数据库操作失败: %v",
                  exec("UPDATE metadata SET local_mtime_ns=?, local_ctime_ns=? WHERE path=? AND "
                       "inode=? AND local_mod_time=? AND local_mtime_ns=0 AND local_ctime_ns=0",
                       t.ModTimeNs, t.ChangeTimeNs, path.String(), inode, t.ModTime));
  }

  // Both deletes share a transaction, so a failure can't leave a directory's row without its
  // children or the reverse.
  util::Error DelRecord(const model::Path& path, bool recursive) override {
    util::Error err = conn_->RunInTransaction([&](Sql& sql) {
      if (recursive) {
        // The half-open range covers what lies below the directory: for "a" it takes in "a/x" and
        // "a/x/y" but not "a", "a.txt" or "ab". The directory's own row therefore needs the
        // separate DELETE. A comparison on the primary key can use its index, and it has no
        // wildcards to escape.
        ChildRange r = ChildRangeOf(path.String());
        sql.Exec("DELETE FROM metadata WHERE path>=? AND path<?", r.low, r.high);
      }
      sql.Exec("DELETE FROM metadata WHERE path=?", path.String());
    });
    return logged("数据库操作失败: %v", err);
  }

  // Renames by swapping the prefix in both path columns. From "a" to "d/b", the row "a/x/y" with
  // parent "a/x" keeps "/x/y" and "/x" and becomes "d/b/x/y" with parent "d/b/x". A direct child
  // "a/x" has parent "a", of which nothing is left after the cut, so its parent becomes "d/b".
  util::Error MoveRecordsBelow(const model::Path& from, const model::Path& to) override {
    const std::string f = from.String(), t = to.String();
    util::Error err = conn_->RunInTransaction([&](Sql& sql) {
      ChildRange old = ChildRangeOf(f), target = ChildRangeOf(t);
      // Clears the target first: OR REPLACE alone would remove just the rows whose path collides,
      // and old rows with no counterpart below `from` would remain as children of the moved
      // directory.
      sql.Exec("DELETE FROM metadata WHERE path>=? AND path<?", target.low, target.high);
      // substr and length count characters, not bytes (names are UTF-8).
      sql.Exec(
          "UPDATE OR REPLACE metadata SET path=?||substr(path,length(?)+1), "
          "parent_path=?||substr(parent_path,length(?)+1) WHERE path>=? AND path<?",
          t, f, t, f, old.low, old.high);
    });
    return logged("数据库操作失败: %v", err);
  }

  // Unlike MoveRecordsBelow, this keeps what is already listed below `to`; an existing row gives
  // way only when a moved one lands on the same path. It is durable because the blacklist is read
  // after a restart.
  util::Error MoveBlacklistBelow(const model::Path& from, const model::Path& to) override {
    const std::string f = from.String(), t = to.String();
    util::Error err = conn_->RunDurable([&](Sql& sql) {
      ChildRange old = ChildRangeOf(f);
      // substr and length count characters, not bytes (names are UTF-8).
      sql.Exec(
          "UPDATE OR REPLACE blacklist SET path=?||substr(path,length(?)+1) "
          "WHERE path>=? AND path<?",
          t, f, old.low, old.high);
    });
    return logged("数据库操作失败: %v", err);
  }

  util::Result<std::vector<model::Path>> GetIncompleteDirs() override {
    std::vector<model::Path> paths;
    util::Error err = conn_->Run([&](Sql& sql) {
      // The literals match the partial index's condition, so that the index serves the query.
      static_assert(model::FileTypeDirectory == 1);
      // The partial index has path as its key, so it also supplies the order. A parent sorts
      // before its descendants, "a" before "a/b".
      paths = sql.All<model::Path>(
          "SELECT path FROM metadata WHERE file_type=1 AND complete=0 ORDER BY path",
          [](auto& st) { return model::NewPath(st.getColumn(0).getString()); });
    });
    if (!err.ok()) return logged("查询数据库失败: %v", err);
    return paths;
  }

  util::Error SetDirsComplete(const std::vector<model::Path>& dirs, bool complete) override {
    // Returning early matters for incomplete marks: RunDurable would otherwise commit the open
    // batch with nothing to add to it.
    if (dirs.empty()) return {};
    // Marks of incomplete rows come before the work below them and must be on disk first.
    auto run = complete ? &Connection::RunInTransaction : &Connection::RunDurable;
    // A unique_ptr has no ->* operator, so the connection is dereferenced before the chosen member
    // function is called. Both choices cover the whole loop with one transaction.
    util::Error err = ((*conn_).*run)([&](Sql& sql) {
      for (const auto& d : dirs) {
        // The last condition skips rows that already hold the wanted value, so repeated marking
        // changes no rows. Paths without a row, or whose row isn't a directory, are passed over
        // without an error.
        sql.Exec("UPDATE metadata SET complete=? WHERE path=? AND file_type=? AND complete<>?",
                 complete ? 1 : 0, d.String(), static_cast<int>(model::FileTypeDirectory),
                 complete ? 1 : 0);
      }
    });
    return logged("数据库操作失败: %v", err);
  }

  // Empties metadata and nothing else: dirty rows, the blacklist, jobs and resume records stay.
  util::Error ClearAllRecords() override {
    return logged("数据库操作失败: %v", exec("DELETE FROM metadata"));
  }

  // A plain INSERT, so reporting a path twice gives two rows. Merging them would lose a change
  // reported while the first row is being worked on, since the run deletes its taken row at the
  // end.
  util::Error SetDirtyRecord(const model::Path& path) override {
    return logged("数据库插入数据失败: %v",
                  durable("INSERT INTO dirty (path,version,created_at) VALUES (?,0,?)",
                          path.String(), util::Clock::Default()->NowUnix()));
  }

  util::Result<std::vector<model::Path>> GetAllDirtyRecords() override {
    std::vector<model::Path> paths;
    util::Error err = conn_->Run([&](Sql& sql) {
      paths = sql.All<model::Path>("SELECT path FROM dirty ORDER BY rowid", [](auto& st) {
        return model::NewPath(st.getColumn(0).getString());
      });
    });
    if (!err.ok()) return logged("数据库操作失败: %v", err);
    return paths;
  }

  // Version 0 is what separates these from the rows GetAllDirtyRecords also returns, those already
  // taken into a run.
  util::Result<std::vector<model::Path>> GetPendingDirtyRecords() override {
    std::vector<model::Path> paths;
    util::Error err = conn_->Run([&](Sql& sql) {
      paths = sql.All<model::Path>(
          "SELECT path FROM dirty WHERE version=0 ORDER BY rowid",
          [](auto& st) { return model::NewPath(st.getColumn(0).getString()); });
    });
    if (!err.ok()) return logged("数据库操作失败: %v", err);
    return paths;
  }

  // Takes all rows the path has at this moment. If "a" is marked and then reported again, it has
  // one row with version 1 and one with version 0; the delete calls below remove the first, and
  // the second waits for a later run.
  util::Error MarkDirtyRecordProcessing(const model::Path& path) override {
    util::Error err = durable("UPDATE dirty SET version=1 WHERE path=?", path.String());
    if (!err.ok()) log.Errorf("更新dirty出错: path: %v, error: %v", path, err);
    return err;
  }

  // Puts rows taken by a run that did not finish back to version 0, so that GetPendingDirtyRecords
  // returns them again. Calling it while a run is active would take away the marks its delete
  // calls depend on.
  util::Error ClearMarkOfProcessingDirtyRecord() override {
    return logged("清除dirty表的version失败: %v", durable("UPDATE dirty SET version=0"));
  }

  util::Error DelProcessingDirtyRecord(const model::Path& path) override {
    return logged("数据库操作失败: %v",
                  durable("DELETE FROM dirty WHERE path=? AND version=1", path.String()));
  }

  util::Error DelProcessingDirtyRecords() override {
    return logged("数据库操作失败: %v", durable("DELETE FROM dirty WHERE version=1"));
  }

  // Path is the primary key, so listing a path again replaces its note and time. The time comes
  // from the caller, whereas SetDirtyRecord reads the clock itself.
  util::Error SetBlacklist(const Blacklist& b) override {
    return logged("增加黑名单失败: %v",
                  durable("INSERT OR REPLACE INTO blacklist (path,note,created_at) VALUES (?,?,?)",
                          b.Path, b.Note, b.CreatedAt));
  }

  util::Result<bool> IsInBlacklist(const model::Path& path) override {
    bool in = false;
    // The cache is touched inside Run because tasks take turns on the connection there; outside
    // it, two tasks could use the cache at once. The methods that change the blacklist don't
    // notify it: all Contains receives is the connection's Sql and the path.
    util::Error err = conn_->Run([&](Sql& sql) { in = blacklist_.Contains(sql, path.String()); });
    if (!err.ok()) return logged("查询数据库失败: %v", err);
    return in;
  }

  util::Error DelBlacklist(const model::Path& path) override {
    util::Error err = durable("DELETE FROM blacklist WHERE path=?", path.String());
    if (!err.ok()) log.Errorf("删除黑名单'%v'失败: %v", path, err);
    return err;
  }

  util::Result<Blacklist> GetBlacklist(const model::Path& path) override;
  // Called twice for one marker. The path is the primary key, so the second call overwrites the
  // first: (path, 0) becomes (path, 42) once the file exists with inode 42.
  util::Error SetOwnMark(const OwnMark& m) override {
    return logged("保存标记文件记录失败: %v",
                  durable("INSERT OR REPLACE INTO own_mark (path,inode,created_at) VALUES (?,?,?)",
                          m.Path, m.Inode, util::Clock::Default()->NowUnix()));
  }
  util::Error DelOwnMark(const std::string& path) override {
    return logged("删除标记文件记录失败: %v", durable("DELETE FROM own_mark WHERE path=?", path));
  }
  // A row with inode 0 was written before its marker file was made, so the file may or may not
  // exist; such a row can't be compared by inode.
  util::Result<std::vector<OwnMark>> GetOwnMarks() override {
    std::vector<OwnMark> rows;
    util::Error err = conn_->Run([&](Sql& sql) {
      rows = sql.All<OwnMark>("SELECT path,inode FROM own_mark ORDER BY path", [](auto& st) {
        return OwnMark{st.getColumn(0).getString(),
                       static_cast<uint64_t>(st.getColumn(1).getInt64())};
      });
    });
    if (!err.ok()) return logged("查询数据库失败: %v", err);
    return rows;
  }

  util::Result<BlacklistPage> GetBlackList(int64_t offset, int64_t limit) override;
  util::Error ChangeBlacklistToDirtRecords() override;

  // Replaces the whole row. Nothing is counted here: TryCount is stored as given, so the caller
  // reads the old job and raises the number itself.
  util::Error SetJob(const Job& j) override {
    return logged("保存任务信息失败: %v",
                  durable("INSERT OR REPLACE INTO job (path,instruction,try_count,last_error,"
                          "created_at) VALUES (?,?,?,?,?)",
                          j.Path, j.Instruction, j.TryCount, j.LastError, j.CreatedAt));
  }

  util::Result<Job> GetJob(const model::Path& path) override;

  util::Error DelJob(const model::Path& path) override {
    util::Error err = durable("DELETE FROM job WHERE path=?", path.String());
    if (!err.ok()) log.Errorf("删除任务'%v'失败: %v", path, err);
    return err;
  }

  util::Error ClearJob() override { return logged("删除任务失败: %v", durable("DELETE FROM job")); }

  util::Error SetUpload(const SyncUploadTask& task) override;
  util::Result<Upload> GetUpload(const std::string& source, const std::string& dest) override;
  util::Error DelUpload(const std::string& source, const std::string& dest) override;
  util::Error SetDownload(const SyncDownloadTask& task) override;
  util::Result<Download> GetDownload(const std::string& source, const std::string& dest) override;
  util::Error DelDownload(const std::string& source, const std::string& dest) override;
  util::Result<std::vector<SyncDownloadTask>> GetAllDownloads() override;
  util::Error SetEtag(const std::string& source, const std::string& dest,
                      const S3etag& etag) override;
  util::Result<std::vector<S3etag>> GetEtags(const std::string& source,
                                             const std::string& dest) override;
  util::Error DelEtags(const std::string& source, const std::string& dest) override;

 private:
  // Logs a failure with `format` and passes it on.
  static util::Error logged(util::FormatAt format, util::Error err) {
    // The format receives the error as its one argument. Messages that also name a path, as in
    // DelJob or DelUpload, are therefore logged by their methods directly.
    if (!err.ok()) log.Errorf(format, err);
    return err;
  }

  // For single statements that may wait in the open batch. The number of changed rows is dropped,
  // so an UPDATE or DELETE that matches nothing looks like any other success. Use durable for rows
  // a restart depends on.
  template <class... A>
  util::Error exec(const std::string& sqlText, const A&... args) {
    return conn_->Run([&](Sql& sql) { sql.Exec(sqlText, args...); });
  }
  // A write a restart reads: on disk, with the open batch, when this returns.
  template <class... A>
  util::Error durable(const std::string& sqlText, const A&... args) {
    return conn_->RunDurable([&](Sql& sql) { sql.Exec(sqlText, args...); });
  }

  // The optional keeps "no row" apart from a failure: a failed query returns its error, an empty
  // one the record from emptyRecord.
  template <class... A>
  util::Result<model::DbFileInfo> firstRecord(const std::string& sqlText, const A&... args) {
    std::optional<model::DbFileInfo> row;
    util::Error err = conn_->Run(
        [&](Sql& sql) { row = sql.First<model::DbFileInfo>(sqlText, readRecord, args...); });
    if (!err.ok()) return logged("查询数据库失败: %v", err);
    return row ? *row : emptyRecord();
  }

  std::unique_ptr<Connection> conn_;
  BlacklistCache blacklist_;  // used inside conn_->Run only
};

// Count and page are read within one Run, so no other task of this connection can change the
// blacklist between them.
util::Result<BlacklistPage> dbImpl::GetBlackList(int64_t offset, int64_t limit) {
  BlacklistPage page;
  util::Error err = conn_->Run([&](Sql& sql) {
    try {
      page.Total = sql.Int("SELECT count(*) FROM blacklist", 0);
    } catch (...) {
      // Replaces the exception with one that carries an error already logged as a failed count.
      // Throwing also leaves the lambda, so the page isn't queried after the count has failed.
      throw Abort{logged("查询blacklist总数失败: %v", CurrentExceptionError())};
    }
    // The values are bound in the order of the SQL, limit before offset, the reverse of the
    // method's parameters. Offset 20 with limit 10 gives the rows 21 to 30. Rowid order puts a
    // path that is blacklisted again at the end.
    page.Rows = sql.All<Blacklist>(
        "SELECT path,note,created_at FROM blacklist ORDER BY rowid LIMIT ? OFFSET ?", readBlacklist,
        limit, offset);
  });
  if (!err.ok()) return logged("查询数据库失败: %v", err);
  return page;
}

util::Result<Blacklist> dbImpl::GetBlacklist(const model::Path& path) {
  std::optional<Blacklist> row;
  util::Error err = conn_->Run([&](Sql& sql) {
    row = sql.First<Blacklist>("SELECT path,note,created_at FROM blacklist WHERE path=?",
                               readBlacklist, path.String());
  });
  if (!err.ok()) return logged("查询数据库失败: %v", err);
  return row.value_or(Blacklist{});
}

// Copy and delete run in one durable step, so a crash can't lose a path between the two tables.
// The copy has to come first, since it reads the rows the delete removes.
util::Error dbImpl::ChangeBlacklistToDirtRecords() {
  int64_t copied = 0;
  util::Error err = conn_->RunDurable([&](Sql& sql) {
    // The dirty rows keep the time at which the path was blacklisted. `version` isn't named, so it
    // takes the column's default, and GetPendingDirtyRecords selects by version=0.
    copied = sql.Exec("INSERT INTO dirty (path,created_at) SELECT path,created_at FROM blacklist");
    sql.Exec("DELETE FROM blacklist");
  });
  if (!err.ok()) return logged("将黑名单转为藏文件失败: %v", err);
  log.Infof("根据黑名单创建了 '%v' dirty record", copied);
  return {};
}

// Without a row the result is a default Job, whose empty path makes IsValid return false.
util::Result<Job> dbImpl::GetJob(const model::Path& path) {
  std::optional<Job> row;
  util::Error err = conn_->Run([&](Sql& sql) {
    row = sql.First<Job>(
        "SELECT path,instruction,try_count,last_error,created_at FROM job WHERE path=?",
        [](SQLite::Statement& st) {
          return Job{st.getColumn(0).getString(), st.getColumn(1).getString(),
                     st.getColumn(2).getInt(), st.getColumn(3).getString(),
                     st.getColumn(4).getInt64()};
        },
        path.String());
  });
  if (!err.ok()) return logged("查询数据库失败: %v", err);
  return row.value_or(Job{});
}

// Prepares the statement itself because BindUpload fills a run of columns. Column list and
// placeholders come as a pair of constants and have to agree in number and order.
util::Error dbImpl::SetUpload(const SyncUploadTask& task) {
  util::Error err = conn_->RunDurable([&](Sql& sql) {
    SQLite::Statement& st =
        sql.Prepare(std::string("INSERT OR REPLACE INTO upload (source_path,dest_path,") +
                    kUploadColumnList + ") VALUES (?,?," + kUploadPlaceholders + ")");
    Sql::BindAll(st, task.SourcePath, task.DestPath);
    // SQLite numbers parameters from 1: the paths take 1 and 2, so the resume values start at 3.
    // Result columns count from 0, which is why GetUpload reads from 0.
    BindUpload(st, 3, task.Upload);
    st.exec();
  });
  return logged("数据库插入上传请求出错: %v", err);
}

util::Result<Upload> dbImpl::GetUpload(const std::string& source, const std::string& dest) {
  std::optional<Upload> row;
  util::Error err = conn_->Run([&](Sql& sql) {
    row = sql.First<Upload>(
        std::string("SELECT ") + kUploadColumnList +
            " FROM upload WHERE source_path=? AND dest_path=?",
        [](SQLite::Statement& st) { return ReadUpload(st, 0); }, source, dest);
  });
  if (!err.ok()) return logged("查询数据库失败: %v", err);
  return row.value_or(Upload{});
}

// Removes just the resume row. The parts recorded for the same pair are in another table and need
// DelEtags.
util::Error dbImpl::DelUpload(const std::string& source, const std::string& dest) {
  util::Error err = durable("DELETE FROM upload WHERE source_path=? AND dest_path=?", source, dest);
  if (!err.ok())
    log.Errorf("删除上传数据记录出错: source_path:%v, dest_path:%v, %v", source, dest, err);
  return err;
}

util::Error dbImpl::SetDownload(const SyncDownloadTask& task) {
  util::Error err = conn_->RunDurable([&](Sql& sql) {
    SQLite::Statement& st =
        sql.Prepare(std::string("INSERT OR REPLACE INTO download (source_path,dest_path,") +
                    kDownloadColumnList + ") VALUES (?,?," + kDownloadPlaceholders + ")");
    Sql::BindAll(st, task.SourcePath, task.DestPath);
    BindDownload(st, 3, task.Download);
    st.exec();
  });
  return logged("数据库插入下载请求出错: %v", err);
}

// A pair without a row gives a default Download and no error, so the caller has to recognise an
// empty record by its fields.
util::Result<Download> dbImpl::GetDownload(const std::string& source, const std::string& dest) {
  std::optional<Download> row;
  util::Error err = conn_->Run([&](Sql& sql) {
    row = sql.First<Download>(
        std::string("SELECT ") + kDownloadColumnList +
            " FROM download WHERE source_path=? AND dest_path=?",
        [](SQLite::Statement& st) { return ReadDownload(st, 0); }, source, dest);
  });
  if (!err.ok()) return logged("查询数据库失败: %v", err);
  return row.value_or(Download{});
}

// Here the two paths are selected as well, as columns 0 and 1, so ReadDownload starts at 2, where
// GetDownload starts at 0.
util::Result<std::vector<SyncDownloadTask>> dbImpl::GetAllDownloads() {
  std::vector<SyncDownloadTask> rows;
  util::Error err = conn_->Run([&](Sql& sql) {
    rows = sql.All<SyncDownloadTask>(std::string("SELECT source_path,dest_path,") +
                                         kDownloadColumnList + " FROM download ORDER BY dest_path",
                                     [](SQLite::Statement& st) {
                                       return SyncDownloadTask{st.getColumn(0).getString(),
                                                               st.getColumn(1).getString(),
                                                               ReadDownload(st, 2)};
                                     });
  });
  if (!err.ok()) return logged("查询数据库失败: %v", err);
  return rows;
}

util::Error dbImpl::DelDownload(const std::string& source, const std::string& dest) {
  // An outcome: it may wait in the open batch (db.h).
  util::Error err = exec("DELETE FROM download WHERE source_path=? AND dest_path=?", source, dest);
  if (!err.ok())
    log.Errorf("删除下载数据记录出错: source_path:%v, dest_path:%v, %v", source, dest, err);
  return err;
}

util::Error dbImpl::SetEtag(const std::string& source, const std::string& dest,
                            const S3etag& etag) {
  S3etag row = etag;
  row.Id = 0;  // always a new row
  // Overwrites whatever id the caller's copy carried, so the row is found again by the same source
  // and destination.
  row.UploadId = etagKey(source, dest);
  util::Error err = conn_->RunDurable([&](Sql& sql) { InsertEtag(sql, row); });
  return logged("数据库插入已上传的S3分块信息出错: %v", err);
}

util::Result<std::vector<S3etag>> dbImpl::GetEtags(const std::string& source,
                                                   const std::string& dest) {
  std::vector<S3etag> rows;
  util::Error err = conn_->Run([&](Sql& sql) { rows = SelectEtags(sql, etagKey(source, dest)); });
  if (!err.ok()) return logged("查询数据库失败: %v", err);
  return rows;
}

// Deletes all parts of the pair at once. It is durable so that a later resume can't find parts of
// an upload that has been given up or finished.
util::Error dbImpl::DelEtags(const std::string& source, const std::string& dest) {
  util::Error err = conn_->RunDurable([&](Sql& sql) { DeleteEtags(sql, etagKey(source, dest)); });
  if (!err.ok()) {
    log.Errorf("删除上传数据记录里的S3 etag出错: source_path:%v, dest_path:%v, %v", source, dest,
               err);
  }
  return err;
}

// A destructor can't return the error. A caller that has to know whether its rows were committed
// calls Flush before the object ends.
JournalBatch::~JournalBatch() { (void)db_.EndBatch(); }  // a failure is logged there

// The order of steps counts: check before the first write, migrate before the tables are
// completed, and set the mark last. From the check on, each failure closes the connection before
// returning, so a Db is handed out only when all steps have succeeded.
util::Result<std::unique_ptr<Db>> NewDb(const std::string& path,
                                        const ConnectionSettings& settings) {
  auto conn = Connection::Open(path, settings);
  if (!conn.ok()) {
    log.Errorf("打开数据库失败: path: %v, error: %v", path, conn.error());
    return AsDamage(conn.error());
  }
  // Comes before any table is dropped or created, so a file that fails the check is not changed by
  // the steps below.
  if (util::Error err = QuickCheck(**conn); !err.ok()) {
    (*conn)->Close();
    log.Errorf("数据库检查失败: path: %v, error: %v", path, err);
    return err;
  }
  // On this platform the file is hidden by its name, which begins with a dot; there is no
  // attribute to set.
  bool migrated = false;
  // A transaction of its own, so the state tables are dropped together or not at all. The mark
  // isn't set yet: if the process stops after this commit, the next opening still finds an
  // unmarked journal and completes it.
  util::Error err = (*conn)->RunInTransaction([&](Sql& sql) { migrated = migrateUnmarked(sql); });
  if (!err.ok()) {
    (*conn)->Close();
    log.Errorf("failed to migrant db '%v': %v", path, err);
    return AsDamage(err);
  }
  if (migrated)
    log.Infof("journal '%v' was written without the mark: its state tables were emptied once",
              path);
  err = (*conn)->RunInTransaction([](Sql& sql) {
    // Tables come before the indexes, which name columns such as `complete` that an older metadata
    // table gets just here.
    for (const TableSchema& t : journalTables()) EnsureTable(sql, t);
    // Discovery looks records up by directory, by remote id and by inode for every entry.
    sql.Db().exec(
        "CREATE INDEX IF NOT EXISTS idx_metadata_parent_path ON metadata (parent_path);"
        "CREATE INDEX IF NOT EXISTS idx_metadata_file_id ON metadata (file_id);"
        "CREATE INDEX IF NOT EXISTS idx_metadata_inode ON metadata (inode);"
        "CREATE INDEX IF NOT EXISTS idx_dirty_path ON dirty (path);"
        // Every pass asks for the directories not known complete: few, among many rows.
        "CREATE INDEX IF NOT EXISTS idx_metadata_incomplete_dirs ON metadata (path) "
        "WHERE file_type=1 AND complete=0");
    // Marked only with its tables complete: from now on the journal keeps its rows.
    sql.Db().exec("PRAGMA user_version = " + std::to_string(kJournalMark));
  });
  if (!err.ok()) {
    (*conn)->Close();
    log.Errorf("初始化数据库失败: %v", err);
    return AsDamage(err);
  }
  // Ownership of the connection passes to the new object, and `conn` must not be used afterwards.
  return std::unique_ptr<Db>(new dbImpl(std::move(*conn)));
}

}  // namespace syncagent::store
