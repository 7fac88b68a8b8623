#include "store/task_prune.h"

#include <string>

#include "store/connection.h"
#include "store/task_records.h"

namespace syncagent::store {

namespace {

// A parent chain longer than this is a loop in a damaged file, not a real tree.
constexpr int64_t kMaxPruneDepth = 100000;

// Whether a "success" row must stay. Every finished row left by earlier prunes has a busy
// descendant, and the chains walked in this prune are re-examined after their deletions, so a
// waiting, running or finished child is enough to keep it. A failed child keeps it only when
// something below that child is still busy (rare: the copy engine's failed directories).
bool keepsRow(Sql& sql, int64_t id) {
  if (sql.Int("SELECT 1 FROM task WHERE parent_id=? AND status IN ('wait','running','success') "
              "LIMIT 1",
              0, id) != 0) {
    return true;
  }
  if (sql.Int("SELECT 1 FROM task WHERE parent_id=? AND status='fail' LIMIT 1", 0, id) == 0) {
    return false;
  }
  return sql.Int(
             "WITH RECURSIVE sub(id) AS (SELECT id FROM task WHERE parent_id=? AND status='fail'"
             " UNION SELECT t.id FROM task AS t JOIN sub ON t.parent_id=sub.id)"
             " SELECT 1 FROM task AS t JOIN sub ON t.id=sub.id"
             " WHERE t.status IN ('wait','running') LIMIT 1",
             0, id) != 0;
}

}  // namespace

int64_t pruneWholeTable(Sql& sql) {
  // A finished row stays while anything below it, at any depth, still waits or runs, so a tree
  // never loses its root or a directory while part of it is busy.
  return sql.Exec(
      "WITH RECURSIVE busy(id) AS ("
      " SELECT parent_id FROM task WHERE status IN ('wait','running')"
      " UNION SELECT t.parent_id FROM task AS t JOIN busy ON t.id=busy.id)"
      " DELETE FROM task WHERE status='success'"
      " AND id NOT IN (SELECT id FROM busy WHERE id IS NOT NULL)");
}

int64_t pruneUpFrom(Sql& sql, int64_t id) {
  struct Row {
    std::string status;
    int64_t parent = 0;
  };
  int64_t n = 0;
  for (int64_t cur = id, steps = 0; cur != 0 && steps < kMaxPruneDepth; ++steps) {
    auto row = sql.First<Row>(
        "SELECT status, parent_id FROM task WHERE id=?",
        [](SQLite::Statement& st) {
          return Row{st.getColumn(0).getString(), st.getColumn(1).getInt64()};
        },
        cur);
    if (!row) break;
    if (row->status == TaskStatusSuccess) {
      if (keepsRow(sql, cur)) break;
      n += sql.Exec("DELETE FROM task WHERE id=?", cur);
    } else if (row->status != TaskStatusFail) {
      break;
    }
    cur = row->parent;
  }
  return n;
}

}  // namespace syncagent::store
