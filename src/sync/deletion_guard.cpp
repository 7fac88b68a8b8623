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

// The journal path a delete item removes.
const model::Path& deletedPath(const model::FileSyncItem& item) {
  return item.OriginPath.IsEmpty() ? item.FilePath : item.OriginPath;
}

bool overShare(const DeletionGuardSettings& settings, int64_t deletes, int64_t base) {
  return deletes > 0 && base >= settings.minEntries &&
         static_cast<double>(deletes) > settings.maxDeleteShare * static_cast<double>(base);
}

}  // namespace

util::Result<std::string> DeletionGuard::Check(store::Db& db, const model::FileSyncItemSlice& items,
                                               Clock::time_point now) {
  if (settings_.maxDeleteShare <= 0) return std::string();
  std::lock_guard<std::mutex> lock(mu_);
  while (!carried_.empty() && now - carried_.front().at > settings_.window) carried_.pop_front();

  Carried pass{now};
  std::set<Key> keys;
  for (const auto& item : items) {
    if (item.Instruction != model::Instruction::Delete) continue;
    Key key{item.Direction, deletedPath(item)};
    if (confirmed_.count(key) != 0) continue;
    int64_t n = 1;
    if (item.IsDir()) {
      auto below = countBelow(db, key.second);
      if (!below.ok()) return below.error();
      n += *below;
    }
    (item.Direction == model::Direction::Down ? pass.localDeletes : pass.remoteDeletes) += n;
    keys.insert(std::move(key));
  }
  int64_t journalled = 0;
  if (!keys.empty()) {
    auto all = countBelow(db, model::Path());
    if (!all.ok()) return all.error();
    journalled = *all;
  }
  int64_t earlierLocal = 0, earlierRemote = 0;
  for (const auto& c : carried_) {
    earlierLocal += c.localDeletes;
    earlierRemote += c.remoteDeletes;
  }
  // The entries deleted earlier in the window are gone from the journal: they count in both the
  // deletions and the base the share is taken of.
  // The message, one text (one key of the message catalogue) per side.
  const char* heldText = nullptr;
  int64_t n = 0, base = 0;
  if (overShare(settings_, pass.localDeletes + earlierLocal, journalled + earlierLocal) &&
      pass.localDeletes > 0) {
    heldText =
        "本次同步将删除本地的%v个文件(共%v个已同步文件), 为防止误删已停止同步; "
        "请确认删除或恢复这些文件";
    n = pass.localDeletes + earlierLocal;
    base = journalled + earlierLocal;
  } else if (overShare(settings_, pass.remoteDeletes + earlierRemote, journalled + earlierRemote) &&
             pass.remoteDeletes > 0) {
    heldText =
        "本次同步将删除云端的%v个文件(共%v个已同步文件), 为防止误删已停止同步; "
        "请确认删除或恢复这些文件";
    n = pass.remoteDeletes + earlierRemote;
    base = journalled + earlierRemote;
  }
  if (heldText == nullptr) {
    if (pass.localDeletes > 0 || pass.remoteDeletes > 0) carried_.push_back(pass);
    confirmed_.clear();
    held_.clear();
    heldCount_ = {};
    return std::string();
  }
  held_ = std::move(keys);
  heldCount_.localDeletes = pass.localDeletes;
  heldCount_.remoteDeletes = pass.remoteDeletes;
  heldCount_.message = util::Format(heldText, n, base);
  return heldCount_.message;
}

bool DeletionGuard::Confirm() {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_.empty()) return false;
  confirmed_.insert(held_.begin(), held_.end());
  held_.clear();
  heldCount_ = {};
  // The user accepted what was deleted so far: earlier deletions no longer count against the
  // next ones.
  carried_.clear();
  return true;
}

bool DeletionGuard::Restore() {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_.empty()) return false;
  restore_.insert(held_.begin(), held_.end());
  held_.clear();
  heldCount_ = {};
  return true;
}

util::Error DeletionGuard::ApplyRestore(store::Db& db) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!restore_.empty()) {
    // Without its row, the entry left on one side is new to the pass and goes to the other.
    if (util::Error err = db.DelRecord(restore_.begin()->second, true); !err.ok()) return err;
    restore_.erase(restore_.begin());
  }
  return {};
}

core::HeldDeletions DeletionGuard::Held() {
  std::lock_guard<std::mutex> lock(mu_);
  return heldCount_;
}

}  // namespace syncagent::sync
