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

// A download over a synchronised file of an entry that replaced the journal's under another id
// with older content: what a restore of the service from a backup looks like.
bool looksRestored(store::Db& db, const model::FileSyncItem& item) {
  if (item.Instruction != model::Instruction::Update || item.Direction != model::Direction::Down ||
      !item.IsFile()) {
    return false;
  }
  auto rec = db.GetRecordByPath(item.OriginPath.IsEmpty() ? item.FilePath : item.OriginPath);
  return rec.ok() && rec->IsValid() && rec->FileID > 0 && item.FileID != rec->FileID &&
         item.RemoteModTime > 0 && item.RemoteModTime < rec->RemoteModTime;
}

}  // namespace

util::Result<bool> DeletionGuard::tooManyRestores(store::Db& db,
                                                  const model::FileSyncItemSlice& items,
                                                  RestoredSet& restored) {
  int64_t changes = 0;
  for (const auto& item : items) {
    if (item.Instruction == model::Instruction::None) continue;
    ++changes;
    if (!looksRestored(db, item) || confirmedRestores_.count(item.FilePath) != 0) continue;
    restored[item.FilePath] = Restored{item.FileID,        item.VersionID, item.ParentFileID,
                                       item.RemoteModTime, item.Size,      item.Hash};
  }
  const auto n = static_cast<int64_t>(restored.size());
  return n >= settings_.minRestores &&
         static_cast<double>(n) > settings_.restoreShare * static_cast<double>(changes);
}

std::string DeletionGuard::holdRestores(RestoredSet restored) {
  heldRestores_ = std::move(restored);
  heldCount_ = {};
  heldCount_.restores = static_cast<int64_t>(heldRestores_.size());
  heldCount_.message = util::Format(
      "云端的%v个已同步文件换成了较旧的版本(可能从备份恢复), 为防止覆盖本地较新的内容已停止同步; "
      "请确认采用云端的版本或保留本地的版本",
      heldCount_.restores);
  return heldCount_.message;
}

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
    RestoredSet restored;
    auto many = tooManyRestores(db, items, restored);
    if (!many.ok()) return many.error();
    if (*many) {
      held_.clear();
      return holdRestores(std::move(restored));
    }
    if (pass.localDeletes > 0 || pass.remoteDeletes > 0) carried_.push_back(pass);
    confirmed_.clear();
    held_.clear();
    confirmedRestores_.clear();
    heldRestores_.clear();
    heldCount_ = {};
    return std::string();
  }
  heldRestores_.clear();
  held_ = std::move(keys);
  heldCount_.localDeletes = pass.localDeletes;
  heldCount_.remoteDeletes = pass.remoteDeletes;
  heldCount_.message = util::Format(heldText, n, base);
  return heldCount_.message;
}

bool DeletionGuard::Confirm() {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_.empty() && heldRestores_.empty()) return false;
  for (const auto& [path, facts] : heldRestores_) confirmedRestores_.insert(path);
  heldRestores_.clear();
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
  if (held_.empty() && heldRestores_.empty()) return false;
  keepLocal_.merge(heldRestores_);
  heldRestores_.clear();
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
  while (!keepLocal_.empty()) {
    if (util::Error err =
            keepLocalVersion(db, keepLocal_.begin()->first, keepLocal_.begin()->second);
        !err.ok()) {
      return err;
    }
    keepLocal_.erase(keepLocal_.begin());
  }
  return {};
}

// The row takes the service's restored entry as the synchronised remote side and no longer
// vouches for the local file: the next pass finds the service unchanged and the local file
// changed, and sends it up (or only records it, when the contents are equal after all).
util::Error DeletionGuard::keepLocalVersion(store::Db& db, const model::Path& path,
                                            const Restored& facts) {
  auto rec = db.GetRecordByPath(path);
  if (!rec.ok()) return rec.error();
  if (!rec->IsValid()) return {};
  rec->FileID = facts.fileId;
  rec->VersionID = facts.versionId;
  rec->ParentFileID = facts.parentFileId;
  rec->RemoteModTime = facts.remoteModTime;
  rec->Size = facts.size;
  rec->Hash = facts.hash;
  rec->LocalModTime = 1;
  return db.SetRecord(*rec);
}

core::HeldDeletions DeletionGuard::Held() {
  std::lock_guard<std::mutex> lock(mu_);
  return heldCount_;
}

}  // namespace syncagent::sync
