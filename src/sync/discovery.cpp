#include "sync/discovery.h"

#include <set>

#include "core/case_twins.h"
#include "core/free_space.h"
#include "fs/ignore.h"
#include "fs/own_files.h"
#include "fs/safe_names.h"
#include "i18n/i18n.h"
#include "platform/file_stat.h"
#include "util/format.h"
#include "util/name_form.h"
#include "util/text_case.h"

namespace syncagent::sync {

namespace {

// The blacklist note of a directory on another file system than the local root.
constexpr char kMountPointNote[] = "目录是另一个文件系统的挂载点,不同步";

bool endsWithLnk(const std::string& name) {
  return name.size() >= 4 && util::AsciiLower(name.substr(name.size() - 4)) == ".lnk";
}

}  // namespace

std::string_view ModeName(DiscoveryMode mode) {
  switch (mode) {
    case DiscoveryMode::kNormal:
      return "normal";
    case DiscoveryMode::kParentNotExist:
      return "parent_not_exist";
    case DiscoveryMode::kParentNotChanged:
      return "parent_not_changed";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

discoveryImp::discoveryImp(std::shared_ptr<WalkDeps> deps, model::PathTuple path,
                           DiscoveryMode localMode, DiscoveryMode remoteMode,
                           std::optional<model::FileSyncItem> parentSyncItem)
    : deps_(std::move(deps)),
      path_(std::move(path)),
      localMode_(localMode),
      remoteMode_(remoteMode),
      parentSyncItem_(std::move(parentSyncItem)),
      hashTool_(fs::NewHashTool(deps_->localFs)),
      log_(core::FolderLog(*deps_->helper, "discovery")) {}

std::unique_ptr<Discovery> NewRootDiscovery(std::shared_ptr<WalkDeps> deps) {
  model::PathTuple root;
  root.RemotePath = model::RemotePath(model::Path(), deps->helper->GetRemoteRootPath().FileID);
  return std::make_unique<discoveryImp>(std::move(deps), std::move(root), DiscoveryMode::kNormal,
                                        DiscoveryMode::kNormal, std::nullopt);
}

void discoveryImp::sendScanMessage(const std::string& text) {
  if (!deps_->sender) return;
  deps_->sender->Send(core::NewMessageEvent(core::EventTypeScanFileMessage,
                                            deps_->helper->GetLocalRootPath().String(), text));
}

void discoveryImp::Walk() {
  // Below an item a move found since has replaced: the move's own walker covers the entries.
  if (provisionalRoot_ && deps_->phrase->IsWithdrawn(*provisionalRoot_)) return;
  sendScanMessage(util::Format(i18n::Tr("扫描目录: %v"), path_.LocalPath.String()));
  log_.V(5).Debugf("scan - local: %v  <---> remote: %v",
                   deps_->helper->GetLocalAbsPath(path_.LocalPath),
                   deps_->helper->GetRemoteAbsPath(path_.RemotePath).AsPath());
  decideModes();
  std::vector<model::RemoteFileInfo> remotes;
  std::vector<model::LocalFileInfo> locals;
  std::vector<model::DbFileInfo> records;
  if (!checkRoots() || !listRemote(remotes) || !listLocal(locals) || !listJournal(records)) {
    // The root is never marked dirty itself: what was reported changed is looked at again by a
    // later pass. (Another directory is marked dirty, which brings its walk back.)
    if (path_.LocalPath.IsEmpty() && !isCanceled() && !deps_->phrase->Aborted()) {
      deps_->phrase->RememberChangesBelow(path_.LocalPath);
    }
    return;
  }

  std::vector<PairedName> names =
      PairNames(std::move(locals), std::move(records), std::move(remotes));
  noteUnsyncedNames(names);
  dropGoneTwinReports(names);
  revisitTwinsOfGoingNames(names);
  for (PairedName& name : names) {
    if (isCanceled()) {
      log_.Infof("DiscoveryPhrase已停止,退出文件对比过程");
      recordDirty(path_.LocalPath);
      return;
    }
    walkName(name);
    if (deps_->phrase->Aborted()) return;
    if (!enoughFreeSpace()) return;
  }
  deps_->phrase->NoteWalked(path_.LocalPath);
}

void discoveryImp::decideModes() {
  bool changed = deps_->phrase->MayBeInChanged(path_.LocalPath);
  bool parentChanged = false;
  if (parentSyncItem_) {
    const auto& i = parentSyncItem_->Instruction;
    parentChanged = i == model::Instruction::New || i == model::Instruction::Update ||
                    i == model::Instruction::Rename;
  }
  if ((parentChanged || changed) && localMode_ != DiscoveryMode::kParentNotExist) {
    mustBeRecursive_ = true;
    localMode_ = DiscoveryMode::kNormal;
  }
  if (changed && remoteMode_ != DiscoveryMode::kParentNotExist) {
    remoteMode_ = DiscoveryMode::kNormal;
  }
}

bool discoveryImp::checkRoots() {
  if (path_.RemotePath.IsEmpty() && !checkRemoteRoot()) return false;
  if (path_.RemotePath.FileID == deps_->helper->GetRemoteRootPath().FileID &&
      !checkRemotePermission()) {
    return false;
  }
  return checkLocalRoot();
}

bool discoveryImp::checkRemoteRoot() {
  model::RemotePath root = deps_->helper->GetRemoteRootPath();
  model::PathStack stack;
  model::FileVerboseInfo verbose;
  core::RootVerdict v = core::CheckRemoteRoot(*deps_->remoteFs, root, log_, &stack, &verbose);
  if (!v.ok()) {
    deps_->phrase->ReportError(v.err);
    if (v.lookupFailed) recordDirty(path_.LocalPath);
    return false;
  }
  deps_->helper->SetRemotePathInfo(stack, verbose);
  return true;
}

bool discoveryImp::checkRemotePermission() {
  core::RootVerdict v =
      core::CheckRemoteWritable(*deps_->remoteFs, deps_->helper->GetRemoteRootPath(), log_);
  if (!v.ok()) {
    deps_->phrase->ReportError(v.err);
    if (v.lookupFailed) recordDirty(path_.LocalPath);
    return false;
  }
  return true;
}

bool discoveryImp::checkLocalRoot() {
  util::Error err = core::CheckLocalRoot(*deps_->localFs, deps_->helper->GetLocalRootPath(),
                                         deps_->rootFiles, log_);
  if (!err.ok()) {
    deps_->phrase->ReportError(err);
    return false;
  }
  return true;
}

int64_t discoveryImp::RemoteListingId() const {
  // The root's listing waits for its checks (they learn whether the folder lies in an
  // organisation's space, which decides how it is listed).
  if (path_.LocalPath.IsEmpty() || path_.RemotePath.FileID <= 0) return 0;
  // The same rule decideModes applies when the walker starts: a directory on the path of a
  // change is listed even when it was queued as unchanged.
  bool listed =
      remoteMode_ == DiscoveryMode::kNormal || (remoteMode_ != DiscoveryMode::kParentNotExist &&
                                                deps_->phrase->MayBeInChanged(path_.LocalPath));
  return listed ? path_.RemotePath.FileID : 0;
}

bool discoveryImp::listRemote(std::vector<model::RemoteFileInfo>& out) {
  if (remoteMode_ != DiscoveryMode::kNormal) return true;
  SYNCAGENT_ASSERT(deps_->helper->IsRemotePathFetched(), "云端根目录信息未获取");
  const util::Context& ctx = deps_->phrase->Context();
  int64_t id = path_.RemotePath.FileID;
  int64_t org = deps_->helper->GetRemotePathVerboseInfo().InOrganization.OrganizationId;
  auto progress = [this](const std::string& text) {
    sendScanMessage(util::Format(i18n::Tr("扫描目录: %v"), path_.LocalPath.String()) + " " + text);
  };
  std::optional<RemoteListPrefetch::Listing> ahead;
  if (deps_->prefetch) ahead = deps_->prefetch->Take(id);
  auto list = ahead     ? std::move(*ahead)
              : org > 0 ? deps_->remoteFs->OrganizationFileList(ctx, id, org)
                        : deps_->remoteFs->List(ctx, id, progress);
  if (!list.ok()) {
    const util::Error& err = list.error();
    if (fs::IsNoSuchFileError(err)) {
      // Its parent's listing had it a moment ago (or the journal said so): a directory that
      // vanished mid-pass, or an answer that cannot be trusted. Never read as "all deleted".
      log_.Errorf("云端目录不存在: path:%v, error:%v", path_.RemotePath.AsPath(), err);
      recordDirty(path_.LocalPath);
    } else if (fs::IsNoPermissionError(err)) {
      log_.Errorf("获取云端目录文件列表出错: path:%v, error:%v", path_.RemotePath.AsPath(), err);
      addToBlacklist(path_.LocalPath, err.String());
    } else if (!isCanceled()) {
      log_.Errorf("获取云端目录文件列表出错: path:%v, error:%v", path_.RemotePath.AsPath(), err);
      recordDirty(path_.LocalPath);
      deps_->phrase->ReportError(err);
    }
    return false;
  }
  model::Path rootPath = deps_->helper->GetRemoteRootPath().AsPath();
  for (auto& r : *list) {
    model::Path rel = r.Path.StripParentDir(rootPath);
    if (rel.IsEmpty()) {
      log_.Errorf("云端文件路径不在同步根目录下: root: %v, path: %v", rootPath, r.Path);
      recordDirty(path_.LocalPath);
      return false;
    }
    r.Path = rel;
  }
  out = std::move(*list);
  return true;
}

bool discoveryImp::listLocal(std::vector<model::LocalFileInfo>& out) {
  if (localMode_ != DiscoveryMode::kNormal) return true;
  model::Path abs = deps_->helper->GetLocalAbsPath(path_.LocalPath);
  auto progress = [this](const std::string& text) {
    sendScanMessage(util::Format(i18n::Tr("扫描目录: %v"), path_.LocalPath.String()) + " " + text);
  };
  auto list = deps_->localFs->List(deps_->phrase->Context(), abs, progress);
  if (!list.ok()) {
    if (isCanceled()) {
      recordDirty(path_.LocalPath);
    } else if (deps_->localFs->IsNoSuchFileError(list.error())) {
      // Vanished since its parent was listed (moved away mid-pass, unmounted): look again next
      // pass instead of deciding that everything below it was deleted.
      log_.Errorf("本地目录不存在: path:%v, error:%v", abs, list.error());
      recordDirty(path_.LocalPath);
    } else {
      log_.Errorf("获取本地目录文件列表出错: path:%v, error:%v", abs, list.error());
      recordWalkFailure(path_.LocalPath, list.error());
    }
    return false;
  }
  model::Path root = deps_->helper->GetLocalRootPath();
  for (auto& l : *list) {
    if (l.IsValid()) l.Path = l.Path.StripParentDir(root);
  }
  out = std::move(*list);
  clearWalkFailure(path_.LocalPath);
  return true;
}

bool discoveryImp::listJournal(std::vector<model::DbFileInfo>& out) {
  auto list = deps_->db->GetFileList(path_.OriginPath);
  if (!list.ok()) {
    log_.Errorf("查询数据库文件列表出错: path: %v, error: %v", path_.OriginPath, list.error());
    recordDirty(path_.LocalPath);
    return false;
  }
  for (const auto& r : *list) {
    if (r.Inode != 0) continue;
    // Still paired in this pass, but no longer trusted for move detection afterwards.
    if (util::Error err = deps_->db->DelRecord(r.Path, false); !err.ok()) {
      log_.Errorf("删除inode为0的数据库操作出错: %v", err);
      recordDirty(path_.LocalPath);
      return false;
    }
  }
  out = std::move(*list);
  return true;
}

void discoveryImp::walkName(PairedName& name) {
  const FileEntry& e = name.entry;
  if (endsWithLnk(name.key)) return;
  if (reportUnsyncableName(e)) return;
  if (e.local.IsValid() ? e.local.FileType == model::FileTypeSkip : (!e.local.Filename.empty())) {
    return;  // a link, device or unreadable local entry
  }
  const auto& judge = fs::DefaultIgnoreFileJudge();
  for (const std::string* n : std::initializer_list<const std::string*>{
           &e.local.Filename, &e.remote.Filename, &name.key}) {
    if (!n->empty() && judge.IsIgnored(*n)) {
      log_.V(3).Debugf("忽略预定的文件名: %v", *n);
      return;
    }
  }
  model::PathTuple child = path_.NewChild(
      e.local.Filename, e.db.Filename.empty() ? e.db.Path.GetFileName().String() : e.db.Filename,
      e.remote.Filename, name.key);
  if (e.local.IsValid() && e.local.IsDir() && deps_->localRootDevice != 0 && e.local.Device != 0 &&
      e.local.Device != deps_->localRootDevice) {
    // A mount point below the root: what it holds (or held, before it appeared) is another
    // file system's, neither synced nor deleted on either side.
    log_.Warningf("目录位于另一个文件系统(挂载点), 不同步: %v", child.LocalPath);
    addToBlacklist(child.LocalPath, kMountPointNote);
    return;
  }
  if (skipName(name, child)) return;
  if (renamedToUnsynced(e, child)) return;
  processFile(std::move(child), e);
}

void discoveryImp::noteUnsyncedNames(const std::vector<PairedName>& names) {
  const auto& judge = fs::DefaultIgnoreFileJudge();
  for (const PairedName& name : names) {
    const FileEntry& e = name.entry;
    const std::string& l = e.local.Filename;
    // The agent's own files are never a user's rename (a new one may take a deleted file's inode).
    if (e.local.IsValid() && e.local.Inode != 0 && !fs::IsOwnFile(l) &&
        (judge.IsIgnored(l) || deps_->helper->IsNoSyncPath(path_.LocalPath.NewChild(l)))) {
      unsyncedLocal_[e.local.Inode] = e.local;
    }
    const std::string& r = e.remote.Filename;
    if (e.remote.IsValid() && e.remote.FileID > 0 &&
        (judge.IsIgnored(r) || !fs::UnsyncableName(r).empty() ||
         deps_->helper->IsNoSyncPath(path_.LocalPath.NewChild(r)))) {
      unsyncedRemote_[e.remote.FileID] = r;
    }
  }
}

// A synced entry renamed on one side to a name that is not synced looks deleted there, but its
// content is still at hand: it is reported under its new name, and the other side keeps the old
// name (nothing is deleted, the journal row stays for a rename back). Only while the other side is
// unchanged: a change there is carried over by the usual rules, which then delete nothing.
bool discoveryImp::renamedToUnsynced(const FileEntry& e, const model::PathTuple& child) {
  if (!e.db.IsValid()) return false;
  const bool file = e.db.FileType == model::FileTypeFile;
  const bool remoteAsSynced = e.remote.IsValid() && e.remote.FileID == e.db.FileID &&
                              e.remote.ModTime == e.db.RemoteModTime &&
                              (!file || e.remote.Size == e.db.Size);
  const bool localAsSynced = e.local.IsValid() && e.local.ModTime == e.db.LocalModTime &&
                             (!file || (e.local.Size == e.db.Size && e.local.Inode == e.db.Inode));
  const std::string* to = nullptr;
  const char* side = nullptr;
  if (!e.local.IsValid() && remoteAsSynced && localMode_ == DiscoveryMode::kNormal &&
      e.db.Inode != 0) {
    // An inode is taken again by new files: only an entry of the record's type (and a file of
    // its size and time, which a rename keeps) is the renamed one.
    if (auto it = unsyncedLocal_.find(e.db.Inode); it != unsyncedLocal_.end()) {
      const model::LocalFileInfo& l = it->second;
      if (l.FileType == e.db.FileType &&
          (!file || (l.Size == e.db.Size && l.ModTime == e.db.LocalModTime))) {
        to = &l.Filename;
        side = "本地";
      }
    }
  }
  if (to == nullptr && !e.remote.IsValid() && localAsSynced &&
      remoteMode_ == DiscoveryMode::kNormal && e.db.FileID > 0) {
    if (auto it = unsyncedRemote_.find(e.db.FileID); it != unsyncedRemote_.end()) {
      to = &it->second;
      side = "云端";
    }
  }
  if (to == nullptr) return false;
  const model::Path renamed = path_.LocalPath.NewChild(*to);
  log_.Warningf("%v改名为不同步的名称, 另一侧保留原文件: %v -> %v", side, child.LocalPath, renamed);
  addToBlacklist(renamed, util::Format("%v由 %v 改名为不同步的名称, 另一侧保留原名的文件", side,
                                       child.LocalPath));
  return true;
}

// A name one side must not take stays where it is, under its name, and is reported (once: a
// blacklist row with the reason): a remote name that is unsafe as a local path, one of the
// agent's own names or too long for the local file system; a local name that is not valid UTF-8
// or holds a control character.
bool discoveryImp::reportUnsyncableName(const FileEntry& e) {
  if (e.remote.IsValid()) {
    if (std::string why = fs::UnsyncableName(e.remote.Filename); !why.empty()) {
      addToBlacklist(path_.RemotePath.AsPath().NewChild(fs::ReportableName(e.remote.Filename)),
                     why);
      return true;
    }
  }
  if (e.local.IsValid() && e.local.FileType != model::FileTypeSkip) {
    if (std::string why = fs::UnsendableLocalName(e.local.Filename); !why.empty()) {
      addToBlacklist(path_.LocalPath.NewChild(e.local.Filename), why);
      return true;
    }
  }
  return false;
}

// A blacklisted name is skipped, except when it was reported only as a case twin and is no
// longer one (its twin is gone): the report is dropped and the name synchronised again.
bool discoveryImp::stillBlacklisted(const PairedName& name, const model::Path& path) {
  if (!deps_->helper->IsBlackListFile(path)) return false;
  if (!name.twinNote.empty()) return true;
  auto row = deps_->db->GetBlacklist(path);
  if (!row.ok() || row->Note != core::kCaseTwinNote) return true;
  if (util::Error err = deps_->db->DelBlacklist(path); !err.ok()) return true;
  log_.Infof("同名文件只剩一个, 恢复同步: %v", path);
  return false;
}

// Reports of case twins in this directory whose name is on neither side any more (the user
// removed the twin) are dropped, so that the blacklist shows only what is there.
// A reported case twin whose synchronised namesake is gone on a side (deleted there, so going
// now): the twin's name is looked at again by the next pass, which synchronises it once it is no
// twin any more, instead of leaving that to the next full walk.
void discoveryImp::revisitTwinsOfGoingNames(const std::vector<PairedName>& names) {
  std::set<std::string> going;
  for (const PairedName& n : names) {
    const FileEntry& e = n.entry;
    if (n.twinNote.empty() && e.db.IsValid() && (!e.local.IsValid() || !e.remote.IsValid())) {
      going.insert(util::NameKey(n.key));
    }
  }
  if (going.empty()) return;
  for (const PairedName& n : names) {
    if (n.twinNote.empty() || going.count(util::NameKey(n.key)) == 0) continue;
    const FileEntry& e = n.entry;
    recordDirty(path_.LocalPath.NewChild(e.local.IsValid() ? e.local.Filename : e.remote.Filename));
  }
}

void discoveryImp::dropGoneTwinReports(const std::vector<PairedName>& names) {
  if (localMode_ != DiscoveryMode::kNormal || remoteMode_ != DiscoveryMode::kNormal) return;
  if (!deps_->twinReports) {
    auto& byDir = deps_->twinReports.emplace();
    constexpr int64_t kPage = 1000;
    for (int64_t offset = 0;; offset += kPage) {
      auto page = deps_->db->GetBlackList(offset, kPage);
      if (!page.ok()) break;
      for (const auto& row : page->Rows) {
        model::Path p = model::NewPath(row.Path);
        if (row.Note == core::kCaseTwinNote && p.String() == row.Path) {
          byDir[p.Parent().String()].push_back(p.GetFileName().String());
        }
      }
      if (static_cast<int64_t>(page->Rows.size()) < kPage) break;
    }
  }
  std::set<std::string> present;
  for (const PairedName& n : names) {
    present.insert(n.entry.local.Filename);
    present.insert(n.entry.remote.Filename);
  }
  for (const model::Path& dir : {path_.LocalPath, path_.RemotePath.AsPath()}) {
    auto it = deps_->twinReports->find(dir.String());
    if (it == deps_->twinReports->end()) continue;
    std::erase_if(it->second, [&](const std::string& name) {
      if (present.count(name) != 0) return false;
      model::Path gone = dir.NewChild(name);
      if (!deps_->db->DelBlacklist(gone).ok()) return false;
      log_.Infof("同名文件已不存在, 删除黑名单记录: %v", gone);
      return true;
    });
  }
}

bool discoveryImp::skipName(const PairedName& name, const model::PathTuple& child) {
  if (localMode_ == DiscoveryMode::kNormal && stillBlacklisted(name, child.LocalPath)) {
    log_.V(3).Debugf("文件在黑名单里: %v", child.LocalPath);
    return true;
  }
  if (remoteMode_ == DiscoveryMode::kNormal && !child.RemotePath.IsEmpty() &&
      !child.RemotePath.Equal(child.LocalPath) &&
      stillBlacklisted(name, child.RemotePath.AsPath())) {
    log_.V(3).Debugf("云端文件在黑名单里: %v", child.RemotePath.AsPath());
    return true;
  }
  const FileEntry& e = name.entry;
  if (!name.twinNote.empty()) {
    if (!e.local.IsValid() && !e.remote.IsValid()) {
      // Only the journal still holds this spelling: a stale row, no twin on either side.
      if (e.db.IsValid()) delRecord(e.db.Path, e.db.IsDir());
      return true;
    }
    addToBlacklist(e.local.IsValid() ? child.LocalPath : child.RemotePath.AsPath(), name.twinNote);
    return true;
  }
  if (deps_->helper->IsNoSyncPath(child.LocalPath)) {
    log_.V(3).Debugf("该目录被设置为不同步: %v", child.LocalPath);
    return true;
  }
  return false;
}

bool discoveryImp::enoughFreeSpace() {
  int64_t down = deps_->phrase->TotalDownloadSize();
  int64_t up = deps_->phrase->TotalUploadSize();
  bool first = !deps_->remoteQuotaRefreshed;
  // Only a grown total can newly exceed the free space.
  if (!first && down <= deps_->checkedDownload && up <= deps_->checkedUpload) return true;
  deps_->checkedDownload = down;
  deps_->checkedUpload = up;
  auto unknown = [this](const char* side) {
    if (!deps_->freeSpaceUnknownLogged) log_.Warningf("%v剩余空间未知, 跳过空间检查", side);
    deps_->freeSpaceUnknownLogged = true;
  };
  core::SpaceCheck local = core::CheckLocalSpace(
      *deps_->account, deps_->helper->GetLocalRootPath().String(), down, log_);
  if (local.verdict == core::SpaceVerdict::kUnknown) unknown("本地");
  if (local.verdict == core::SpaceVerdict::kShort) {
    deps_->phrase->ReportError(local.err);
    return false;
  }
  if (up > 0 || first) {
    bool force = !deps_->remoteQuotaRefreshed &&
                 path_.RemotePath.FileID == deps_->helper->GetRemoteRootPath().FileID;
    deps_->remoteQuotaRefreshed = true;
    core::SpaceCheck remote = core::CheckRemoteSpace(
        *deps_->account, deps_->helper->GetRemoteRootPath().FileID, force, up, log_);
    if (remote.verdict == core::SpaceVerdict::kUnknown) unknown("云端");
    // Uploads that fit go on; those the service refuses for lack of space wait for it.
    if (remote.verdict == core::SpaceVerdict::kShort && !deps_->remoteShortLogged) {
      log_.Warningf("云端剩余空间不足以上传全部文件, 放不下的文件等待空间: %v", remote.err);
      deps_->remoteShortLogged = true;
    }
  }
  return true;
}

}  // namespace syncagent::sync
