#include "store/blacklist_cache.h"

#include <optional>

#include "store/connection.h"

namespace syncagent::store {

bool BlacklistCache::Contains(Sql& sql, const std::string& path) {
  const std::optional<uint32_t> version = sql.DataVersion();
  if (!version) return sql.Int("SELECT count(*) FROM blacklist WHERE path=?", 0, path) > 0;
  const uint32_t now = *version;
  if (loaded_ && now == loadedVersion_) return paths_.count(path) > 0;
  if (seen_ && now == seenVersion_) {
    paths_.clear();
    SQLite::Statement& st = sql.Prepare("SELECT path FROM blacklist");
    while (st.executeStep()) paths_.insert(st.getColumn(0).getString());
    st.reset();
    loaded_ = true;
    loadedVersion_ = now;
    return paths_.count(path) > 0;
  }
  loaded_ = false;
  seen_ = true;
  seenVersion_ = now;
  return sql.Int("SELECT count(*) FROM blacklist WHERE path=?", 0, path) > 0;
}

}  // namespace syncagent::store
