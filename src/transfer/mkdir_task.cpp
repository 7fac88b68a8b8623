// The directory tasks: make a directory on the service (its children upload into it) or on the
// local disk (its children download into it). An existing directory is used; a file in the way
// is moved aside under a conflict name first.
#include "platform/file.h"
#include "transfer/names.h"
#include "transfer/task_kinds.h"
#include "util/format.h"

namespace syncagent::transfer {

util::Error mkdirOnRemoteTask::run() {
  if (item_.ParentFileID < 0) {
    return NewPermanentError(util::Error(util::Format("云端父目录未知: %v", item_.Path)));
  }
  auto name = remoteNameOf(item_);
  if (!name.ok()) return name.error();
  const model::RemotePath parent(item_.Path.Parent(), item_.ParentFileID);

  auto made = remoteFs_->Mkdir(parent, *name);
  if (!made.ok() && fs::IsExistError(made.error())) {
    auto entry = remoteFs_->GetFileInfoWithRelativePath(parent, model::NewPath(*name));
    if (!entry.ok()) {
      log_.Errorf("无法获取云端目录信息: %v", entry.error());
      return entry.error();
    }
    if (entry->IsDir()) {
      made = *entry;
    } else {
      auto moved = moveAsideRemote(*remoteFs_, *entry);
      if (!moved.ok()) {
        log_.Errorf("无法获取云端目录信息: %v", moved.error());
        return moved.error();
      }
      made = remoteFs_->Mkdir(parent, *name);
      if (!made.ok()) {
        log_.Errorf("无法创建云端目录信息: %v", made.error());
        return made.error();
      }
    }
  }
  if (!made.ok()) {
    log_.Errorf("无法创建云端目录: %v", made.error());
    return made.error();
  }
  item_.FileID = made->FileID;
  item_.ParentFileID = made->ParentFileID;
  item_.RemoteModTime = made->ModTime;
  item_.VersionID = made->VersionID;
  log_.Debugf("成功创建云端目录: %v, id:%v, parent id:%v", *name, item_.FileID, item_.ParentFileID);
  return {};
}

util::Error mkdirOnLocalTask::run() {
  const model::Path abs = session_->GetLocalAbsPath(item_.Path);
  if (util::Error err = checkLocalPath(abs); !err.ok()) return err;

  util::Error made = localFs_->Mkdir(abs);
  if (!made.ok() && platform::IsExist(made)) {
    auto st = localFs_->GetFileInfo(abs);
    if (!st.ok()) {
      log_.Errorf("无法获取本地目录 '%v' 信息: %v", abs, st.error());
      return util::Error::WithCause(util::Format("无法创建本地目录: %v", st.error()), st.error());
    }
    if (!st->IsDir()) {
      // A file, or a link (never followed, even to a directory): moved aside, not replaced. The
      // directory keeps its planned name, which its children's rows already hold.
      auto moved = moveAsideLocal(*localFs_, abs);
      if (!moved.ok()) {
        log_.Errorf("无法获取本地目录 '%v' 信息: %v", abs, moved.error());
        return util::Error::WithCause(util::Format("无法创建本地目录: %v", moved.error()),
                                      moved.error());
      }
      if (util::Error again = localFs_->Mkdir(abs); !again.ok()) {
        log_.Errorf("无法创建本地目录 '%v' 信息: %v", abs, again);
        return util::Error::WithCause(util::Format("无法创建本地目录: %v", again), again);
      }
    }
  }
  auto info = localFs_->GetFileInfo(abs);
  if (!info.ok() || !info->IsDir()) {
    util::Error err = info.ok() ? made : info.error();
    if (err.ok()) err = util::Error(util::Format("不是目录: %v", abs));
    log_.Errorf("创建本地目录后,获取文件信息出错: %v, error: %v", abs, err);
    return util::Error::WithCause(util::Format("创建本地目录失败: %v", err), err);
  }
  item_.Inode = info->Inode;
  item_.Size = info->Size;
  store::SetLocalTimes(item_, model::TimesOf(*info));
  log_.Debugf("成功创建本地目录: %v", abs);
  return {};
}

}  // namespace syncagent::transfer
