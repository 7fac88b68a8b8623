// Jobs that change the local disk: directory creation, downloads, removals, moves and conflict
// copies, each re-checking the local entry right before it is replaced, moved or removed.
#include "core/progress.h"
#include "fs/cancelable_reader.h"
#include "fs/move_aside.h"
#include "fs/own_files.h"
#include "i18n/i18n.h"
#include "platform/file.h"
#include "platform/file_in_use.h"
#include "sync/conflict_name.h"
#include "sync/local_tree.h"
#include "sync/sync_item_job.h"
#include "util/format.h"
#include "util/speedometer.h"

namespace syncagent::sync {

namespace {

// Tries at a free conflict name before giving up.
constexpr int kConflictNameTries = 100;

// Removes a local file the pass deletes or replaces, keeping it in the trash when there is one.
util::Error discardLocal(const JobDeps& deps, const model::Path& abs,
                         fs::TrashedEntry* trashed = nullptr) {
  return fs::DiscardLocalEntry(deps.trash.get(), abs.String(), deps.localRoot, trashed);
}

// Shared by checkLocalUnchanged and by download when the name is taken, so both cases report the
// same text for the path.
util::Error changedError(const model::Path& rel) {
  return util::Error(util::Format(i18n::Tr("文件已经改变: path:%v"), rel));
}

// The service put back an older entry at a synchronised path (restored from a backup): another
// id than the journal's, with content older than what was synchronised last.
bool isRestoredOlder(store::Db& db, const model::FileSyncItem& item) {
  auto rec = db.GetRecordByPath(item.OriginPath.IsEmpty() ? item.FilePath : item.OriginPath);
  return rec.ok() && rec->IsValid() && rec->FileID > 0 && item.FileID != rec->FileID &&
         item.RemoteModTime > 0 && item.RemoteModTime < rec->RemoteModTime;
}

}  // namespace

util::Error syncItemJobImpl::checkLocalUnchanged(const model::Path& rel,
                                                 const model::LocalFileInfo& now) {
  // What was synchronised last is the journal row; discovery's own reading of the local entry
  // (inode, time) is in the item.
  auto record = deps_->db->GetRecordByPath(item_.OriginPath.IsEmpty() ? rel : journalPath());
  model::DbFileInfo expect;
  if (record.ok() && record->IsValid()) {
    expect = *record;
  } else {
    expect.FileType = item_.FileType;
    expect.Size = item_.Size;
  }
  expect.Inode = item_.Inode;
  model::SetLocalTimes(expect, model::TimesOf(item_));
  // A move carries whatever content the entry has now: its inode and time say it is the entry
  // discovery saw.
  if (item_.Instruction == model::Instruction::Rename) expect.Size = now.Size;
  if (!MatchesRecord(now, expect)) {
    log_.Warningf("本地文件已经改变, 需要重新同步: %v (inode %v/%v, size %v/%v, mtime %v/%v)", rel,
                  now.Inode, expect.Inode, now.Size, expect.Size, now.ModTime, expect.LocalModTime);
    return changedError(rel);
  }
  return {};
}

void syncItemJobImpl::createLocalDirectory() {
  model::Path abs = deps_->helper->GetLocalAbsPath(item_.FilePath);
  if (deleteExistItem_ && !clearOldLocalEntry()) return;
  // The name is still held by a folder that a move of this pass takes elsewhere: it steps aside
  // first rather than be taken for the new folder.
  if (!deleteExistItem_) stepAsideForMove(model::Direction::Down, 0);
  if (util::Error err = deps_->localFs->Mkdir(abs); !err.ok()) {
    // A directory that appeared meanwhile holds no content of its own to lose: it is used.
    auto info = deps_->localFs->GetFileInfo(abs);
    if (!info.ok() || !info->IsDir()) {
      return fail(util::Error::WithCause(util::Format(i18n::Tr("无法创建本地目录: %v"), err), err));
    }
  }
  auto info = deps_->localFs->GetFileInfo(abs);
  if (!info.ok() || !info->IsDir()) {
    util::Error err = info.ok() ? util::Error("not a directory") : info.error();
    log_.Errorf("创建本地目录后,获取文件信息出错: %v, error: %v", abs, err);
    return fail(util::Error::WithCause(util::Format(i18n::Tr("创建本地目录失败: %v"), err), err));
  }
  item_.Inode = info->Inode;
  item_.Size = 0;
  model::SetLocalTimes(item_, model::TimesOf(*info));
  log_.V(2).Debugf("成功创建本地目录: %v", item_.FilePath);
  lockDir(abs);
  succeed();
}

bool syncItemJobImpl::clearOldLocalEntry() {
  if (stepAsideForMove(model::Direction::Down, 0)) return true;
  model::Path abs = deps_->helper->GetLocalAbsPath(item_.FilePath);
  auto info = deps_->localFs->GetFileInfo(abs);
  if (!info.ok()) {
    if (deps_->localFs->IsNoSuchFileError(info.error())) return true;
    fail(info.error());
    return false;
  }
  if (!info->IsDir()) {
    if (util::Error err = checkLocalUnchanged(item_.FilePath, *info); !err.ok()) {
      fail(err);
      return false;
    }
    if (util::Error err = discardLocal(*deps_, abs); !err.ok()) {
      log_.Errorf("改变类型前,删除本地文件失败: path:%v, error: %v", abs, err);
      fail(err);
      return false;
    }
    return true;
  }
  TreeRemoval r =
      RemoveSyncedTree(deps_->ctx, *deps_->localFs, *deps_->db, deps_->helper->GetLocalRootPath(),
                       item_.FilePath, log_, deps_->trash.get());
  if (!r.err.ok()) {
    fail(r.err);
    return false;
  }
  if (r.removedAll) return true;
  // What changed or is new locally inside the old directory is kept as a conflict copy.
  std::string suffix = ConflictSuffix(deps_->settings.now());
  model::Path aside;
  auto moved = fs::MoveAside(
      *deps_->localFs, abs,
      [&](int attempt) {
        aside = item_.FilePath.Parent().NewChild(
            ConflictName(item_.FilePath.GetFileName().String(), true, suffix, attempt + 1));
        return deps_->helper->GetLocalAbsPath(aside);
      },
      kConflictNameTries);
  if (!moved.ok()) {
    fail(moved.error());
    return false;
  }
  log_.Warningf("本地目录中有未同步的内容, 改名保留: %v -> %v", item_.FilePath, aside);
  deps_->engine->AddSelfTouchedFile(aside);
  addDirtyRecord(aside);
  return true;
}

// A program still writing the local file would go on writing into the replaced one, or its next
// save would overwrite what came down: the download waits until it is done (looked at before the
// transfer and again right before the file is replaced).
util::Error syncItemJobImpl::checkNoWriter(const model::Path& abs) {
  if (!platform::IsOpenForWriting(abs.String())) return {};
  log_.Warningf("本地文件正在被其他程序写入, 稍后再下载: %v", item_.FilePath);
  waitsForWriter_ = true;
  return util::Error(
      util::Format(i18n::Tr("文件正在被其他程序写入, 稍后再同步: %v"), item_.FilePath));
}

void syncItemJobImpl::download() {
  model::Path abs = deps_->helper->GetLocalAbsPath(item_.FilePath);
  if (item_.Instruction == model::Instruction::Update) {
    if (util::Error e = checkNoWriter(abs); !e.ok()) return fail(e);
  }
  // The finished download waits under its temporary name until it is checked into place.
  model::Path done = model::NewPath(fs::DownloadTempPath(abs.String()));
  model::RemotePath source(item_.FilePath, item_.FileID, item_.VersionID);
  core::Progressbar bar(item_.FilePath.String(), model::Direction::Down, util::NewSpeedometer(),
                        [this](int percent, int64_t speed) {
                          deps_->host->Progress(item_.FilePath.String(), model::Direction::Down,
                                                percent, speed);
                        });
  util::Context ctx = deps_->ctx;
  fs::Translator translator = [ctx](util::Reader& from, util::Writer& to) {
    fs::cancelableReader reader(ctx, from);
    return fs::CopyTranslator(reader, to);
  };
  util::Error err = deps_->remoteFs->Download(
      ctx, source, item_.Size, done.String(), translator,
      downloadCallbacks(item_.FilePath.String(), abs.String(), bar.IOCallback()));
  if (!err.ok()) {
    log_.Errorf("下文件失败: %v->%v, error: %v", source.AsPath(), abs, err);
    return fail(err);
  }
  // The resume row says the temporary files are ours until the download is in place or gone.
  auto forget = [&] {
    if (util::Error e = deps_->db->DelDownload(item_.FilePath.String(), abs.String()); !e.ok()) {
      log_.Warningf("删除下载记录失败: %v: %v", abs, e);
    }
  };
  auto discard = [&](util::Error why) {
    if (util::Error e = deps_->localFs->Remove(done); !e.ok()) {
      log_.Warningf("删除下载的临时文件失败: %v: %v", done, e);
    }
    forget();
    fail(std::move(why));
  };
  if (deleteExistItem_ && !clearOldLocalEntry()) return discard(item_.Err);
  deps_->engine->AddSelfTouchedFile(item_.FilePath);
  if (item_.Instruction == model::Instruction::Update) {
    // Replacing the local file: it must still be the synchronised one.
    auto now = deps_->localFs->GetFileInfo(abs);
    if (!now.ok()) return discard(now.error());
    if (util::Error e = checkLocalUnchanged(item_.FilePath, *now); !e.ok()) return discard(e);
    if (util::Error e = checkNoWriter(abs); !e.ok()) return discard(e);
    if (isRestoredOlder(*deps_->db, item_)) {
      // The newer local content is kept beside it as a conflict copy, never overwritten.
      if (util::Error e = keepLocalAside(abs); !e.ok()) return discard(e);
      if (util::Error e = deps_->localFs->MoveNoReplace(done, abs); !e.ok()) return discard(e);
    } else {
      // The old content is kept in the trash, and put back when the new file cannot take its
      // place. Without a trash the rename replaces the old file in one step.
      fs::TrashedEntry old;
      if (deps_->trash && deps_->trash->Enabled()) {
        if (util::Error e = discardLocal(*deps_, abs, &old); !e.ok()) return discard(e);
      }
      if (util::Error e = deps_->localFs->Move(done, abs); !e.ok()) {
        if (!old.TrashPath.empty()) {
          if (util::Error back = fs::RestoreTrashed(old); !back.ok()) {
            log_.Errorf("放回被替换的文件失败: %v -> %v: %v", old.TrashPath, abs, back);
          }
        }
        return discard(e);
      }
    }
  } else if (util::Error e = deps_->localFs->MoveNoReplace(done, abs); !e.ok()) {
    if (platform::IsExist(e)) {
      log_.Warningf("下载完成时本地已有同名文件, 需要重新同步: %v", item_.FilePath);
      return discard(changedError(item_.FilePath));
    }
    return discard(e);
  }
  forget();
  auto info = deps_->localFs->GetFileInfo(abs);
  if (!info.ok()) {
    log_.Errorf("下文件后,获取文件信息出错: %v, error: %v", abs, info.error());
    return fail(info.error());
  }
  item_.Inode = info->Inode;
  item_.Size = info->Size;
  model::SetLocalTimes(item_, model::TimesOf(*info));
  log_.V(2).Debugf("成功下载文件: %v->%v", source.AsPath(), abs);
  succeed();
}

util::Error syncItemJobImpl::checkRemoteGoneForLocalDelete() {
  if (item_.FileID <= 0) return {};
  auto now = deps_->remoteFs->GetFileInfo(item_.FileID);
  if (!now.ok()) return fs::IsNoSuchFileError(now.error()) ? util::Error() : now.error();
  // Moved out of the folder on the service: gone from here, the local copy goes too.
  model::Path root = deps_->helper->GetRemoteRootPath().AsPath();
  if (!root.IsParentOf(now->Path)) return {};
  // Still in the folder: a listing page shifted under concurrent changes, or it moved within the
  // folder (its move not seen by this pass). The next pass decides again, for its old and its new
  // place. Once the journal has it at its new place, this row is a stale second one: the delete
  // goes on.
  model::Path there = now->Path.StripParentDir(root);
  if (!there.IsEmpty()) {
    auto row = deps_->db->GetRecordByPath(there);
    if (row.ok() && row->IsValid() && row->FileID == item_.FileID &&
        !there.EqualIgnoreCase(journalPath())) {
      return {};
    }
  }
  log_.Warningf("删除本地文件/目录前, 云端文件仍然存在: %v (%v)", item_.FilePath, now->Path);
  if (!there.IsEmpty()) addDirtyRecord(there);
  return util::Error(
      util::Format(i18n::Tr("删除本地文件/目录前, 云端文件仍然存在: %v"), item_.FilePath));
}

util::Error syncItemJobImpl::keepLocalAside(const model::Path& abs) {
  std::string suffix = ConflictSuffix(deps_->settings.now());
  std::string name = item_.FilePath.GetFileName().String();
  model::Path aside;
  auto moved = fs::MoveAside(
      *deps_->localFs, abs,
      [&](int attempt) {
        aside = item_.FilePath.Parent().NewChild(ConflictName(name, false, suffix, attempt + 1));
        deps_->engine->AddSelfTouchedFile(aside);
        return deps_->helper->GetLocalAbsPath(aside);
      },
      kConflictNameTries);
  if (!moved.ok()) return moved.error();
  log_.Warningf("云端恢复了较旧的版本, 本地较新的内容改名保留: %v -> %v", item_.FilePath, aside);
  addDirtyRecord(aside);
  return {};
}

bool syncItemJobImpl::revertRefusedLocalChange() {
  if (item_.Direction != model::Direction::Up) return false;
  if (item_.Instruction == model::Instruction::Rename) return rollBackRefusedLocalMove();
  bool edit = item_.Instruction == model::Instruction::Update && item_.IsFile();
  bool del = item_.Instruction == model::Instruction::Delete;
  if (!edit && !del) return false;
  if (edit) {
    if (util::Error err = keepLocalAside(deps_->helper->GetLocalAbsPath(item_.FilePath));
        !err.ok()) {
      log_.Errorf("云端拒绝修改, 保留本地内容失败: %v: %v", item_.FilePath, err);
      return false;
    }
  }
  log_.Warningf("云端拒绝了本地的%v, 恢复云端的内容: %v", edit ? "修改" : "删除", item_.FilePath);
  delRecord(journalPath(), item_.IsDir());
  return true;
}

bool syncItemJobImpl::rollBackRefusedLocalMove() {
  if (item_.RenameTarget.IsEmpty() || item_.FilePath == item_.RenameTarget) return false;
  model::Path from = deps_->helper->GetLocalAbsPath(item_.RenameTarget);
  model::Path to = deps_->helper->GetLocalAbsPath(item_.FilePath);
  deps_->engine->AddSelfTouchedFile(item_.RenameTarget);
  deps_->engine->AddSelfTouchedFile(item_.FilePath);
  // Never over an entry at the old name: then both names stay as they are and are reported.
  if (util::Error err = deps_->localFs->MoveNoReplace(from, to); !err.ok()) {
    log_.Warningf("云端拒绝移动, 本地无法移回: %v -> %v: %v", item_.RenameTarget, item_.FilePath,
                  err);
    return false;
  }
  log_.Warningf("云端拒绝移动, 本地已移回原处: %v -> %v", item_.RenameTarget, item_.FilePath);
  return true;
}

void syncItemJobImpl::removeLocal() {
  // A delete derived from a listing: the entry is read again by id before anything goes.
  if (util::Error err = checkRemoteGoneForLocalDelete(); !err.ok()) return fail(err);
  model::Path abs = deps_->helper->GetLocalAbsPath(item_.FilePath);
  auto info = deps_->localFs->GetFileInfo(abs);
  if (!info.ok()) {
    if (deps_->localFs->IsNoSuchFileError(info.error())) {
      log_.Infof("删除本地文件/目录前,目标对象已经不存在: %v", item_.FilePath);
      return succeed();
    }
    return fail(util::Error::WithCause(
        util::Format(i18n::Tr("删除本地文件/目录前,获取文件信息出错: path:%v, error:%v"),
                     item_.FilePath, info.error()),
        info.error()));
  }
  if (info->IsDir() != item_.IsDir()) {
    log_.Warningf("删除本地文件/目录前, 文件类型已改变: path:%v", item_.FilePath);
    return fail(util::Error(util::Format(
        i18n::Tr("删除本地文件/目录前, 文件类型已改变: path:%v, error:%v"), item_.FilePath, "")));
  }
  if (!info->IsDir()) {
    if (util::Error err = checkLocalUnchanged(item_.FilePath, *info); !err.ok()) return fail(err);
    if (util::Error err = discardLocal(*deps_, abs); !err.ok()) {
      log_.Errorf("删除本地文件失败: %v: %v", abs, err);
      return fail(util::Error::WithCause(
          util::Format(i18n::Tr("删除本地文件/目录失败: %v: %v"), item_.FilePath, err), err));
    }
    log_.Infof("成功删除本地文件/目录: %v", item_.FilePath);
    return succeed();
  }
  TreeRemoval r =
      RemoveSyncedTree(deps_->ctx, *deps_->localFs, *deps_->db, deps_->helper->GetLocalRootPath(),
                       item_.FilePath, log_, deps_->trash.get());
  if (!r.err.ok()) {
    log_.Errorf("删除本地目录失败: %v: %v", abs, r.err);
    return fail(util::Error::WithCause(
        util::Format(i18n::Tr("删除本地文件/目录失败: %v: %v"), item_.FilePath, r.err), r.err));
  }
  if (r.removedAll) {
    log_.Infof("成功删除本地文件/目录: %v", item_.FilePath);
    return succeed();
  }
  // The service copy is gone, but local work inside is kept and will be uploaded again.
  log_.Warningf("本地目录中有未同步的内容, 保留 %v 项: %v", r.kept.size(), item_.FilePath);
  addDirtyRecord(item_.FilePath);
  deleteDirty_ = false;
  succeed(
      util::Error(util::Format(i18n::Tr("本地目录中有未同步的内容, 已保留: %v"), item_.FilePath)));
}

void syncItemJobImpl::conflict() {
  model::Path abs = deps_->helper->GetLocalAbsPath(item_.FilePath);
  auto info = deps_->localFs->GetFileInfo(abs);
  if (!info.ok()) {
    log_.Errorf("处理冲突文件前, 获取目标对象信息出错: %v", info.error());
    addDirtyRecord(item_.FilePath);
    deleteDirty_ = false;
    return fail(info.error());
  }
  bool down = item_.Direction == model::Direction::Down;
  if (!down && item_.Direction != model::Direction::Up) {
    log_.Errorf("未处理的direction: %v", item_.Direction);
    return fail(util::Error(util::Format("未处理的direction: %v", item_.Direction)));
  }
  std::string suffix = ConflictSuffix(deps_->settings.now());
  std::string name = item_.FilePath.GetFileName().String();
  bool isDir = down ? info->IsDir() : item_.IsDir();
  util::Error err;
  model::Path aside;
  if (down) {
    auto moved = fs::MoveAside(
        *deps_->localFs, abs,
        [&](int attempt) {
          aside = item_.FilePath.Parent().NewChild(ConflictName(name, isDir, suffix, attempt + 1));
          deps_->engine->AddSelfTouchedFile(item_.FilePath);
          deps_->engine->AddSelfTouchedFile(aside);
          return deps_->helper->GetLocalAbsPath(aside);
        },
        kConflictNameTries);
    if (!moved.ok()) err = moved.error();
  }
  for (int n = 1; !down && n <= kConflictNameTries; ++n) {
    aside = item_.FilePath.Parent().NewChild(ConflictName(name, isDir, suffix, n));
    auto moved = deps_->remoteFs->Move(model::RemotePath(item_.FilePath, item_.FileID),
                                       model::RemotePath(item_.FilePath.Parent(), parentId()),
                                       aside.GetFileName().String());
    err = moved.ok() ? util::Error() : moved.error();
    if (!fs::IsExistError(err)) break;
  }
  if (!err.ok()) {
    log_.Errorf("重命名冲突文件失败: %v->%v, error:%v", item_.FilePath, aside, err);
    return fail(err);
  }
  log_.Infof("重命名冲突文件: %v->%v", item_.FilePath, aside);
  addDirtyRecord(item_.FilePath);
  deleteDirty_ = false;
  succeed();
}

}  // namespace syncagent::sync
