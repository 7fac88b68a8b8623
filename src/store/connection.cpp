#include "store/connection.h"

#include <SQLiteCpp/Exception.h>

#include <exception>

#include "util/format.h"

namespace syncagent::store {

const util::Error ErrDatabaseClosed = util::Error::Sentinel("sql: database is closed");
const util::Error ErrDatabaseDamaged = util::Error::Sentinel("数据库文件已损坏");

int SqliteCodeOf(const util::Error& err) {
  const auto* rep = err.As<SqliteErrorRep>();
  return rep ? rep->code() : 0;
}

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

util::Error AsDamage(util::Error err) {
  int code = SqliteCodeOf(err);
  if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) return err;
  return util::Error::WithCause(util::Format("%v: %v", ErrDatabaseDamaged.Message(), err),
                                ErrDatabaseDamaged);
}

util::Error QuickCheck(Connection& conn) {
  std::string verdict;
  util::Error err = conn.Run([&](Sql& sql) {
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

Connection::Connection(std::string path, std::unique_ptr<SQLite::Database> db)
    : path_(std::move(path)), db_(std::move(db)) {}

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
  return std::unique_ptr<Connection>(new Connection(path, std::move(db)));
}

util::Error Connection::Run(const std::function<void(Sql&)>& fn) { return runLocked(fn, false); }

util::Error Connection::RunInTransaction(const std::function<void(Sql&)>& fn) {
  return runLocked(fn, true);
}

util::Error Connection::runLocked(const std::function<void(Sql&)>& fn, bool transaction) {
  std::lock_guard lock(mu_);
  if (!db_) return ErrDatabaseClosed;
  Sql sql(*db_, cache_);
  util::Error err;
  try {
    if (transaction) sql.Exec("BEGIN IMMEDIATE");
    fn(sql);
    sql.resetUsed();
    if (transaction) sql.Exec("COMMIT");
  } catch (...) {
    err = CurrentExceptionError();
  }
  sql.resetUsed();
  if (!err.ok() && transaction && sqlite3_get_autocommit(db_->getHandle()) == 0) {
    sqlite3_exec(db_->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return err;
}

util::Error Connection::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  // Every statement is finalised first, so closing the handle cannot find one still open.
  cache_.clear();
  try {
    db_.reset();
  } catch (...) {
    return CurrentExceptionError();
  }
  return {};
}

}  // namespace syncagent::store
