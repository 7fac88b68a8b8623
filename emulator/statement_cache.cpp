#include "statement_cache.h"

namespace syncagent::emulator {

namespace {
thread_local StatementCache* current = nullptr;
}  // namespace

StatementCache::Lease::Lease(Lease&& other) noexcept
    : st_(other.st_), lent_(other.lent_), own_(std::move(other.own_)) {
  other.st_ = nullptr;
  other.lent_ = nullptr;
}

StatementCache::Lease::~Lease() {
  if (lent_ == nullptr) return;
  // Reset, a statement holds no read transaction open and keeps no values for its next user.
  st_->tryReset();
  try {
    st_->clearBindings();
    *lent_ = false;
  } catch (const SQLite::Exception&) {
    // Left marked as lent: later users get statements of their own.
  }
}

StatementCache::Scope::Scope(StatementCache& cache) : previous_(current) { current = &cache; }

StatementCache::Scope::~Scope() { current = previous_; }

StatementCache::Lease StatementCache::Prepare(SQLite::Database& db, const std::string& sql) {
  StatementCache* cache = current;
  if (cache == nullptr || &cache->db_ != &db) {
    auto own = std::make_unique<SQLite::Statement>(db, sql);
    SQLite::Statement* st = own.get();
    return Lease(st, nullptr, std::move(own));
  }
  entry& e = cache->statements_[sql];
  if (!e.st) {
    e.st = std::make_unique<SQLite::Statement>(db, sql);
  } else if (e.lent) {
    auto own = std::make_unique<SQLite::Statement>(db, sql);
    SQLite::Statement* st = own.get();
    return Lease(st, nullptr, std::move(own));
  }
  e.lent = true;
  return Lease(e.st.get(), &e.lent, nullptr);
}

}  // namespace syncagent::emulator
