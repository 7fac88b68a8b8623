// Prepared statements kept with the state database's connection for the next call that runs the
// same SQL: a listing runs about ten statements, and preparing them anew took a quarter of the
// emulator's processor time per listing.
//
// A cached statement is lent to one user at a time and reset (its bindings cleared) when handed
// back; a second user of the same text while the first still holds it gets a statement prepared
// for it alone. Statements are lent only inside the store's transaction on the calling thread
// (StatementCache::Scope, which Store::Tx opens); elsewhere Prepare prepares a statement for the
// caller, as before.
// Thread-safety: a cache is used under the store's lock only, by the thread holding it.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace syncagent::emulator {

class StatementCache {
 public:
  explicit StatementCache(SQLite::Database& db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A statement lent from the cache or prepared for its holder alone.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    SQLite::Statement& operator*() const { return *st_; }

   private:
    friend class StatementCache;
    Lease(SQLite::Statement* st, bool* lent, std::unique_ptr<SQLite::Statement> own)
        : st_(st), lent_(lent), own_(std::move(own)) {}
    SQLite::Statement* st_;
    bool* lent_;  // the cache's flag of a lent statement, null for one of the holder's own
    std::unique_ptr<SQLite::Statement> own_;
  };

  // The cache of the transaction running on this thread for the life of the scope.
  class Scope {
   public:
    explicit Scope(StatementCache& cache);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StatementCache* previous_;
  };

  // The statement of `sql` on `db`.
  static Lease Prepare(SQLite::Database& db, const std::string& sql);

 private:
  struct entry {
    std::unique_ptr<SQLite::Statement> st;
    bool lent = false;
  };
  SQLite::Database& db_;
  std::unordered_map<std::string, entry> statements_;
};

}  // namespace syncagent::emulator
