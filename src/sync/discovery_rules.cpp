// The decision for one name of a walked directory: the local change (L) and the remote change
// (R) are decided separately, then merged through the tables of decision_tables.cpp; moves are
// found by inode (local) and file id (remote).
#include <source_location>
#include <string>
#include <vector>

#include "fs/remote_fs.h"
#include "sync/decision_tables.h"
#include "sync/discovery.h"
#include "util/format.h"
#include "util/name_form.h"

namespace syncagent::sync {

namespace {

using model::FileSyncItem;
using model::Instruction;

// The fragments of the decision's debug line, made only when that line is written (a walk
// decides every name).
struct DecisionLog {
  explicit DecisionLog(const util::Logger& log,
                       std::source_location loc = std::source_location::current())
      : log(log), on(util::Logger::DebugEnabled(3, loc)) {}
  const util::Logger& log;
  const bool on;
  std::vector<std::string> parts;
  template <class... A>
  void add(util::FormatAt f, const A&... a) {
    if (on) parts.push_back(util::Format(f.format, a...));
  }
  void write(const FileSyncItem& item,
             std::source_location loc = std::source_location::current()) const {
    if (!on) return;
    std::string out;
    for (const auto& p : parts) out += p + ",";
    log.V(3).Debugf(util::FormatAt("--> %v|> %v %v", loc), out, item.Instruction, item.Direction);
  }
};

FileSyncItem fromRecord(const model::DbFileInfo& db) {
  FileSyncItem item;
  item.OriginPath = db.Path;
  item.FileType = db.FileType;
  item.Size = db.Size;
  item.Hash = db.Hash;
  item.Inode = db.Inode;
  model::SetLocalTimes(item, model::TimesOf(db));
  item.FileID = db.FileID;
  item.VersionID = db.VersionID;
  item.RemoteModTime = db.RemoteModTime;
  item.ParentFileID = db.ParentFileID;
  return item;
}

bool isFileType(model::FileType t) { return t == model::FileTypeFile; }

}  // namespace

void discoveryImp::processFile(model::PathTuple tuple, const FileEntry& entry) {
  if (entry.db.IsValid()) {
    processSyncedFile(std::move(tuple), entry);
  } else {
    processUnsyncedFile(std::move(tuple), entry);
  }
}

std::optional<model::Hash> discoveryImp::computeLocalFileHash(const FileSyncItem& item) {
  int last = -1;
  auto progress = [&](int64_t size, int64_t done, int64_t) {
    int percent = size <= 0 ? 100 : static_cast<int>(done * 100 / size);
    if (percent == last) return;
    last = percent;
    deps_->phrase->HashProgressOfSyncItem(item.FilePath, percent);
  };
  if (item.Size == 0) deps_->phrase->HashProgressOfSyncItem(item.FilePath, 100);
  auto h = hashTool_->ComputeHash(deps_->phrase->Context(), deps_->hashMethod,
                                  deps_->helper->GetLocalAbsPath(item.FilePath), progress);
  if (!h.ok()) {
    log_.Errorf("计算文件hash值出错: file: %v, error: %v", item.FilePath, h.error());
    // A file that cannot be read fails on every pass: it counts, and is reported (blacklisted)
    // after a few passes instead of being looked at again every few seconds for ever. One that
    // vanished meanwhile, or a stopped pass, is only looked at again.
    if (isCanceled() || deps_->localFs->IsNoSuchFileError(h.error())) {
      recordDirty(item.FilePath);
    } else {
      recordWalkFailure(item.FilePath, h.error());
    }
    return std::nullopt;
  }
  return *h;
}

// ---- Journalled names --------------------------------------------------------------------

// L. Empty when the entry is dropped for this pass.
std::optional<Instruction> discoveryImp::decideSyncedLocal(FileSyncItem& item,
                                                           const FileEntry& entry,
                                                           const model::PathTuple& tuple) {
  const auto& db = entry.db;
  const auto& local = entry.local;
  if (local.IsValid() && local.FileType == db.FileType) {
    // A rewrite that kept the time but not the size or the file is looked at too, and so is a
    // directory made anew under the name (its record must not keep an inode that another entry
    // may get later and be taken for its move). A file's change time counts as well: it moves with
    // a rewrite whose modification time was put back (and with a chmod, which the hash below
    // then finds to be no change of content).
    const bool file = isFileType(db.FileType);
    bool changed = !model::SameLocalTimes(model::TimesOf(local), model::TimesOf(db), file) ||
                   (file && (local.Size != db.Size || local.Inode != db.Inode)) ||
                   (local.IsDir() && db.Inode != 0 && local.Inode != db.Inode);
    if (!changed) {
      fillLocalTimes(item, db, local);
      return model::Instruction::None;
    }
    TakeLocal(item, local);
    item.Direction = model::Direction::Up;
    if (local.IsDir()) return model::Instruction::UpdateMetadata;
    auto h = computeLocalFileHash(item);
    if (!h) return std::nullopt;
    if (h->Equal(db.Hash)) return model::Instruction::UpdateMetadata;
    item.Hash = *h;
    return model::Instruction::Update;
  }
  if (local.IsValid()) {
    TakeLocal(item, local);
    item.Direction = model::Direction::Up;
    if (isFileType(local.FileType)) {
      auto h = computeLocalFileHash(item);
      if (!h) return std::nullopt;
      item.Hash = *h;
    }
    return model::Instruction::ChangeType;
  }
  if (localMode_ == DiscoveryMode::kParentNotChanged) return model::Instruction::None;
  if (movedAway(tuple, /*local=*/true)) {
    log_.V(3).Debugf("目录已经重命名: %v", tuple.OriginPath);
    return std::nullopt;
  }
  return model::Instruction::Delete;
}

// A record from before the nanosecond times were kept, found unchanged by its whole seconds, gets
// the entry's times now: from then on it is compared by them. Nothing is hashed or sent for it.
void discoveryImp::fillLocalTimes(FileSyncItem& item, const model::DbFileInfo& db,
                                  const model::LocalFileInfo& local) {
  const model::LocalTimes now = model::TimesOf(local);
  if (model::TimesOf(db).HasNanos() || !now.HasNanos()) return;
  model::SetLocalTimes(item, now);
  if (util::Error err = deps_->db->FillLocalTimes(db.Path, db.Inode, now); !err.ok()) {
    log_.Errorf("补充本地时间出错: %v: %v", db.Path, err);
  }
}

// A journalled entry missing on one side because a move found in this pass took it elsewhere:
// the entry itself moved, or (for a walker at the old place) one of its ancestors did. Below a
// moved directory both sides are listed where the entry is now, so a missing child there was
// deleted, unless it moved on by itself.
bool discoveryImp::movedAway(const model::PathTuple& tuple, bool local) const {
  const DiscoveryPhrase& p = *deps_->phrase;
  if (local ? p.IsLocalRenamedItself(tuple.OriginPath)
            : p.IsRemoteRenamedItself(tuple.OriginPath)) {
    return true;
  }
  bool followsMove = MovedInPass(tuple);
  return !followsMove &&
         (local ? p.IsLocalRenamed(tuple.OriginPath) : p.IsRemoteRenamed(tuple.OriginPath));
}

// R. Empty when the entry is dropped for this pass.
std::optional<Instruction> discoveryImp::decideSyncedRemote(const FileEntry& entry,
                                                            const model::PathTuple& tuple) {
  const auto& db = entry.db;
  const auto& remote = entry.remote;
  if (remote.IsValid() && remote.FileType == db.FileType) {
    // Another id at the name is another entry (the journal's was deleted or moved away, a new
    // one put there): its content is compared like an edit's.
    bool changed = remote.FileID != db.FileID || remote.ModTime != db.RemoteModTime ||
                   (isFileType(db.FileType) && remote.Size != db.Size);
    // Respelt on the service (pairing ignores letter case): a move there, which a local delete
    // does not undo.
    const std::string dbName = db.Filename.empty() ? db.Path.GetFileName().String() : db.Filename;
    if (!changed && !entry.local.IsValid() && !util::EqualNfc(remote.Filename, dbName)) {
      return model::Instruction::UpdateMetadata;
    }
    if (!changed) return model::Instruction::None;
    if (remote.IsDir() || remote.Hash.Equal(db.Hash)) return model::Instruction::UpdateMetadata;
    return model::Instruction::Update;
  }
  if (remote.IsValid()) return model::Instruction::ChangeType;
  if (remoteMode_ == DiscoveryMode::kParentNotChanged) return model::Instruction::None;
  if (movedAway(tuple, /*local=*/false)) {
    log_.V(3).Debugf("云端目录已经重命名: %v", tuple.OriginPath);
    return std::nullopt;
  }
  return model::Instruction::Delete;
}

// Another folder at a journalled folder's name that holds the journal's folder right inside it:
// the journal's folder was moved into another one that then took its name (on one side, or
// crossed with the other side's moves). What is here is another entry; the journal's folder is
// found by its move from inside. Only looked for when the folder here has another inode.
bool discoveryImp::holdsItsFolderLocally(const model::PathTuple& tuple, const FileEntry& entry) {
  const auto& db = entry.db;
  const auto& local = entry.local;
  if (!db.IsDir() || !local.IsValid() || !local.IsDir() || db.Inode == 0 ||
      local.Inode == db.Inode) {
    return false;
  }
  auto list = deps_->localFs->List(deps_->phrase->Context(),
                                   deps_->helper->GetLocalAbsPath(tuple.LocalPath), nullptr);
  if (!list.ok()) return false;
  for (const auto& child : *list) {
    if (child.Inode == db.Inode && child.IsDir()) return true;
  }
  return false;
}

// The same on the service: the journal's folder, known by its id, lies now below another folder
// at its name.
bool discoveryImp::holdsItsFolderRemotely(const FileEntry& entry) {
  const auto& db = entry.db;
  const auto& remote = entry.remote;
  if (!db.IsDir() || !remote.IsValid() || !remote.IsDir() || db.FileID <= 0 ||
      remote.FileID == db.FileID) {
    return false;
  }
  auto now = deps_->remoteFs->GetFileInfo(db.FileID);
  return now.ok() && now->IsDir() && now->ParentFileID == remote.FileID;
}

void discoveryImp::processSyncedFile(model::PathTuple tuple, const FileEntry& entry) {
  if (processMovedOnto(tuple, entry)) return;
  // The journal's entry of this name moved elsewhere in this pass (found at its new name): what
  // is here now is another entry, without a record; the moving entry itself is left to its move.
  const model::Path& was = entry.db.Path;
  bool movedLocally =
      deps_->phrase->IsLocalRenamedItself(was) || holdsItsFolderLocally(tuple, entry);
  bool movedRemotely = deps_->phrase->IsRemoteRenamedItself(was) || holdsItsFolderRemotely(entry);
  // Below a folder moved in this pass as well, when what is here is plainly not the journal's
  // entry (another inode, another id): a name of another spelling paired with a row whose entry
  // moved on by itself must not take that row (it would move the entry a second time).
  const bool notItsEntry =
      (movedLocally && entry.local.IsValid() && entry.local.Inode != entry.db.Inode) ||
      (movedRemotely && entry.remote.IsValid() && entry.remote.FileID != entry.db.FileID);
  if ((movedLocally || movedRemotely) && (!MovedInPass(tuple) || notItsEntry)) {
    FileEntry other = entry;
    other.db = model::DbFileInfo();
    if (movedLocally && other.remote.FileID == entry.db.FileID) other.remote = {};
    if (movedRemotely && other.local.Inode == entry.db.Inode) other.local = {};
    if (!other.local.IsValid() && !other.remote.IsValid()) return;
    return processUnsyncedFile(std::move(tuple), other);
  }
  FileSyncItem item = fromRecord(entry.db);
  item.FilePath = tuple.LocalPath;
  DecisionLog dl(log_);
  dl.add("已同步文件:%v", item.FilePath.String());

  auto L = decideSyncedLocal(item, entry, tuple);
  if (!L) return;
  auto R = decideSyncedRemote(entry, tuple);
  if (!R) return;
  item.Instruction = *L;
  if (*L == model::Instruction::None) item.Direction = model::Direction::None;

  bool sameContent = true;
  if (*L == model::Instruction::Update ||
      (*L == model::Instruction::ChangeType && *R == model::Instruction::ChangeType)) {
    sameContent = item.IsDir() || entry.remote.IsDir() ||
                  (entry.remote.IsValid() && item.Hash.Equal(entry.remote.Hash));
  }
  auto outcome = DecideSynced(*L, *R, sameContent);
  if (!outcome) {
    log_.Errorf("未处理的合并: %v %v: %v", *L, *R, item.FilePath);
    recordDirty(item.FilePath);
    return;
  }
  dl.add("本地:%v", *L);
  dl.add("%v", FindSyncedCell(*L, *R)->note);
  if (outcome->forget) {
    delRecord(entry.db.Path, entry.db.IsDir());
    dl.write(item);
    return;
  }
  Apply(item, *outcome, entry.remote);
  applyCaseRename(item, entry, tuple);
  if (MovedInPass(tuple) && !adjustSyncedRename(item, tuple)) return;
  dl.write(item);
  // An entry missing on one side may have moved there, and another entry at the name (another
  // inode, another id) may be one moved here: a move found later in this pass replaces the item.
  // Another id of either type on the service: an entry moved away there and a folder made at its
  // name is such a case too.
  bool another = (entry.local.IsValid() && entry.local.FileType == entry.db.FileType &&
                  entry.local.Inode != entry.db.Inode) ||
                 (entry.remote.IsValid() && entry.remote.FileID != entry.db.FileID);
  bool provisional =
      (*L == model::Instruction::Delete || *R == model::Instruction::Delete || another) &&
      item.Instruction != model::Instruction::Delete;
  handOver(std::move(item), tuple, entry, *L, *R, provisional);
}

// A name whose spelling changed only in letter case on one side while the other side still has
// the journal's spelling: the new spelling is carried over as a move.
void discoveryImp::applyCaseRename(FileSyncItem& item, const FileEntry& entry,
                                   model::PathTuple& tuple) {
  // A copy: the file name of the journal's path is a temporary.
  const std::string dbName =
      entry.db.Filename.empty() ? entry.db.Path.GetFileName().String() : entry.db.Filename;
  // Brought back from the service under the journal's spelling (the local copy is gone): the
  // service's spelling is taken by the next pass.
  if (!entry.local.IsValid() && entry.remote.IsValid() &&
      !util::EqualNfc(entry.remote.Filename, dbName)) {
    recordDirty(tuple.TargetPath);
  }
  if (!entry.local.IsValid() || !entry.remote.IsValid()) return;
  // Spellings compare in NFC: a name written decomposed on one side is not respelt.
  const std::string localName = util::ToNfc(entry.local.Filename);
  const std::string remoteName = util::ToNfc(entry.remote.Filename);
  const std::string journalName = util::ToNfc(dbName);
  // Both sides respelt it alike: a move already done on both, so that the journal and what is
  // below it take the new spelling.
  bool bothRenamed = localName == remoteName && localName != journalName &&
                     entry.local.FileType == entry.remote.FileType &&
                     entry.local.FileType == entry.db.FileType;
  if (localName == remoteName && !bothRenamed) return;
  bool localRenamed = (remoteName == journalName && localName != journalName) || bothRenamed;
  bool remoteRenamed = localName == journalName && remoteName != journalName;
  if (!localRenamed && !remoteRenamed) return;
  const model::Instruction was = item.Instruction;
  if (was == model::Instruction::ChangeType || entry.local.FileType != entry.remote.FileType) {
    // The type decision goes first; the spelling is looked at again next pass, where the entry
    // is now and where it ends up (a parent may be respelt in this pass too).
    recordDirty(tuple.LocalPath);
    if (!(tuple.TargetPath == tuple.LocalPath)) recordDirty(tuple.TargetPath);
    return;
  }
  if (was != model::Instruction::None && was != model::Instruction::UpdateMetadata) {
    // The new spelling goes first, as a move; the content changed on either side is reconciled
    // at the new name by the next pass, from the journal's last synchronised content.
    item.SyncedContent = entry.db;
    TakeLocal(item, entry.local);
    item.Hash = entry.db.Hash;
    item.FileID = entry.db.FileID;
    item.RemoteModTime = entry.remote.ModTime;
    item.VersionID = entry.remote.VersionID;
  }
  item.Instruction = model::Instruction::Rename;
  // The new spelling in the directory where the entry ends up (a moved parent's new place).
  const model::Path parent = tuple.TargetPath.Parent();
  if (localRenamed) {
    item.Direction = model::Direction::Up;
    item.FilePath = tuple.RemotePath.AsPath();
    item.RenameTarget = parent.NewChild(entry.local.Filename);
    item.RenameTargetID = item.ParentFileID;
    if (bothRenamed) item.FilePath = item.RenameTarget;
  } else {
    item.Direction = model::Direction::Down;
    item.FilePath = tuple.LocalPath;
    item.RenameTarget = parent.NewChild(entry.remote.Filename);
  }
  // What is below it ends up below the new spelling, as below any moved directory.
  tuple.TargetPath = item.RenameTarget;
  recordRename(item, tuple.OriginPath);
}

// ---- Moves ---------------------------------------------------------------------------------

// The item of a local move found for the local entry the item describes (its record `moved`):
// from the record's place to where the entry is now. The local stamps are the entry as it is now
// (the job checks them), the remote ones the remote entry as it is now; when either changed since
// the record, the journal keeps the record's content for the next pass to reconcile.
void discoveryImp::takeLocalMove(FileSyncItem& item, model::PathTuple& tuple,
                                 const model::DbFileInfo& moved,
                                 const model::RemoteFileInfo& remoteNow) {
  item.Instruction = model::Instruction::Rename;
  item.Direction = model::Direction::Up;
  tuple.OriginPath = moved.Path;
  tuple.RemotePath = model::RemotePath(moved.Path, moved.FileID, 0);
  item.RenameTarget = tuple.TargetPath;
  item.RenameTargetID = item.ParentFileID;
  item.FilePath = moved.Path;
  item.OriginPath = moved.Path;
  item.Hash = moved.Hash;
  item.FileID = moved.FileID;
  item.RemoteModTime = remoteNow.ModTime;
  item.VersionID = remoteNow.VersionID;
  if (!MovedUnchanged(moved, item)) item.SyncedContent = moved;
}

// The item of a remote move found for `remote` (its record `moved`, its local entry `localNow`
// where it is now): the local entry moves to the remote entry's place.
void discoveryImp::takeRemoteMove(FileSyncItem& item, model::PathTuple& tuple,
                                  const model::DbFileInfo& moved,
                                  const model::LocalFileInfo& localNow,
                                  const model::RemoteFileInfo& remote) {
  tuple.OriginPath = moved.Path;
  tuple.LocalPath = localNow.Path;
  item.FilePath = localNow.Path;
  item.OriginPath = moved.Path;
  item.RenameTarget = tuple.TargetPath;
  TakeRemote(item, remote);
  item.Inode = localNow.Inode;
  model::SetLocalTimes(item, model::TimesOf(localNow));
  item.Instruction = model::Instruction::Rename;
  item.Direction = model::Direction::Down;
  if (!MovedUnchanged(moved, item)) item.SyncedContent = moved;
}

// A journalled name now held on one side by another journalled entry (by inode locally, by id
// remotely): that entry was moved onto the name, replacing what was there. The move is carried
// out as a move; the job makes way at the target (see job_moves.cpp), so an entry that was
// synchronised and unchanged there is replaced, and anything else is kept as a conflict copy.
// False when the name is not such a case.
bool discoveryImp::processMovedOnto(model::PathTuple tuple, const FileEntry& entry) {
  const auto& local = entry.local;
  const auto& remote = entry.remote;
  FileSyncItem item;
  item.FilePath = tuple.LocalPath;
  item.OriginPath = tuple.OriginPath;
  model::Instruction L = model::Instruction::None, R = model::Instruction::None;
  if (local.IsValid() && local.Inode != 0 && local.Inode != entry.db.Inode) {
    model::DbFileInfo rec;
    model::RemoteFileInfo remoteNow;
    auto valid = movedRecordByInode(local, entry.db.Path, &rec, &remoteNow);
    if (valid.ok() && *valid) {
      if (!parentSyncItem_ || parentSyncItem_->Instruction != model::Instruction::ChangeType) {
        item.ParentFileID = path_.RemotePath.FileID;
      }
      TakeLocal(item, local);
      takeLocalMove(item, tuple, rec, remoteNow);
      L = model::Instruction::Rename;
    }
  }
  if (L == model::Instruction::None && remote.IsValid() && remote.FileID != entry.db.FileID) {
    auto rec = deps_->db->GetRecordByFileID(remote.FileID);
    if (rec.ok() && rec->IsValid() && !(rec->Path == entry.db.Path)) {
      model::LocalFileInfo localNow;
      auto valid = isValidRemoteMove(*rec, remote, &localNow);
      if (valid.ok() && *valid) {
        takeRemoteMove(item, tuple, *rec, localNow, remote);
        R = model::Instruction::Rename;
        // Moved onto the name in another spelling: the move takes the journal's spelling, and
        // the next pass looks at the name again to take the service's.
        if (!util::EqualNfc(remote.Filename, tuple.TargetPath.GetFileName().String())) {
          recordDirty(tuple.TargetPath);
        }
      }
    }
  }
  if (L == model::Instruction::None && R == model::Instruction::None) return false;
  log_.V(3).Debugf("--> 已同步文件:%v,移动到已存在的名字: %v -> %v", tuple.TargetPath,
                   item.FilePath, item.RenameTarget);
  if (MovedInPass(tuple)) adjustUnsyncedRename(item, tuple);
  handOver(std::move(item), tuple, entry, L, R);
  return true;
}

// ---- Names without a journal record ----------------------------------------------------------

void discoveryImp::processUnsyncedFile(model::PathTuple tuple, const FileEntry& entry) {
  FileSyncItem item;
  item.FilePath = tuple.LocalPath;
  item.OriginPath = tuple.OriginPath;
  if (!parentSyncItem_ || parentSyncItem_->Instruction != model::Instruction::ChangeType) {
    item.ParentFileID = path_.RemotePath.FileID;
  }
  const model::PathTuple before = tuple;
  DecisionLog dl(log_);
  dl.add("未同步文件:%v", item.FilePath.String());

  Instruction L = model::Instruction::None;
  model::DbFileInfo moved;
  model::RemoteFileInfo remoteNow;  // a local move's remote entry as it is now
  if (entry.local.IsValid()) {
    TakeLocal(item, entry.local);
    L = model::Instruction::New;
    if (entry.local.Inode != 0) {
      model::DbFileInfo rec;
      auto valid = movedRecordByInode(entry.local, model::Path(), &rec, &remoteNow);
      if (!valid.ok()) {
        recordDirty(tuple.LocalPath);
        return;
      }
      if (*valid && entry.local.IsDir() &&
          movesIntoItself(rec, item.ParentFileID, remoteNow, tuple.LocalPath, tuple.TargetPath)) {
        return rollBackLocalMove(tuple, entry, rec, remoteNow);
      }
      if (*valid) {
        L = model::Instruction::Rename;
        moved = rec;
      }
    }
  }
  if (L == model::Instruction::Rename) {
    takeLocalMove(item, tuple, moved, remoteNow);
    dl.add("本地重命名");
    dl.add("%v->%v", moved.Path, item.RenameTarget);
  } else if (L == model::Instruction::New) {
    dl.add("新增");
    item.Instruction = model::Instruction::New;
    item.Direction = model::Direction::Up;
    if (item.IsFile()) {
      auto h = computeLocalFileHash(item);
      if (!h) return;
      item.Hash = *h;
    }
  }

  Instruction R = model::Instruction::None;
  model::DbFileInfo movedRemote;
  model::LocalFileInfo localNow;  // a remote move's local entry as it is now
  if (entry.remote.IsValid()) {
    R = model::Instruction::New;
    auto rec = deps_->db->GetRecordByFileID(entry.remote.FileID);
    if (!rec.ok()) {
      log_.Errorf("通过inode查找文件时,数据库操作出错: %v", rec.error());
      recordDirty(tuple.LocalPath);
      return;
    }
    if (rec->IsValid()) {
      auto valid = isValidRemoteMove(*rec, entry.remote, &localNow);
      if (!valid.ok()) {
        recordDirty(tuple.LocalPath);
        return;
      }
      if (*valid) {
        R = model::Instruction::Rename;
        movedRemote = *rec;
      }
    }
  }

  const UnsyncedCell* cell = FindUnsyncedCell(L, R);
  switch (cell->action) {
    case UnsyncedAction::kImpossible:
      log_.Errorf("本地和云端都不存在的文件: %v", item.FilePath);
      return;
    case UnsyncedAction::kNewDown:
      item.Instruction = model::Instruction::New;
      item.Direction = model::Direction::Down;
      TakeRemote(item, entry.remote);
      break;
    case UnsyncedAction::kRenameDown:
      takeRemoteMove(item, tuple, movedRemote, localNow, entry.remote);
      break;
    case UnsyncedAction::kNewUp:
      break;
    case UnsyncedAction::kRenameUp:
      item.Instruction = model::Instruction::Rename;
      item.Direction = model::Direction::Up;
      break;
    case UnsyncedAction::kBothPresent:
      // Decided at the name where both sides are, as it stands now; a move found for it does
      // not apply, so that a conflict copy is made of the entry that is really there.
      tuple = before;
      item.FilePath = tuple.LocalPath;
      item.OriginPath = tuple.OriginPath;
      item.RenameTarget = model::Path();
      item.RenameTargetID = 0;
      item.FileID = 0;
      item.SyncedContent.reset();
      if (L == model::Instruction::Rename) item.Hash = model::Hash();
      TakeLocal(item, entry.local);
      if (!decideBothPresent(item, entry, tuple)) return;
      break;
  }
  dl.add("%v", cell->note);
  if (MovedInPass(tuple)) adjustUnsyncedRename(item, tuple);
  dl.write(item);
  handOver(std::move(item), tuple, entry, L, R);
}

bool discoveryImp::decideBothPresent(FileSyncItem& item, const FileEntry& entry,
                                     const model::PathTuple& tuple) {
  bool sameType = entry.local.FileType == entry.remote.FileType;
  bool sameContent = false;
  if (sameType && !entry.local.IsDir()) {
    if (item.Hash.IsEmpty()) {
      auto h = computeLocalFileHash(item);
      if (!h) return false;
      item.Hash = *h;
    }
    sameContent = item.Hash.Equal(entry.remote.Hash);
  }
  Apply(item, BothPresent(sameType, entry.local.IsDir(), sameContent), entry.remote);
  // Paired under spellings that differ in letter case (the service keeps one): the local spelling
  // is carried over as a move, so that the journal, the disk and the service agree on the name.
  // Spellings equal in NFC are one name as they stand; each side keeps its own.
  if (item.Instruction == model::Instruction::UpdateMetadata &&
      !util::EqualNfc(entry.local.Filename, entry.remote.Filename)) {
    item.Instruction = model::Instruction::Rename;
    item.Direction = model::Direction::Up;
    item.FilePath = tuple.RemotePath.AsPath();
    item.RenameTarget = tuple.LocalPath;
    item.RenameTargetID = item.ParentFileID;
  }
  return true;
}

}  // namespace syncagent::sync
