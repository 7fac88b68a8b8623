/*
 * Serialises use of one SQLite handle behind a mutex and turns exceptions raised in callbacks into
 * returned errors. The three Run variants meet in runLocked, which gives the callback a view of
 * the shared statement cache and picks autocommit, a transaction of its own or a savepoint inside
 * the open batch. A batch's transaction begins lazily at the next call and ends by row count, age,
 * a durable call or an explicit flush. A background thread covers the age limit when no further
 * call arrives. Closing stops that thread first, then commits, then finalises statements before
 * releasing the handle.
 */
#include "store/connection.h"

#include <SQLiteCpp/Exception.h>

#include <exception>

#include "util/format.h"
#include "util/log.h"

namespace syncagent::store {

namespace {
const util::Logger log("DB");
}  // namespace

const util::Error ErrDatabaseClosed = util::Error::Sentinel("sql: database is closed");
const util::Error ErrDatabaseDamaged = util::Error::Sentinel("数据库文件已损坏");

int SqliteCodeOf(const util::Error& err) {
  const auto* rep = err.As<SqliteErrorRep>();
  return rep ? rep->code() : 0;
}

// Rethrows the exception in flight to sort it by type. SQLite::Exception derives from
// std::exception, so its handler must come first or the result codes would be lost.
util::Error CurrentExceptionError() {
  try {
    throw;
  } catch (const Abort& a) {
    return a.error;
  } catch (const SQLite::Exception& e) {
    return util::Error(
        std::make_shared<SqliteErrorRep>(e.what(), e.getErrorCode(), e.getExtendedErrorCode()));
  } catch (const std::exception& e) {
    return util::Error(e.what());
  } catch (...) {
    return util::Error("unknown failure in the database layer");
  }
}

// The original error survives only as text in the message; the cause becomes ErrDatabaseDamaged,
// which callers can test for.
util::Error AsDamage(util::Error err) {
  int code = SqliteCodeOf(err);
  if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) return err;
  return util::Error::WithCause(util::Format("%v: %v", ErrDatabaseDamaged.Message(), err),
                                ErrDatabaseDamaged);
}

util::Error QuickCheck(Connection& conn) {
  std::string verdict;
  util::Error err = conn.Run([&](Sql& sql) {
    // The argument 1 stops the check at the first fault. No row gives an empty verdict, which
    // counts as damage because only "ok" passes.
    verdict =
        sql.First<std::string>("PRAGMA quick_check(1)",
                               [](SQLite::Statement& st) { return st.getColumn(0).getString(); })
            .value_or("");
  });
  if (!err.ok()) return AsDamage(err);
  if (verdict == "ok") return {};
  return util::Error::WithCause(util::Format("%v: %v", ErrDatabaseDamaged.Message(), verdict),
                                ErrDatabaseDamaged);
}

SQLite::Statement& Sql::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    // The cache owns statements through unique_ptr, so the raw pointers in used_ stay valid while
    // the map grows.
    it = cache_.emplace(sql, std::make_unique<SQLite::Statement>(db_, sql)).first;
  } else {
    it->second->tryReset();  // reports only the outcome of the previous run, already seen
    it->second->clearBindings();
  }
  used_.push_back(it->second.get());
  return *it->second;
}

std::optional<uint32_t> Sql::DataVersion() {
  unsigned int v = 0;
  if (sqlite3_file_control(db_.getHandle(), "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK)
    return std::nullopt;
  return v;
}

void Sql::resetUsed() {
  for (SQLite::Statement* st : used_) {
    st->tryReset();
  }
  used_.clear();
}

Connection::Connection(std::string path, std::unique_ptr<SQLite::Database> db,
                       ConnectionSettings settings)
    : path_(std::move(path)), settings_(std::move(settings)), db_(std::move(db)) {}

Connection::~Connection() { Close(); }

util::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                           const ConnectionSettings& settings) {
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                            settings.busyTimeoutMs);
    // Pragmas take no bound parameters; their values come from this program, never from input.
    if (!settings.journalMode.empty()) {
      SQLite::Statement mode(*db, "PRAGMA journal_mode=" + settings.journalMode);
      mode.executeStep();
    }
    if (!settings.synchronous.empty()) db->exec("PRAGMA synchronous=" + settings.synchronous);
    if (settings.walAutoCheckpointPages > 0) {
      SQLite::Statement ckpt(
          *db, "PRAGMA wal_autocheckpoint=" + std::to_string(settings.walAutoCheckpointPages));
      ckpt.executeStep();
    }
  } catch (...) {
    return CurrentExceptionError();
  }
  return std::unique_ptr<Connection>(new Connection(path, std::move(db), settings));
}

util::Error Connection::Run(const std::function<void(Sql&)>& fn) {
  return runLocked(fn, Mode::kPlain);
}

util::Error Connection::RunInTransaction(const std::function<void(Sql&)>& fn) {
  return runLocked(fn, Mode::kTransaction);
}

util::Error Connection::RunDurable(const std::function<void(Sql&)>& fn) {
  return runLocked(fn, Mode::kDurable);
}

util::Error Connection::runLocked(const std::function<void(Sql&)>& fn, Mode mode) {
  std::lock_guard lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  // True for the first call of a batch and for the first call after a mid-batch commit, so one
  // BeginBatch can span many transactions.
  if (batchDepth_ > 0 && !batchOpen_) {
    // Without the batch's transaction the call still runs, committing on its own.
    if (util::Error err = beginBatchLocked(); !err.ok()) {
      log.Warningf("数据库批量事务开始失败, 逐条提交: %v: %v", path_, err);
    }
  }
  const bool inBatch = batchOpen_;
  // A durable call is all or nothing as well.
  const bool atomic = mode != Mode::kPlain;
  sqlite3* handle = db_->getHandle();
  Sql sql(*db_, cache_);
  util::Error err;
  try {
    // BEGIN cannot nest, hence the savepoint inside a batch. IMMEDIATE takes the write lock up
    // front, so a busy database fails before fn has run.
    if (atomic) sql.Exec(inBatch ? "SAVEPOINT step" : "BEGIN IMMEDIATE");
    fn(sql);
    sql.resetUsed();
    if (atomic) sql.Exec(inBatch ? "RELEASE step" : "COMMIT");
  } catch (...) {
    err = CurrentExceptionError();
  }
  sql.resetUsed();
  // Autocommit is non-zero when BEGIN failed or SQLite already rolled back, leaving nothing to
  // undo. ROLLBACK TO keeps the savepoint on the stack, so RELEASE must follow. A failed plain
  // call is not undone: statements it completed stay in the batch.
  if (!err.ok() && atomic && sqlite3_get_autocommit(handle) == 0) {
    sqlite3_exec(handle, inBatch ? "ROLLBACK TO step; RELEASE step" : "ROLLBACK", nullptr, nullptr,
                 nullptr);
  }
  if (!inBatch) return err;
  if (sqlite3_get_autocommit(handle) != 0) {
    // SQLite ended the transaction itself (it rolls back on a full disk or an I/O error): the
    // batch's writes are gone, as after a crash.
    batchOpen_ = false;
    log.Errorf("数据库批量事务被回滚: %v: %v", path_, err);
    return err.ok() ? util::Error("the journal's open batch was rolled back") : err;
  }
  // Runs even when fn failed, because earlier calls' writes are still waiting in the batch; fn's
  // own error takes precedence over the commit's.
  if (mode == Mode::kDurable || batchDueLocked()) {
    util::Error committed = commitBatchLocked();
    if (err.ok()) err = committed;
  }
  return err;
}

util::Error Connection::beginBatchLocked() {
  try {
    db_->exec("BEGIN IMMEDIATE");
  } catch (...) {
    return CurrentExceptionError();
  }
  batchOpen_ = true;
  batchSince_ = std::chrono::steady_clock::now();
  // SQLite's counter runs from the opening of the connection, so a baseline is needed: with 5000
  // changes here and batchRows 2000, the batch is due at 7000.
  batchChangesAtBegin_ = sqlite3_total_changes64(db_->getHandle());
  flusherWake_.notify_all();
  return {};
}

util::Error Connection::commitBatchLocked() {
  if (!batchOpen_) return {};
  // Cleared before COMMIT so that a failure cannot leave the batch marked open; the next call then
  // begins a fresh transaction.
  batchOpen_ = false;
  util::Error err;
  try {
    db_->exec("COMMIT");
  } catch (...) {
    err = CurrentExceptionError();
  }
  if (!err.ok()) {
    if (sqlite3_get_autocommit(db_->getHandle()) == 0) {
      sqlite3_exec(db_->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    log.Errorf("数据库批量事务提交失败: %v: %v", path_, err);
  }
  return err;
}

bool Connection::batchDueLocked() const {
  const int64_t changed = sqlite3_total_changes64(db_->getHandle()) - batchChangesAtBegin_;
  return changed >= settings_.batchRows || std::chrono::steady_clock::now() - batchSince_ >=
                                               std::chrono::milliseconds(settings_.batchMs);
}

void Connection::BeginBatch() {
  std::lock_guard lock(mu_);
  ++batchDepth_;
  if (!flusher_.joinable() && !flusherStop_ && db_) {
    flusher_ = std::thread([this] { flusherLoop(); });
  }
}

util::Error Connection::EndBatch() {
  std::lock_guard lock(mu_);
  // With two nested batches the first EndBatch lowers the depth from 2 to 1 and commits nothing;
  // the second reaches 0 and commits.
  if (batchDepth_ > 0) --batchDepth_;
  if (batchDepth_ > 0 || !db_) return {};
  return commitBatchLocked();
}

util::Error Connection::Flush() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  return commitBatchLocked();
}

// Holds mu_ except while waiting. The state is re-read after each wake-up, so a spurious wake-up
// or a newer batch is handled: with batchMs 500, a batch begun at 310 ms is due at 810 ms,
// whatever an earlier one was due at.
void Connection::flusherLoop() {
  std::unique_lock lock(mu_);
  while (!flusherStop_) {
    if (!batchOpen_) {
      flusherWake_.wait(lock);
      continue;
    }
    const auto due = batchSince_ + std::chrono::milliseconds(settings_.batchMs);
    if (std::chrono::steady_clock::now() >= due) {
      (void)commitBatchLocked();  // a failure is logged there
      continue;
    }
    flusherWake_.wait_until(lock, due);
  }
}

// Joins outside the lock because the thread needs mu_ to see the stop flag and leave. The flag
// stays set, so a later BeginBatch starts no new thread.
void Connection::stopFlusher() {
  std::thread flusher;
  {
    std::lock_guard lock(mu_);
    flusherStop_ = true;
    flusher = std::move(flusher_);
  }
  flusherWake_.notify_all();
  if (flusher.joinable()) flusher.join();
}

util::Error Connection::Close() {
  stopFlusher();
  std::lock_guard lock(mu_);
  if (!db_) return {};
  // A failed commit does not stop the closing; its error is returned once the handle is gone.
  util::Error err = commitBatchLocked();
  // Every statement is finalised first, so closing the handle cannot find one still open.
  cache_.clear();
  try {
    db_.reset();
  } catch (...) {
    return CurrentExceptionError();
  }
  return err;
}

void Connection::CloseWithoutCommit() {
  stopFlusher();
  std::lock_guard lock(mu_);
  if (!db_) return;
  // Statements must be finalised before the handle they belong to is released.
  cache_.clear();
  batchOpen_ = false;
  // Closing the handle with the transaction open rolls it back; SQLite's close does not throw.
  try {
    db_.reset();
  } catch (...) {
  }
}

}  // namespace syncagent::store
