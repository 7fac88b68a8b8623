// Jobs that change the service: directory creation, uploads, removals and moves, each re-reading
// the remote entry right before it is overwritten or removed.
#include <map>

#include "core/progress.h"
#include "i18n/i18n.h"
#include "platform/file.h"
#include "sync/sync_item_job.h"
#include "util/format.h"
#include "util/name_form.h"
#include "util/speedometer.h"

namespace syncagent::sync {

namespace {

// Deeper than any tree the service keeps: a listing loop is not followed for ever.
constexpr int kMaxTreeDepth = 256;

bool sameFile(const model::FileSyncItem& item, const platform::FileStat& st) {
  const model::LocalTimes now{st.modTime <= 0 ? fs::kEpochModTime : st.modTime, st.modTimeNs,
                              st.changeTimeNs};
  return st.kind == platform::EntryKind::kRegular && st.inode == item.Inode &&
         st.size == item.Size && model::SameLocalTimes(now, model::TimesOf(item));
}

}  // namespace

util::Error syncItemJobImpl::checkRemoteUnchanged(bool* gone) {
  *gone = false;
  auto now = deps_->remoteFs->GetFileInfo(item_.FileID);
  if (!now.ok()) {
    if (fs::IsNoSuchFileError(now.error())) {
      *gone = true;
      return {};
    }
    return now.error();
  }
  remoteNameNow_ = now->Filename;
  // Moved away from the item's path since (by another device): nothing of it is here to remove
  // or overwrite, and it lives on where it went. The service keeps one spelling of a name: a
  // local respelling (the item's path) is still the same place.
  model::Path here =
      deps_->helper->GetRemoteAbsPath(model::RemotePath(item_.FilePath, item_.FileID)).AsPath();
  if (!now->Path.EqualIgnoreCase(here)) {
    log_.Infof("云端文件已移动到别处: %v -> %v", item_.FilePath, now->Path);
    // Where it went is looked at by the next pass.
    model::Path there = now->Path.StripParentDir(deps_->helper->GetRemoteRootPath().AsPath());
    if (!there.IsEmpty()) addDirtyRecord(there);
    *gone = true;
    return {};
  }
  // A type change replaces an entry of the other type.
  model::FileType was = item_.FileType;
  if (item_.Instruction == model::Instruction::ChangeType) {
    was = item_.IsDir() ? model::FileTypeFile : model::FileTypeDirectory;
  }
  // A directory's own time also moves with this pass's moves out of it: what counts is that
  // everything in it is still what the journal has.
  bool dir = now->IsDir();
  // The rows below a directory are kept under the journal's spelling, which a local respelling
  // (the item's path) need not share.
  const model::Path& journalled =
      item_.OriginPath.IsEmpty() || !item_.OriginPath.EqualIgnoreCase(item_.FilePath)
          ? item_.FilePath
          : item_.OriginPath;
  bool changed = (!dir && now->ModTime != item_.RemoteModTime) || now->FileType != was ||
                 (item_.ParentFileID > 0 && now->ParentFileID != item_.ParentFileID) ||
                 (!dir && now->VersionID != item_.VersionID) ||
                 (dir && !remoteTreeSynced(now->FileID, journalled, 0));
  if (!changed) return {};
  log_.Warningf("云端文件已经改变, 需要重新同步: %v (time %v/%v, version %v/%v, parent %v/%v)",
                item_.FilePath, now->ModTime, item_.RemoteModTime, now->VersionID, item_.VersionID,
                now->ParentFileID, item_.ParentFileID);
  return util::Error(util::Format(i18n::Tr("云端文件已经改变: path:%v"), item_.FilePath));
}

bool syncItemJobImpl::remoteTreeSynced(int64_t id, const model::Path& rel, int depth) {
  if (depth > kMaxTreeDepth || isCanceled()) return false;
  auto list = deps_->remoteFs->List(deps_->ctx, id, nullptr);
  auto records = deps_->db->GetFileList(rel);
  if (!list.ok() || !records.ok()) return false;
  std::map<std::string, model::DbFileInfo> byName;
  // The journal keeps the local spelling, which may be the service's in its other Unicode form.
  for (auto& r : *records) byName[util::ToNfc(r.Path.GetFileName().String())] = std::move(r);
  // Every entry counts, also those never synchronised (names the disk cannot take): removing
  // the directory would remove them too.
  for (const auto& e : *list) {
    auto r = byName.find(util::ToNfc(e.Filename));
    if (r == byName.end() || r->second.FileType != e.FileType || r->second.FileID != e.FileID) {
      log_.Warningf("云端目录中有未同步的内容: %v", rel.NewChild(e.Filename));
      return false;
    }
    if (e.IsDir() ? !remoteTreeSynced(e.FileID, r->second.Path, depth + 1)
                  : (e.ModTime != r->second.RemoteModTime || e.Size != r->second.Size)) {
      log_.Warningf("云端目录中有未同步的内容: %v", r->second.Path);
      return false;
    }
  }
  return true;
}

util::Error syncItemJobImpl::checkRemoteAbsent(int64_t parent, const std::string& name) {
  // Inside a directory this pass has just created nothing else can be in the way.
  if (parent_ != nullptr && parent_->SelfSuccess()) {
    const auto& p = parent_->Item();
    if (p.Direction == model::Direction::Up && p.IsDir() &&
        (p.Instruction == model::Instruction::New ||
         p.Instruction == model::Instruction::ChangeType)) {
      return {};
    }
  }
  auto found = deps_->remoteFs->GetFileInfoWithRelativePath(deps_->helper->GetRemoteRootPath(),
                                                            item_.FilePath);
  if (!found.ok()) return fs::IsNoSuchFileError(found.error()) ? util::Error() : found.error();
  log_.Warningf("云端已有同名文件, 需要重新同步: %v (parent %v, name %v)", item_.FilePath, parent,
                name);
  return util::Error(util::Format(i18n::Tr("云端文件已经改变: path:%v"), item_.FilePath));
}

bool syncItemJobImpl::removeOldRemoteEntry() {
  if (stepAsideForMove(model::Direction::Up, parentId())) return true;
  bool gone = false;
  util::Error err = checkRemoteUnchanged(&gone);
  if (err.ok() && !gone)
    err = deps_->remoteFs->Remove(model::RemotePath(item_.FilePath, item_.FileID));
  if (err.ok()) return true;
  log_.Errorf("改变类型前,删除云端已存在的文件/目录失败: path:%v, error: %v", item_.FilePath, err);
  fail(err);
  return false;
}

void syncItemJobImpl::createRemoteDirectory() {
  if (deleteExistItem_ && !removeOldRemoteEntry()) return;
  lockDir(deps_->helper->GetLocalAbsPath(item_.FilePath));
  int64_t parent = parentId();
  // The name is still held by an entry that a move of this pass takes elsewhere (a folder moved
  // into the new one that takes its name): it steps aside first, and its move starts from there.
  if (!deleteExistItem_) stepAsideForMove(model::Direction::Up, parent);
  auto made = deps_->remoteFs->Mkdir(model::RemotePath(item_.FilePath.Parent(), parent),
                                     item_.FilePath.GetFileName().String());
  if (!made.ok()) {
    log_.Errorf("无法创建云端目录: %v: %v", item_.FilePath, made.error());
    return fail(util::Error::WithCause(util::Format(i18n::Tr("无法创建云端目录: %v"), made.error()),
                                       made.error()));
  }
  item_.FileID = made->FileID;
  item_.ParentFileID = made->ParentFileID;
  item_.RemoteModTime = made->ModTime;
  item_.VersionID = made->VersionID;
  log_.V(2).Debugf("成功创建云端目录: %v, id:%v, parent id:%v", item_.FilePath, item_.FileID,
                   item_.ParentFileID);
  succeed();
}

void syncItemJobImpl::upload() {
  model::Path abs = deps_->helper->GetLocalAbsPath(item_.FilePath);
  auto info = deps_->localFs->GetFileInfo(abs);
  if (!info.ok()) {
    log_.Errorf("上传文件前,获取文件信息出错: path:%v, error:%v", item_.FilePath, info.error());
    return fail(info.error());
  }
  if (!model::SameLocalTimes(model::TimesOf(*info), model::TimesOf(item_)) ||
      info->Size != item_.Size || info->Inode != item_.Inode ||
      info->FileType != model::FileTypeFile) {
    log_.Warningf("上传文件前,文件已经改变: path:%v", item_.FilePath);
    return fail(util::Error(util::Format(i18n::Tr("文件已经改变: path:%v"), item_.FilePath)));
  }
  int64_t parent = parentId();
  std::string name = item_.FilePath.GetFileName().String();
  if (deleteExistItem_) {
    if (!removeOldRemoteEntry()) return;
  } else if (item_.Instruction == model::Instruction::Update) {
    bool gone = false;
    if (util::Error err = checkRemoteUnchanged(&gone); !err.ok()) return fail(err);
    // The new content goes to the service's entry under its spelling, which may be the local
    // name in its other Unicode form (NFC or NFD): never a second entry beside it.
    if (!gone && util::EqualNfc(remoteNameNow_, name)) name = remoteNameNow_;
  } else if (util::Error err = checkRemoteAbsent(parent, name); !err.ok()) {
    return fail(err);
  }

  // Opened without following a link and without waiting on a pipe swapped in since discovery;
  // what is uploaded is what the descriptor's status describes.
  auto opened = deps_->localFs->OpenRegularFile(abs);
  if (!opened.ok() && opened.error().Is(fs::ErrNotRegularFile)) {
    log_.Warningf("上传文件前,文件已经改变: path:%v", item_.FilePath);
    return fail(util::Error(util::Format(i18n::Tr("文件已经改变: path:%v"), item_.FilePath)));
  }
  if (!opened.ok()) {
    log_.Errorf("failed to open file '%v' before upload: %v", abs, opened.error());
    return fail(opened.error());
  }
  platform::File& file = opened->file;
  if (!sameFile(item_, opened->stat)) {
    return fail(util::Error(util::Format(i18n::Tr("文件已经改变: path:%v"), item_.FilePath)));
  }
  fs::FileStream source(deps_->ctx, file);
  core::Progressbar bar(item_.FilePath.String(), model::Direction::Up, util::NewSpeedometer(),
                        [this](int percent, int64_t speed) {
                          deps_->host->Progress(item_.FilePath.String(), model::Direction::Up,
                                                percent, speed);
                        });
  model::RemotePath target(item_.FilePath.Parent(), parent);
  auto done = deps_->remoteFs->Upload(
      deps_->ctx, source, item_.Size, item_.Hash, target, name,
      uploadCallbacks(abs.String(), target.AsPath().NewChild(name).String(), bar.IOCallback()));
  if (!done.ok()) {
    log_.Errorf("上传文件失败: %v->%v, error: %v", abs, item_.FilePath, done.error());
    return fail(done.error());
  }
  item_.FileID = done->FileID;
  item_.RemoteModTime = done->ModTime;
  item_.VersionID = done->VersionID;
  item_.ParentFileID = done->ParentFileID;

  // The service holds the content read above; if the file changed meanwhile, the journal keeps
  // the local state discovery saw, so the next pass uploads the new content (no false conflict).
  auto after = file.Stat();
  auto now = deps_->localFs->GetFileInfo(abs);
  if (!after.ok() || !sameFile(item_, *after) || !now.ok() || now->Inode != item_.Inode) {
    log_.Warningf("上传文件后,文件已经改变: path:%v", item_.FilePath);
    if (util::Error err = writeRecord(); !err.ok()) log_.Errorf("保存记录失败: %v", err);
    return fail(util::Error(util::Format(i18n::Tr("文件已经改变: path:%v"), item_.FilePath)));
  }
  log_.V(2).Debugf("成功上传文件: %v->%v", abs, item_.FilePath);
  succeed();
}

void syncItemJobImpl::removeRemote() {
  bool gone = false;
  if (util::Error err = checkRemoteUnchanged(&gone); !err.ok()) return fail(err);
  if (gone) {
    log_.Infof("删除云端文件/目录前,目标对象已经不存在: %v", item_.FilePath);
    return succeed();
  }
  util::Error err = deps_->remoteFs->Remove(model::RemotePath(item_.FilePath, item_.FileID));
  if (!err.ok()) {
    log_.Errorf("删除云端文件/目录失败: path:%v, error:%v", item_.FilePath, err);
    return fail(
        util::Error::WithCause(util::Format(i18n::Tr("删除云端文件/目录失败: %v"), err), err));
  }
  log_.Infof("成功删除云端文件/目录: %v", item_.FilePath);
  succeed();
}

void syncItemJobImpl::queryInfo() {
  const model::Path& path = item_.GetFinalName();
  auto remote = deps_->remoteFs->GetFileInfo(item_.FileID);
  if (!remote.ok()) {
    log_.Errorf("获取云端文件信息出错: path:%v, error:%v", path, remote.error());
    return fail(remote.error());
  }
  item_.FileID = remote->FileID;
  item_.RemoteModTime = remote->ModTime;
  item_.VersionID = remote->VersionID;
  item_.ParentFileID = remote->ParentFileID;
  auto local = deps_->localFs->GetFileInfo(deps_->helper->GetLocalAbsPath(path));
  if (!local.ok()) {
    log_.Errorf("获取本地文件信息出错: path:%v, error:%v", path, local.error());
    return fail(local.error());
  }
  item_.Inode = local->Inode;
  model::SetLocalTimes(item_, model::TimesOf(*local));
  succeed();
}

}  // namespace syncagent::sync
