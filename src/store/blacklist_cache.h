// The journal's blacklist held as a set of paths, so that a folder walk asking about every name
// does not run a query for each.
//
// The set is read from the table when two lookups in a row find the database file unchanged
// (its data version, which moves with every commit of this connection and of any other), and
// used while the file stays unchanged. A lookup that finds the file changed since the previous
// one asks the table for its one path: a pass that writes between lookups pays what it paid
// before, never a read of the whole table per name. Where SQLite cannot tell the data version,
// every lookup asks the table. Writes that wait in an open batch do not move the data version,
// which is why every write of the blacklist table commits at once (db.h).
// Internal to the store library. Thread-safety: none; used under the connection's lock (inside
// Connection::Run).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

namespace syncagent::store {

class Sql;  // store/connection.h

class BlacklistCache {
 public:
  // True when the blacklist table holds `path`; throws what the queries throw.
  bool Contains(Sql& sql, const std::string& path);

 private:
  std::unordered_set<std::string> paths_;
  bool loaded_ = false;  // paths_ is the table at loadedVersion_
  uint32_t loadedVersion_ = 0;
  bool seen_ = false;  // a lookup saw the file at seenVersion_
  uint32_t seenVersion_ = 0;
};

}  // namespace syncagent::store
