#include "sync/deletion_guard.h"

#include "util/format.h"

namespace syncagent::sync {

namespace {

// The journalled entries below `dir` (not `dir` itself).
util::Result<int64_t> countBelow(store::Db& db, const model::Path& dir) {
  auto list = db.GetFileList(dir);
  if (!list.ok()) return list.error();
  int64_t n = 0;
  for (const auto& r : *list) {
    ++n;
    if (!r.IsDir()) continue;
    auto below = countBelow(db, r.Path);
    if (!below.ok()) return below.error();
    n += *below;
  }
  return n;
}

}  // namespace

util::Result<DeletionCount> CountDeletions(store::Db& db, const model::FileSyncItemSlice& items) {
  DeletionCount count;
  for (const auto& item : items) {
    if (item.Instruction != model::Instruction::Delete) continue;
    int64_t n = 1;
    if (item.IsDir()) {
      auto below = countBelow(db, item.OriginPath.IsEmpty() ? item.FilePath : item.OriginPath);
      if (!below.ok()) return below.error();
      n += *below;
    }
    (item.Direction == model::Direction::Down ? count.localDeletes : count.remoteDeletes) += n;
  }
  if (count.localDeletes == 0 && count.remoteDeletes == 0) return count;
  auto all = countBelow(db, model::Path());
  if (!all.ok()) return all.error();
  count.journalled = *all;
  return count;
}

std::string MassDeletionMessage(const DeletionGuardSettings& settings, const DeletionCount& count) {
  if (settings.maxDeleteShare <= 0 || count.journalled < settings.minEntries) return {};
  auto over = [&](int64_t n) {
    return static_cast<double>(n) > settings.maxDeleteShare * static_cast<double>(count.journalled);
  };
  const char* side = nullptr;
  int64_t n = 0;
  if (over(count.localDeletes)) {
    side = "本地";
    n = count.localDeletes;
  } else if (over(count.remoteDeletes)) {
    side = "云端";
    n = count.remoteDeletes;
  } else {
    return {};
  }
  return util::Format(
      "本次同步将删除%v的%v个文件(共%v个已同步文件), 为防止误删已停止同步; 确认后请重新启动同步",
      side, n, count.journalled);
}

}  // namespace syncagent::sync
