#include "sync/dir_complete.h"

namespace syncagent::sync {

namespace {

// `p` (unless it is the root) and every directory above it, below the root.
void addWithParents(std::set<model::Path>& out, model::Path p) {
  for (; !p.IsEmpty(); p = p.Parent()) {
    if (!out.insert(p).second) return;
  }
}

}  // namespace

std::vector<model::Path> IncompleteDirs(store::Db& db, const util::Logger& log) {
  auto dirs = db.GetIncompleteDirs();
  if (!dirs.ok()) {
    log.Errorf("查询未完成同步的目录出错: %v", dirs.error());
    return {};
  }
  return std::move(*dirs);
}

void MarkItemsIncomplete(store::Db& db, const model::FileSyncItemSlice& items,
                         const util::Logger& log) {
  std::set<model::Path> dirs;
  for (const auto& item : items) {
    // A directory passed through unchanged is only there to carry its children's jobs.
    if (item.Instruction == model::Instruction::None) continue;
    if (item.IsDir()) addWithParents(dirs, item.FilePath);
    for (const model::Path* p : {&item.FilePath, &item.OriginPath, &item.RenameTarget}) {
      if (!p->IsEmpty()) addWithParents(dirs, p->Parent());
    }
  }
  if (util::Error err = db.SetDirsComplete({dirs.begin(), dirs.end()}, false); !err.ok()) {
    log.Errorf("标记目录未完成同步出错: %v", err);
  }
}

void MarkWalkedComplete(store::Db& db, const std::set<model::Path>& walked,
                        const util::Logger& log) {
  auto dirty = db.GetPendingDirtyRecords();
  if (!dirty.ok()) {
    log.Errorf("查询dirty表出错, 目录不标记为已完成: %v", dirty.error());
    return;
  }
  std::set<model::Path> blocked;
  for (const auto& p : *dirty) addWithParents(blocked, p);
  std::vector<model::Path> done;
  for (const auto& dir : walked) {
    if (!dir.IsEmpty() && blocked.count(dir) == 0) done.push_back(dir);
  }
  if (util::Error err = db.SetDirsComplete(done, true); !err.ok()) {
    log.Errorf("标记目录已完成同步出错: %v", err);
    return;
  }
  // A directory holding one that is still incomplete is not complete either.
  std::set<model::Path> above;
  for (const auto& dir : IncompleteDirs(db, log)) addWithParents(above, dir.Parent());
  if (util::Error err = db.SetDirsComplete({above.begin(), above.end()}, false); !err.ok()) {
    log.Errorf("标记目录未完成同步出错: %v", err);
  }
}

}  // namespace syncagent::sync
