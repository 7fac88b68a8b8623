// The emulator's persistent state: one SQLite database "<state>/emulator.db" in WAL mode, used
// through one connection. Every operation runs inside Tx(), which holds the connection's lock and
// a transaction, so that each service call sees and leaves a consistent state.
// All statements bind their parameters.
// Thread-safe: Tx serialises callers.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <mutex>
#include <string>

#include "statement_cache.h"
#include "util/error.h"

namespace syncagent::emulator {

class Store {
 public:
  static util::Result<std::unique_ptr<Store>> Open(const std::string& path);

  // Runs f(db) in a transaction; commits when f returns without throwing. SQLite failures become
  // errors; f's own result passes through.
  template <class F>
  auto Tx(F&& f) -> decltype(f(std::declval<SQLite::Database&>())) {
    std::lock_guard lock(mu_);
    StatementCache::Scope statements(*cache_);
    SQLite::Transaction tx(*db_);
    auto r = f(*db_);
    tx.commit();
    return r;
  }

  // Deletes every row of every table (the admin reset).
  void Reset();

 private:
  explicit Store(std::unique_ptr<SQLite::Database> db)
      : db_(std::move(db)), cache_(std::make_unique<StatementCache>(*db_)) {}
  void createSchema();
  // Recomputes entries.name_key of a database written with an older folding.
  void refoldNames();

  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<StatementCache> cache_;  // goes before the connection it prepared on
};

}  // namespace syncagent::emulator
