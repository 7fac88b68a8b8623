// Hand-over of decided items: walker parameters, recording, descent, and the walker's journal
// side effects (dirty marks, blacklist rows, deleted records).

#include "i18n/i18n.h"
#include "sync/discovery.h"
#include "util/clock.h"
#include "util/format.h"

namespace syncagent::sync {

namespace {

using model::FileSyncItem;

// The retry row of a directory that could not be walked (kept in the journal's "job" table).
constexpr const char* kWalkJob = "discover";

// A directory changed this way on a side is listed there: what it holds may be new too. (One
// that became a directory holds nothing the journal knows.)
bool isChanged(const model::Instruction& i) {
  return i == model::Instruction::New || i == model::Instruction::Update ||
         i == model::Instruction::UpdateMetadata || i == model::Instruction::Rename ||
         i == model::Instruction::ChangeType;
}

// Paths in an item are relative to the sync roots, so a leading slash marks bad data; an empty
// path passes here and is tested separately where it matters.
bool startsWithSlash(const model::Path& p) { return !p.IsEmpty() && p.String()[0] == '/'; }

}  // namespace

DiscoveryParam discoveryImp::createDiscoveryParam(model::FileType fileType, bool localExist,
                                                  bool remoteExist, const model::Instruction& L,
                                                  const model::Instruction& R) const {
  DiscoveryParam p{false, false, localMode_, remoteMode_};
  bool dir = fileType == model::FileTypeDirectory;
  if (dir) {
    p.Recursive = isChanged(L) || isChanged(R);
    if (isChanged(L)) p.LocalMode = DiscoveryMode::kNormal;
    if (isChanged(R)) p.RemoteMode = DiscoveryMode::kNormal;
  }
  // A moved entry is listed on both sides where it is now, whatever was decided for the directory
  // it moved into (one missing on a side, say).
  if (mustBeRecursive_ || L == model::Instruction::Rename || R == model::Instruction::Rename) {
    p.Recursive = dir;
    p.LocalMode = DiscoveryMode::kNormal;
    p.RemoteMode = DiscoveryMode::kNormal;
  }
  // A directory that replaced a file on one side has nothing to list on the other, unless the
  // other side made the same change (then both sides hold a directory).
  const bool localTypeChange = dir && L == model::Instruction::ChangeType;
  const bool remoteTypeChange = dir && R == model::Instruction::ChangeType;
  if (!localExist || (remoteTypeChange && !localTypeChange)) {
    p.LocalMode = DiscoveryMode::kParentNotExist;
  }
  if (!remoteExist || (localTypeChange && !remoteTypeChange)) {
    p.RemoteMode = DiscoveryMode::kParentNotExist;
  }
  // A remote file that became a local directory has no remote directory to list, even though
  // the remote file itself did not change.
  if (remoteExist && R == model::Instruction::None && !localTypeChange) {
    p.RemoteMode = DiscoveryMode::kParentNotChanged;
  }
  return p;
}

void discoveryImp::finalize(FileSyncItem item, const model::PathTuple& tuple,
                            const DiscoveryParam& param) {
  // Ids and versions come from the service or the journal: an item that breaks the rules is
  // dropped and looked at again, never trusted and never fatal.
  // Data that breaks the rules stays broken: after a few passes the path is reported instead of
  // being looked at again every few seconds for ever.
  auto reject = [&](const char* why) {
    log_.Errorf("同步项数据不合法, 跳过: %v: %v (id %v, parent %v, version %v)", why, item.FilePath,
                item.FileID, item.ParentFileID, item.VersionID);
    if (isCanceled()) {
      recordDirty(tuple.LocalPath);
    } else {
      recordWalkFailure(tuple.LocalPath, util::Error(util::Format("同步项数据不合法: %v", why)));
    }
  };
  if (item.FilePath.IsEmpty()) return reject("路径设置不能未空");
  if (startsWithSlash(item.FilePath) || startsWithSlash(item.RenameTarget) ||
      startsWithSlash(item.OriginPath)) {
    return reject("路径应为相对路径");
  }
  const model::Instruction ins = item.Instruction;
  bool locked = isOpenInExcludeMode(item);
  auto record = [&](bool descend) {
    if (locked) {
      recordDirty(item.FilePath);
      return;
    }
    bool recursive = descend && param.Recursive;
    model::FileSyncItem copy = recursive ? item : model::FileSyncItem();
    std::optional<model::Path> root = provisionalRoot_;
    if (!root && param.Provisional) root = item.FilePath;
    if (root) {
      deps_->phrase->AddSyncItem(std::move(item), *root);
    } else {
      deps_->phrase->AddSyncItem(std::move(item));
    }
    if (recursive) {
      auto walker = newSubDiscovery(copy, tuple, param.LocalMode, param.RemoteMode);
      if (walker) {
        static_cast<discoveryImp&>(*walker).provisionalRoot_ = root;
        deps_->phrase->AddDiscoveryJob(std::move(walker));
      }
    }
  };
  switch (ins) {
    case model::Instruction::Update:
    case model::Instruction::ChangeType:
    case model::Instruction::UpdateMetadata:
      if (item.FileID <= 0) return reject("FileID 未设置");
      return record(true);
    case model::Instruction::Conflict:
    case model::Instruction::Delete:
      if (item.FileID <= 0) return reject("FileID 未设置");
      return record(false);
    case model::Instruction::Rename:
      if (item.FileID <= 0) return reject("FileID 未设置");
      if (item.RenameTarget.IsEmpty()) return reject("RenameTarget路径设置不能未空");
      // A delete decided for where the entry was before the move was found is withdrawn: the
      // move covers it. Such a delete is keyed by the journal path or by its place below a moved
      // directory.
      if (!item.OriginPath.IsEmpty()) {
        const model::Path parent = item.OriginPath.Parent();
        const std::string name = item.OriginPath.GetFileName().String();
        for (const model::Path& p : {item.FilePath, item.OriginPath,
                                     deps_->phrase->AdjustRenameForRemote(parent).NewChild(name),
                                     deps_->phrase->AdjustRenameForLocal(parent).NewChild(name)}) {
          deps_->phrase->RemoveDeletedSyncItem(p, item.OriginPath);
        }
      } else {
        deps_->phrase->RemoveDeletedSyncItem(item.FilePath);
      }
      return record(true);
    case model::Instruction::New:
      if (item.Direction == model::Direction::Down && item.IsFile() && item.VersionID <= 0) {
        return reject("VersionID 未设置");
      }
      if (item.Direction == model::Direction::Down && item.FileID <= 0) {
        return reject("FileID 未设置");
      }
      if (item.ParentFileID == 0) item.ParentFileID = -1;
      return record(true);
    case model::Instruction::None:
      if (item.IsDir() && !item.FilePath.IsEmpty() && item.FileID <= 0) {
        return reject("FileID 未设置");
      }
      if (item.IsDir()) {
        locked = false;
        return record(true);
      }
      return;
  }
  util::AssertFail(util::Format("未处理的指令: %v", ins));
}

std::unique_ptr<Discovery> discoveryImp::newSubDiscovery(const FileSyncItem& item,
                                                         model::PathTuple tuple,
                                                         DiscoveryMode localMode,
                                                         DiscoveryMode remoteMode) {
  tuple.RemotePath.FileID = item.FileID;
  if (remoteMode == DiscoveryMode::kNormal && item.FileID <= 0) {
    log_.Errorf("需要扫描云端目录,但 FileID 未设置: %v", item.FilePath);
    recordDirty(tuple.LocalPath);
    return nullptr;
  }
  return std::make_unique<discoveryImp>(deps_, std::move(tuple), localMode, remoteMode, item);
}

bool discoveryImp::isOpenInExcludeMode(const FileSyncItem& item) {
  if (!item.IsFile() || item.Direction != model::Direction::Down) return false;
  return deps_->localFs->IsOpenInExcludeMode(deps_->helper->GetLocalAbsPath(item.FilePath));
}

bool discoveryImp::isCanceled() const { return deps_->phrase->Context().Done(); }

void discoveryImp::recordDirty(const model::Path& path) {
  // The root is walked by every pass anyway.
  if (path.IsEmpty()) return;
  if (util::Error err = deps_->helper->MarkDirty(path); !err.ok()) {
    log_.Errorf("记录dirty file失败: path: %v, error: %v", path, err);
  }
}

void discoveryImp::recordWalkFailure(const model::Path& path, const util::Error& err) {
  int tries = 1;
  if (auto job = deps_->db->GetJob(path);
      job.ok() && job->IsValid() && job->Instruction == kWalkJob) {
    tries = job->TryCount + 1;
  }
  if (!path.IsEmpty() && tries >= deps_->settings.failuresBeforeBlacklist) {
    addToBlacklist(path, err.String());
    (void)deps_->db->DelJob(path);
    return;
  }
  store::Job job{path.String(), kWalkJob, tries, err.String(), util::Clock::Default()->NowUnix()};
  if (util::Error e = deps_->db->SetJob(job); !e.ok()) {
    log_.Errorf("保存任务信息失败: path: %v, error: %v", path, e);
  }
  recordDirty(path);
}

void discoveryImp::clearWalkFailure(const model::Path& path) {
  auto job = deps_->db->GetJob(path);
  if (job.ok() && job->IsValid() && job->Instruction == kWalkJob) (void)deps_->db->DelJob(path);
}

void discoveryImp::addToBlacklist(const model::Path& path, const std::string& note) {
  // Reported already with this reason: neither written nor logged again on every pass.
  if (auto was = deps_->db->GetBlacklist(path); was.ok() && was->Note == note) return;
  store::Blacklist row{path.String(), note, util::Clock::Default()->NowUnix()};
  if (util::Error err = deps_->db->SetBlacklist(row); !err.ok()) {
    log_.Errorf("保存黑名单失败: path: %v, error: %v", path, err);
    return;
  }
  log_.Warningf("云端目录文件加入黑名单: path:%v, 原因: %v", path, note);
}

void discoveryImp::delRecord(const model::Path& path, bool isDir) {
  util::Error err = deps_->db->DelRecord(path, isDir);
  if (err.ok()) return;
  std::string text = util::Format(i18n::Tr("删除同步记录时,数据库操作出错: %v"), err.String());
  log_.Errorf("%v", text);
  if (deps_->sender) {
    deps_->sender->Send(core::NewMessageEvent(core::EventTypeScanFileMessage,
                                              deps_->helper->GetLocalRootPath().String(), text));
  }
}

}  // namespace syncagent::sync
