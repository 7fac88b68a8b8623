/*
 * Compares a folder's two roots, as the service and the disk report them now, with what the caller
 * recorded earlier. The remote checks answer with a RootVerdict whose lookupFailed separates an
 * unanswered question from a judgement on the root, while the local check turns each failure into
 * ErrLocalRootDeleted and leaves the detail to the log. CheckLocalRoot relies on identities taken
 * by IdentifyOpenFile, so these must be taken while the opened files are still in place. No state
 * is kept between calls.
 */
#include "core/root_check.h"

#include "core/sync_errors.h"
#include "platform/file_stat.h"

namespace syncagent::core {

std::optional<OpenFileId> IdentifyOpenFile(const std::string& path, const util::Logger& log) {
  auto st = platform::Lstat(path);
  if (!st.ok()) {
    log.Warningf("无法读取同步数据库文件的inode, 不检查本地根目录是否被替换: %v", st.error());
    return std::nullopt;
  }
  return OpenFileId{path, st->device, st->inode};
}

bool SameRootPath(const model::Path& a, const model::Path& b) { return a.EqualIgnoreEndSlash(b); }

RootVerdict CheckRemoteRoot(fs::RemoteFs& remote, const model::RemotePath& root,
                            const util::Logger& log, model::PathStack* stack,
                            model::FileVerboseInfo* verbose) {
  auto info = remote.GetFileInfoVerbose(root);
  if (!info.ok()) {
    if (fs::IsNoSuchFileError(info.error())) {
      log.Errorf("云端同步根目录已被删除: %v", root.AsPath());
      return {ErrRemoteRootDeleted};
    }
    log.Errorf("获取云端同步根目录(%v)出错: %v", root.AsPath(), info.error());
    return {info.error(), true};
  }
  const model::RemoteFileInfo& meta = info->first;
  // The path built from the stack wins when there is one; the plain path is only the fallback.
  model::Path now = meta.PathStack.IsEmpty() ? meta.Path : meta.PathStack.Path();
  // Both parts must match: a new folder created at the old path has the right path but another id.
  if (!SameRootPath(now, root.AsPath()) || meta.FileID != root.FileID) {
    log.Errorf("同步目录已经被移动: %v->%v", root.AsPath(), now);
    return {ErrRemoteRootMoved};
  }
  // Written only after the checks passed, so a failed check leaves the caller's values untouched.
  if (stack != nullptr) *stack = meta.PathStack;
  if (verbose != nullptr) *verbose = info->second;
  return {};
}

RootVerdict CheckRemoteWritable(fs::RemoteFs& remote, const model::RemotePath& root,
                                const util::Logger& log) {
  auto allowed = remote.HaveSufficientPermission(root.FileID);
  if (!allowed.ok()) {
    log.Errorf("查询文件 '%v' 权限出错: %v", root.AsPath(), allowed.error());
    return {allowed.error(), true};
  }
  if (!*allowed) {
    log.Errorf("云端同步根目录(%v)权限不足", root.AsPath());
    return {ErrInsufficientRemotePermission};
  }
  return {};
}

util::Error CheckLocalRoot(fs::LocalFs& local, const model::Path& root,
                           const std::vector<OpenFileId>& openFiles, const util::Logger& log) {
  auto info = local.GetFileInfo(root);
  if (!info.ok()) {
    if (local.IsNoSuchFileError(info.error())) {
      log.Errorf("本地同步根目录已被删除: %v", root);
    } else {
      log.Errorf("获取本地同步根目录(%v)出错: %v", root, info.error());
    }
    return ErrLocalRootDeleted;
  }
  if (!info->IsDir()) {
    log.Errorf("本地同步根目录已变成了文件: %v", root);
    return ErrLocalRootDeleted;
  }
  for (const OpenFileId& f : openFiles) {
    auto now = platform::Lstat(f.path);
    // A file that can no longer be read counts as replaced too. With inode 10 recorded, finding
    // inode 12 at the same path fails the root; an empty list skips this check.
    if (!now.ok() || now->device != f.device || now->inode != f.inode) {
      log.Errorf("本地同步根目录中的数据库已不是打开的数据库, 目录可能已被替换或卸载: %v (%v)",
                 root, f.path);
      return ErrLocalRootDeleted;
    }
  }
  return {};
}

}  // namespace syncagent::core
