// Moves: a local move ("rename" down) and a remote move ("rename" up). Moves of one pass are
// carried out one at a time, so that a move can make way for another: when the new name is taken,
//  - by the entry another move of this pass is about to take away, that entry steps aside to a
//    temporary name first (crossed and chained moves);
//  - by a file that is synchronised and unchanged on this side, it is replaced: the other side
//    moved another entry onto its name;
//  - by anything else (changed or never synchronised content, a directory), it is kept beside as
//    a conflict copy, which the next pass synchronises like any new entry.
// Nothing is ever replaced without one of these checks.
#include "fs/move_aside.h"
#include "i18n/i18n.h"
#include "sync/conflict_name.h"
#include "sync/local_tree.h"
#include "sync/sync_item_job.h"
#include "util/format.h"

namespace syncagent::sync {

namespace {

constexpr int kAsideNameTries = 100;

// Holds the pass's move lock for one move and tells the host when the move is done.
class OneMove {
 public:
  OneMove(JobHost* host, const SyncItemJob* job)
      : host_(host), job_(job), lock_(host->MoveMutex()) {}
  ~OneMove() { host_->MoveFinished(job_); }

 private:
  JobHost* host_;
  const SyncItemJob* job_;
  std::lock_guard<std::mutex> lock_;
};

// The temporary name of an entry that steps aside for a move.
std::string stepAsideName(const std::string& name, int attempt) {
  return name + ".syncagent-move-" + std::to_string(attempt + 1);
}

// Moves the service's entry `id` at `path` to the first free name `nameOf(attempt)` beside it, in
// the directory `parent`; the name it got.
util::Result<model::Path> moveAsideRemotely(fs::RemoteFs& remote, const model::Path& path,
                                            int64_t id, int64_t parent,
                                            const std::function<std::string(int)>& nameOf) {
  util::Error err;
  for (int n = 0; n < kAsideNameTries; ++n) {
    model::Path aside = path.Parent().NewChild(nameOf(n));
    auto moved = remote.Move(model::RemotePath(path, id), model::RemotePath(path.Parent(), parent),
                             aside.GetFileName().String());
    if (moved.ok()) return aside;
    err = moved.error();
    if (!fs::IsExistError(err)) break;
  }
  return err;
}

}  // namespace

void syncItemJobImpl::localMove() {
  OneMove one(deps_->host, this);
  model::Path src = deps_->host->AdjustRenameForLocal(item_.FilePath);
  if (src == item_.RenameTarget) {
    log_.V(2).Debugf("父目录已经移动: %v -> %v", src, item_.RenameTarget);
    deps_->host->AddLocalRename(src, item_.RenameTarget);
    return succeed();
  }
  model::Path from = deps_->helper->GetLocalAbsPath(src);
  model::Path to = deps_->helper->GetLocalAbsPath(item_.RenameTarget);
  auto before = deps_->localFs->GetFileInfo(from);
  if (!before.ok()) return fail(before.error());
  if (util::Error err = checkLocalUnchanged(src, *before); !err.ok()) return fail(err);
  deps_->engine->AddSelfTouchedFile(src);
  deps_->engine->AddSelfTouchedFile(item_.RenameTarget);
  util::Error err = deps_->localFs->MoveNoReplace(from, to);
  if (platform::IsExist(err)) {
    model::Path aside;
    if (util::Error way = makeWayLocally(item_.RenameTarget, &aside); !way.ok()) return fail(way);
    // An entry moved out of the folder it replaces went aside with that folder: it moves from
    // there.
    src = deps_->host->AdjustRenameForLocal(item_.FilePath);
    if (!aside.IsEmpty() && item_.RenameTarget.IsParentOf(src)) {
      src = aside.Append(src.StripParentDir(item_.RenameTarget));
      from = deps_->helper->GetLocalAbsPath(src);
    }
    err = deps_->localFs->MoveNoReplace(from, to);
  }
  if (!err.ok()) {
    log_.Errorf("本地移动目录/文件失败: %v -> %v , error: %v", src, item_.RenameTarget, err);
    return fail(err);
  }
  deps_->host->AddLocalRename(src, item_.RenameTarget);
  auto after = deps_->localFs->GetFileInfo(to);
  if (!after.ok()) {
    log_.Errorf("本地移动成功,但获取文件: %v, error: %v", item_.RenameTarget, after.error());
    return fail(after.error());
  }
  item_.Inode = after->Inode;
  if (model::SameLocalTimes(model::TimesOf(*after), model::TimesOf(item_), false)) {
    // The rename moved the change time: the journal takes it from the entry at its new place.
    model::SetLocalTimes(item_, model::TimesOf(*after));
    log_.V(2).Debugf("本地移动成功: %v -> %v", src, item_.RenameTarget);
    return succeed();
  }
  addDirtyRecord(item_.RenameTarget);
  deleteDirty_ = false;
  succeed(util::Error(i18n::Tr("本地移动成功,但文件已经改变,需要重新同步")));
}

util::Error syncItemJobImpl::makeWayLocally(const model::Path& target, model::Path* movedTo) {
  model::Path abs = deps_->helper->GetLocalAbsPath(target);
  auto occupant = deps_->localFs->GetFileInfo(abs);
  if (!occupant.ok()) {
    return deps_->localFs->IsNoSuchFileError(occupant.error()) ? util::Error() : occupant.error();
  }
  const std::string name = target.GetFileName().String();
  model::Path aside;
  auto moveAside = [&](const std::function<std::string(int)>& nameOf) {
    auto moved = fs::MoveAside(
        *deps_->localFs, abs,
        [&](int attempt) {
          aside = target.Parent().NewChild(nameOf(attempt));
          deps_->engine->AddSelfTouchedFile(aside);
          return deps_->helper->GetLocalAbsPath(aside);
        },
        kAsideNameTries);
    return moved.ok() ? util::Error() : moved.error();
  };
  deps_->engine->AddSelfTouchedFile(target);
  if (deps_->host->IsPendingMoveSource(model::Direction::Down, target, this)) {
    return stepAsideLocally(target);
  }
  // The occupant's own row, by its inode: the disk may hold the name in another spelling than
  // the journal's. It describes a service entry the move replaces there, and goes with the
  // occupant, so that no stale spelling of the name is left behind.
  auto record = deps_->db->GetRecordByInode(occupant->Inode);
  if (!record.ok() || !record->IsValid() || !record->Path.EqualIgnoreCase(target)) {
    record = deps_->db->GetRecordByPath(target);
  }
  const bool own = record.ok() && record->IsValid() && record->FileID != item_.FileID;
  auto forget = [&] {
    if (own) delRecord(record->Path, record->IsDir());
  };
  if (own && occupant->FileType == model::FileTypeFile && MatchesRecord(*occupant, *record)) {
    log_.Infof("替换已同步且未改变的文件: %v", target);
    // Replaced: the old file goes to the trash (when there is one) like any other it replaces.
    util::Error err = fs::DiscardLocalEntry(deps_->trash.get(), abs.String(), deps_->localRoot);
    if (err.ok()) forget();
    return err;
  }
  std::string suffix = ConflictSuffix(deps_->settings.now());
  bool isDir = occupant->IsDir();
  if (util::Error err = moveAside([&](int n) { return ConflictName(name, isDir, suffix, n + 1); });
      !err.ok()) {
    return err;
  }
  log_.Infof("目标位置有未同步的内容, 保留为冲突文件: %v -> %v", target, aside);
  forget();
  addDirtyRecord(aside);
  if (movedTo) *movedTo = aside;
  return {};
}

void syncItemJobImpl::remoteMove() {
  OneMove one(deps_->host, this);
  model::Path src = deps_->host->AdjustRenameForRemote(item_.FilePath);
  int64_t parent =
      item_.ParentFileID > 0 ? item_.ParentFileID : (parent_ != nullptr ? parent_->GetFileID() : 0);
  if (src == item_.RenameTarget) {
    log_.V(2).Debugf("父目录已经重命名: %v -> %v", src, item_.RenameTarget);
    deps_->host->AddRemoteRename(src, item_.RenameTarget);
    return succeed();
  }
  auto move = [&] {
    return deps_->remoteFs->Move(model::RemotePath(src, item_.FileID),
                                 model::RemotePath(item_.RenameTarget.Parent(), parent),
                                 item_.RenameTarget.GetFileName().String());
  };
  auto moved = move();
  if (!moved.ok() && fs::IsExistError(moved.error())) {
    if (util::Error way = makeWayRemotely(item_.RenameTarget, parent); !way.ok()) {
      return fail(way);
    }
    moved = move();
  }
  if (!moved.ok()) {
    log_.Errorf("移动云端目录/文件失败: %v -> %v, error: %v", src, item_.RenameTarget,
                moved.error());
    return fail(moved.error());
  }
  deps_->host->AddRemoteRename(src, item_.RenameTarget);
  if (moved->ParentFileID != parent) {
    // The service put it elsewhere than asked: never trusted, looked at again.
    log_.Errorf("云端文件移动后, parent id 不一致: %v (%v != %v)", item_.RenameTarget,
                moved->ParentFileID, parent);
    return fail(util::Error("云端文件移动后, parent id 不一致"));
  }
  item_.FileID = moved->FileID;
  item_.ParentFileID = moved->ParentFileID;
  item_.VersionID = moved->VersionID;
  if (moved->ModTime != item_.RemoteModTime) {
    log_.Warningf("云端移动成功,但文件已经改变,需要重新同步: %v", item_.RenameTarget);
    addDirtyRecord(item_.RenameTarget);
    deleteDirty_ = false;
    return succeed(util::Error(i18n::Tr("云端重命名成功,但文件已经改变,需要重新同步")));
  }
  log_.V(2).Debugf("云端移动成功: %v -> %v", src, item_.RenameTarget);
  succeed();
}

util::Error syncItemJobImpl::makeWayRemotely(const model::Path& target, int64_t parent) {
  auto occupant =
      deps_->remoteFs->GetFileInfoWithRelativePath(deps_->helper->GetRemoteRootPath(), target);
  if (!occupant.ok()) {
    return fs::IsNoSuchFileError(occupant.error()) ? util::Error() : occupant.error();
  }
  const std::string name = target.GetFileName().String();
  if (deps_->host->IsPendingMoveSource(model::Direction::Up, target, this)) {
    // Under its own journal path: the service may hold the name in another spelling.
    auto own = deps_->db->GetRecordByFileID(occupant->FileID);
    const bool known = own.ok() && own->IsValid() && own->Path.EqualIgnoreCase(target);
    return stepAsideRemotely(known ? own->Path : target, occupant->FileID, parent);
  }
  // The occupant's own record, by its id: the service may hold the name in another spelling.
  auto record = deps_->db->GetRecordByFileID(occupant->FileID);
  if (record.ok() && record->IsValid() && record->Path.EqualIgnoreCase(target) &&
      record->FileID != item_.FileID && !occupant->IsDir() &&
      occupant->ModTime == record->RemoteModTime && occupant->Size == record->Size) {
    log_.Infof("替换云端已同步且未改变的文件: %v", target);
    util::Error err = deps_->remoteFs->Remove(model::RemotePath(target, occupant->FileID));
    // Its row goes with it (the move's own row may be spelt otherwise).
    if (err.ok() && !(record->Path == target)) delRecord(record->Path, false);
    return err;
  }
  std::string suffix = ConflictSuffix(deps_->settings.now());
  auto aside = moveAsideRemotely(*deps_->remoteFs, target, occupant->FileID, parent, [&](int n) {
    return ConflictName(name, occupant->IsDir(), suffix, n + 1);
  });
  if (!aside.ok()) return aside.error();
  log_.Infof("云端目标位置有未同步的内容, 保留为冲突文件: %v -> %v", target, *aside);
  addDirtyRecord(*aside);
  return {};
}

util::Error syncItemJobImpl::stepAsideLocally(const model::Path& path) {
  model::Path abs = deps_->helper->GetLocalAbsPath(path);
  model::Path aside;
  const std::string name = path.GetFileName().String();
  auto moved = fs::MoveAside(
      *deps_->localFs, abs,
      [&](int attempt) {
        aside = path.Parent().NewChild(stepAsideName(name, attempt));
        deps_->engine->AddSelfTouchedFile(path);
        deps_->engine->AddSelfTouchedFile(aside);
        return deps_->helper->GetLocalAbsPath(aside);
      },
      kAsideNameTries);
  if (!moved.ok()) return moved.error();
  log_.Infof("为移动让路, 暂时改名: %v -> %v", path, aside);
  deps_->host->AddLocalRename(path, aside);
  moveJournalRows(path, aside);
  return {};
}

void syncItemJobImpl::moveJournalRows(const model::Path& from, const model::Path& to) {
  // The rows go with the entry, so that its own move finds them and the move that takes its old
  // name does not overwrite them.
  auto row = deps_->db->GetRecordByPath(from);
  if (!row.ok() || !row->IsValid()) return;
  model::DbFileInfo moved = *row;
  moved.Path = to;
  moved.Filename = to.GetFileName().String();
  util::Error err = deps_->db->MoveRecordsBelow(from, to);
  if (err.ok()) err = deps_->db->SetRecord(moved);
  if (err.ok()) err = deps_->db->DelRecord(from, false);
  if (!err.ok()) log_.Errorf("移动同步记录出错: %v -> %v: %v", from, to, err);
}

util::Error syncItemJobImpl::stepAsideRemotely(const model::Path& path, int64_t id,
                                               int64_t parent) {
  const std::string name = path.GetFileName().String();
  auto aside = moveAsideRemotely(*deps_->remoteFs, path, id, parent,
                                 [&](int n) { return stepAsideName(name, n); });
  if (!aside.ok()) return aside.error();
  log_.Infof("为移动让路, 云端暂时改名: %v -> %v", path, *aside);
  deps_->host->AddRemoteRename(path, *aside);
  moveJournalRows(path, *aside);
  return {};
}

bool syncItemJobImpl::stepAsideForMove(model::Direction side, int64_t parent) {
  std::lock_guard<std::mutex> one(deps_->host->MoveMutex());
  int64_t source = 0;
  if (!deps_->host->IsPendingMoveSource(side, item_.FilePath, this, &source)) return false;
  // A new entry has no id of its own: what holds the name is the moving entry.
  const int64_t id = item_.FileID > 0 ? item_.FileID : source;
  util::Error err = side == model::Direction::Down ? stepAsideLocally(item_.FilePath)
                                                   : stepAsideRemotely(item_.FilePath, id, parent);
  if (!err.ok()) {
    log_.Errorf("为移动让路失败: %v: %v", item_.FilePath, err);
    return false;
  }
  return true;
}

}  // namespace syncagent::sync
