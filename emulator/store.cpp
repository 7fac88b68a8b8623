#include "store.h"

#include "drive.h"

namespace syncagent::emulator {

using util::Error;
using util::Result;

namespace {
// Ids start above 2^32 so that a client keeping them in 32 bits fails at once.
constexpr int64_t kFirstId = 4294967296LL + 1000;
// PRAGMA user_version of the current layout. 1: entries.name_key holds NameKey(name) (earlier
// databases folded only ASCII letters).
constexpr int kSchemaVersion = 1;

// IF NOT EXISTS leaves a table that is already there untouched, so a column changed here reaches
// new databases only; existing ones need a migration step in createSchema and a higher
// kSchemaVersion. The index entries_parent is not unique: SQLite itself accepts two entries with
// one name_key in the same folder.
const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
    " name_key TEXT NOT NULL UNIQUE, nick TEXT NOT NULL, uuid TEXT NOT NULL, salt TEXT NOT NULL,"
    " password TEXT NOT NULL, space_id INTEGER NOT NULL)",
    // kind: 0 personal, 1 organisation, 2 group. root_id: the space's top folder (0 = the
    // personal drive root, which has no row).
    "CREATE TABLE IF NOT EXISTS spaces(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind INTEGER NOT NULL, name TEXT NOT NULL, max_bytes INTEGER NOT NULL,"
    " used_bytes INTEGER NOT NULL DEFAULT 0, root_id INTEGER NOT NULL DEFAULT 0,"
    " root_mtime INTEGER NOT NULL, owner_id INTEGER NOT NULL, parent_org INTEGER NOT NULL DEFAULT "
    "0,"
    " created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS members(space_id INTEGER NOT NULL, user_id INTEGER NOT NULL,"
    " role INTEGER NOT NULL DEFAULT 1, PRIMARY KEY(space_id, user_id))",
    "CREATE TABLE IF NOT EXISTS entries(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " space_id INTEGER NOT NULL, parent_id INTEGER NOT NULL, name TEXT NOT NULL,"
    " name_key TEXT NOT NULL, file_type INTEGER NOT NULL, size INTEGER NOT NULL DEFAULT 0,"
    " version_id INTEGER NOT NULL DEFAULT 0, blob TEXT NOT NULL DEFAULT '',"
    " md5 TEXT NOT NULL DEFAULT '', sha1 TEXT NOT NULL DEFAULT '', key_id TEXT NOT NULL DEFAULT '',"
    " enc_key TEXT NOT NULL DEFAULT '', perm TEXT, create_time INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL, creator_id INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS entries_parent ON entries(space_id, parent_id, name_key)",
    "CREATE INDEX IF NOT EXISTS entries_child ON entries(parent_id)",
    "CREATE TABLE IF NOT EXISTS versions(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " entry_id INTEGER NOT NULL, blob TEXT NOT NULL, md5 TEXT NOT NULL, sha1 TEXT NOT NULL,"
    " size INTEGER NOT NULL, create_time INTEGER NOT NULL, creator_id INTEGER NOT NULL,"
    " device TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS versions_entry ON versions(entry_id)",
    "CREATE INDEX IF NOT EXISTS versions_md5 ON versions(md5)",
    "CREATE INDEX IF NOT EXISTS versions_sha1 ON versions(sha1)",
    "CREATE TABLE IF NOT EXISTS tokens(access_key TEXT PRIMARY KEY, secret_key TEXT NOT NULL,"
    " user_id INTEGER NOT NULL, client_uuid TEXT NOT NULL, expires INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS uploads(upload_id TEXT PRIMARY KEY, user_id INTEGER NOT NULL,"
    " bucket TEXT NOT NULL, object_key TEXT NOT NULL, hash TEXT NOT NULL,"
    " created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS parts(upload_id TEXT NOT NULL, part INTEGER NOT NULL,"
    " md5 TEXT NOT NULL, size INTEGER NOT NULL, PRIMARY KEY(upload_id, part))",
    "CREATE TABLE IF NOT EXISTS objects(bucket TEXT NOT NULL, object_key TEXT NOT NULL,"
    " user_id INTEGER NOT NULL, blob TEXT NOT NULL, md5 TEXT NOT NULL, sha1 TEXT NOT NULL,"
    " size INTEGER NOT NULL, etag TEXT NOT NULL, created INTEGER NOT NULL,"
    " PRIMARY KEY(bucket, object_key))",
    "CREATE TABLE IF NOT EXISTS kms_keys(key_id TEXT PRIMARY KEY, user_id INTEGER NOT NULL,"
    " cipher_text TEXT NOT NULL, created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS exchanges(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " user_id INTEGER NOT NULL, body TEXT NOT NULL, created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS plugins(name TEXT PRIMARY KEY)",
};

// Reset empties the tables named here; a table added to kSchema must be added here too, or its
// rows survive a reset.
const char* kTables[] = {"users",   "spaces", "members", "entries",  "versions",  "tokens",
                         "uploads", "parts",  "objects", "kms_keys", "exchanges", "plugins"};
}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  try {
    auto db =
        std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA synchronous=NORMAL");
    db->exec("PRAGMA foreign_keys=ON");
    db->setBusyTimeout(5000);
    std::unique_ptr<Store> s(new Store(std::move(db)));
    s->createSchema();
    return s;
  } catch (const std::exception& e) {
    return Error(std::string("opening the state database: ") + e.what());
  }
}

void Store::createSchema() {
  SQLite::Transaction tx(*db_);
  for (const char* sql : kSchema) db_->exec(sql);
  // SQLite creates sqlite_sequence with the first AUTOINCREMENT table, so this must follow the
  // schema loop. A table without a row there has handed out no id yet; seeding it with kFirstId =
  // 4294968296 makes 4294968297 its first id. Later opens find the row and leave the counter
  // alone.
  for (const char* table : {"entries", "versions"}) {
    SQLite::Statement q(*db_, "SELECT COUNT(*) FROM sqlite_sequence WHERE name = ?");
    q.bind(1, table);
    q.executeStep();
    if (q.getColumn(0).getInt64() == 0) {
      SQLite::Statement ins(*db_, "INSERT INTO sqlite_sequence(name, seq) VALUES(?, ?)");
      ins.bind(1, table);
      ins.bind(2, kFirstId);
      ins.exec();
    }
  }
  // A new database reports version 0 and passes through refoldNames with no rows to change. The
  // version commits together with the new keys, so an interrupted run is repeated at the next
  // open.
  if (db_->execAndGet("PRAGMA user_version").getInt() < kSchemaVersion) {
    refoldNames();
    db_->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  }
  tx.commit();
}

// Collects the differing keys first and writes them afterwards, so that no UPDATE runs while the
// SELECT is still stepping through the same table. Relies on the caller's transaction.
void Store::refoldNames() {
  std::vector<std::pair<int64_t, std::string>> changed;
  SQLite::Statement q(*db_, "SELECT id, name, name_key FROM entries");
  while (q.executeStep()) {
    std::string key = NameKey(q.getColumn(1).getString());
    if (key != q.getColumn(2).getString()) changed.emplace_back(q.getColumn(0).getInt64(), key);
  }
  SQLite::Statement u(*db_, "UPDATE entries SET name_key = ? WHERE id = ?");
  for (const auto& [id, key] : changed) {
    u.bind(1, key);
    u.bind(2, id);
    u.exec();
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    u.reset();
  }
}

// Takes mu_ itself, which is not recursive, so it must not be called from inside a Tx callback.
// Deleting rows leaves sqlite_sequence as it is: new ids continue after the old ones.
void Store::Reset() {
  std::lock_guard lock(mu_);
  SQLite::Transaction tx(*db_);
  for (const char* t : kTables) db_->exec(std::string("DELETE FROM ") + t);
  tx.commit();
}

}  // namespace syncagent::emulator
