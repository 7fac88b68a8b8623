// One SQLite connection per database file, with its statements serialised.
//
// `Connection` owns the SQLite handle and a mutex. Every use of the database goes through `Run`
// (or `RunInTransaction`), which holds the mutex for the whole callback, hands it a `Sql` view of
// the connection and turns every SQLite or C++ exception raised inside into a `util::Error`, so
// no library exception leaves the store. Statements are prepared once per SQL text and cached;
// every statement is reset when the callback ends, so no read transaction outlives a call.
// All values reach SQL through bound parameters.
//
// Batches: between `BeginBatch` and the matching `EndBatch` (they nest) every call runs inside one
// open transaction, begun by the first call and committed after `batchRows` changed rows or
// `batchMs` milliseconds (checked after each call, and by a thread of the connection's own that
// commits a batch left open that long), at `Flush`, at the outermost `EndBatch`, at `Close`, and
// right after any call made with `RunDurable`, which is therefore on disk, with everything written
// before it, when it returns. Calls read what the open batch wrote. What is committed is always
// every write up to some point, in the order made: a process killed with a batch open loses the
// writes since its last commit, never one from the middle. Outside a batch every call commits on
// its own, as SQLite does by default.
// Internal to the store library (and its tests): the engines see the stores' interfaces only.
// Failures: SQLite's as `SqliteErrorRep` errors, ErrDatabaseClosed after `Close`.
// Thread-safe: any number of threads may call `Run` at once; they take turns.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/connection_settings.h"
#include "util/error.h"

namespace syncagent::store {

// Thrown inside a `Run` callback to end it with an error of our own.
struct Abort {
  util::Error error;
};

// The connection as a `Run` callback sees it; valid only during the callback.
class Sql {
 public:
  // A prepared statement for `sql`, reset and with its bindings cleared.
  SQLite::Statement& Prepare(const std::string& sql);

  // Runs a statement that returns no rows with `args` bound in order; the number of rows changed.
  template <class... A>
  int Exec(const std::string& sql, const A&... args) {
    SQLite::Statement& st = Prepare(sql);
    BindAll(st, args...);
    return st.exec();
  }

  // Every row of a query, each turned into a value by `map(statement)`.
  template <class T, class F, class... A>
  std::vector<T> All(const std::string& sql, F&& map, const A&... args) {
    SQLite::Statement& st = Prepare(sql);
    BindAll(st, args...);
    std::vector<T> rows;
    while (st.executeStep()) rows.push_back(map(st));
    st.reset();
    return rows;
  }

  // The first row of a query, or nothing.
  template <class T, class F, class... A>
  std::optional<T> First(const std::string& sql, F&& map, const A&... args) {
    SQLite::Statement& st = Prepare(sql);
    BindAll(st, args...);
    std::optional<T> row;
    if (st.executeStep()) row = map(st);
    st.reset();
    return row;
  }

  // The first column of the first row as an integer, or `otherwise` when there is no row.
  template <class... A>
  int64_t Int(const std::string& sql, int64_t otherwise, const A&... args) {
    auto v = First<int64_t>(
        sql, [](SQLite::Statement& st) { return st.getColumn(0).getInt64(); }, args...);
    return v.value_or(otherwise);
  }

  int64_t LastInsertId() { return db_.getLastInsertRowid(); }
  // A number that changes with every commit to the main database, this connection's own and
  // (from this connection's next read of the file on) any other connection's; nothing when
  // SQLite cannot tell.
  std::optional<uint32_t> DataVersion();
  SQLite::Database& Db() { return db_; }

  // Binding of one value; integers of every width, truth values and texts.
  static void Bind(SQLite::Statement& st, int i, int64_t v) { st.bind(i, v); }
  static void Bind(SQLite::Statement& st, int i, uint64_t v) {
    st.bind(i, static_cast<int64_t>(v));
  }
  static void Bind(SQLite::Statement& st, int i, int v) { st.bind(i, v); }
  static void Bind(SQLite::Statement& st, int i, bool v) { st.bind(i, v ? 1 : 0); }
  static void Bind(SQLite::Statement& st, int i, const std::string& v) { st.bind(i, v); }
  static void Bind(SQLite::Statement& st, int i, const char* v) { st.bind(i, v); }
  static void Bind(SQLite::Statement& st, int i, std::nullptr_t) { st.bind(i); }

  template <class... A>
  static void BindAll(SQLite::Statement& st, const A&... args) {
    int i = 0;
    (Bind(st, ++i, args), ...);
  }

 private:
  friend class Connection;
  Sql(SQLite::Database& db, std::map<std::string, std::unique_ptr<SQLite::Statement>>& cache)
      : db_(db), cache_(cache) {}
  void resetUsed();

  SQLite::Database& db_;
  std::map<std::string, std::unique_ptr<SQLite::Statement>>& cache_;
  std::vector<SQLite::Statement*> used_;
};

class Connection {
 public:
  // Opens (creating when missing) the file at `path` and applies `settings`.
  static util::Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                        const ConnectionSettings& settings = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Path() const { return path_; }

  // Runs `fn` alone on the connection; an exception inside it becomes the returned error.
  // `fn` must not call Run again on the same connection (the lock is not re-entrant).
  util::Error Run(const std::function<void(Sql&)>& fn);
  // The same inside BEGIN IMMEDIATE ... COMMIT (inside an open batch: a savepoint); a failure
  // rolls everything `fn` did back.
  util::Error RunInTransaction(const std::function<void(Sql&)>& fn);
  // Like RunInTransaction, and what `fn` wrote is committed before it returns, with the open
  // batch if any.
  util::Error RunDurable(const std::function<void(Sql&)>& fn);

  // Opens a batch (see above); batches nest, the outermost one decides.
  void BeginBatch();
  // Ends a batch; the outermost commits what it holds. The commit's failure, if any.
  util::Error EndBatch();
  // Commits what the open batch holds so far; nothing when none is open.
  util::Error Flush();

  // Closes the file, committing an open batch first; later calls return ErrDatabaseClosed.
  // Closing twice is harmless.
  util::Error Close();
  // Closes the file without committing the open batch: what a killed process leaves behind.
  // For tests of crash safety.
  void CloseWithoutCommit();

 private:
  enum class Mode { kPlain, kTransaction, kDurable };
  Connection(std::string path, std::unique_ptr<SQLite::Database> db, ConnectionSettings settings);
  util::Error runLocked(const std::function<void(Sql&)>& fn, Mode mode);
  // Both with mu_ held.
  util::Error beginBatchLocked();
  util::Error commitBatchLocked();
  bool batchDueLocked() const;
  void flusherLoop();
  void stopFlusher();

  const std::string path_;
  const ConnectionSettings settings_;
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;  // guarded by mu_; null once closed
  std::map<std::string, std::unique_ptr<SQLite::Statement>> cache_;  // guarded by mu_
  // The batch, all guarded by mu_: how many BeginBatch calls are not ended yet, whether its
  // transaction is open, since when, and SQLite's count of changed rows when it was begun.
  int batchDepth_ = 0;
  bool batchOpen_ = false;
  std::chrono::steady_clock::time_point batchSince_;
  int64_t batchChangesAtBegin_ = 0;
  // The thread that commits a batch left open for batchMs; started by the first BeginBatch.
  std::condition_variable flusherWake_;
  bool flusherStop_ = false;  // guarded by mu_
  std::thread flusher_;
};

// Converts the exception being handled into an error (call only inside a catch block).
util::Error CurrentExceptionError();

// `err` as a damaged-file error (cause ErrDatabaseDamaged) when SQLite found the file unsound (not
// a database, or malformed); other errors as they are.
util::Error AsDamage(util::Error err);

// SQLite's quick check of the whole file: nothing when it answers "ok", else a damaged-file error
// naming the first fault it reports.
util::Error QuickCheck(Connection& conn);

}  // namespace syncagent::store
