// The transfer controller: requests expanded into task rows, one background thread per request.
// Entries that can get no task — a local entry that is neither a regular file nor a directory, a
// local name holding "\\", a local name that differs from a sibling only by letter case, a remote
// name that is not one safe path component, a requested new name that is not one — are skipped,
// each with a failed sync-log row, and never become part of a path.
#include <algorithm>
#include <chrono>
#include <map>

#include "core/sync_errors.h"
#include "fs/remote_fs.h"
#include "fs/safe_names.h"
#include "i18n/i18n.h"
#include "platform/file.h"
#include "sdk/api.h"
#include "transfer/download_partial.h"
#include "transfer/file_transfer_impl.h"
#include "util/format.h"
#include "util/name_form.h"

namespace syncagent::transfer {

namespace {

constexpr int32_t kListLimit = 1000;

}  // namespace

util::Error fileTransferImpl::ProcessTransferRequest(const TransferRequest& req) {
  switch (req.Direction) {
    case model::Direction::Up:
      if (req.Dest.FileId < 0) return util::Error("dest folder file id is not set");
      break;
    case model::Direction::Down:
      if (!fs::IsAcceptableAbsolutePath(req.Dest.DirPath)) {
        return util::Error(util::Format("本地目标目录无效: %q", req.Dest.DirPath));
      }
      break;
    case model::Direction::None:
      return util::Error(util::Format("无效的传输方向: %q", req.Direction));
  }
  // A stop in progress ends first, so that it does not cut the new request short. A controller
  // stopped by Stop (the user's stop of the queue) stays stopped: the request is stored and runs
  // after the next Start. Only one that was never started is started by a request.
  waitWhileStopping();
  if (!stoppedByStop()) Start();
  startExpansion(req);
  scheduleToRun();
  return {};
}

void fileTransferImpl::startExpansion(TransferRequest req) {
  joinFinishedExpansions();
  auto exp = std::make_shared<expansion>();
  exp->ctx = lifeCtx_.WithCancel();
  {
    // Counted before any row is stored: no prune may run until the tree is complete.
    std::lock_guard<std::mutex> lock(pruneMu_);
    ++activeExpansions_;
  }
  std::lock_guard<std::mutex> lock(expMu_);
  exp->thread = std::thread([this, exp, req = std::move(req)] {
    if (req.Direction == model::Direction::Up) {
      expandUpload(exp->ctx, req);
    } else {
      expandDownload(exp->ctx, req);
    }
    exp->done = true;
    endExpansion();
  });
  expansions_.push_back(exp);
}

void fileTransferImpl::endExpansion() {
  // A directory that failed (or was cancelled) while its request was still being expanded took
  // only the children stored by then; the ones stored after it lost their parent. Swept while
  // this expansion still counts, so that the loop cannot report "idle" before they are gone.
  removeOrphans(util::Error("父目录操作失败"));
  {
    std::lock_guard<std::mutex> lock(pruneMu_);
    --activeExpansions_;
  }
  prune(true);
  wake();
  scheduleToRun();
}

void fileTransferImpl::joinFinishedExpansions() {
  std::lock_guard<std::mutex> lock(expMu_);
  for (auto it = expansions_.begin(); it != expansions_.end();) {
    if ((*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = expansions_.erase(it);
    } else {
      ++it;
    }
  }
}

void fileTransferImpl::CancelAllTask() {
  {
    // Every expansion has seen its cancellation before the rows go: none stores a row after.
    std::lock_guard<std::mutex> lock(expMu_);
    for (auto& e : expansions_) e->ctx.Cancel();
    for (auto& e : expansions_) {
      if (e->thread.joinable()) e->thread.join();
    }
    expansions_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(runMu_);
    pendingRetry_.clear();
    for (auto it = retry_.begin(); it != retry_.end();) {
      it = running_.count(it->first) ? std::next(it) : retry_.erase(it);
    }
  }
  ++cancelAllGeneration_;
  // Downloads that were cut short keep a partial file beside their target: gone with the rows.
  removeRecordedDownloads(
      *localFs_, *repo_, [](const model::Path& p) { return p; }, log_);
  if (util::Error err = repo_->DeleteAllTask(); !err.ok()) {
    log_.Errorf("failed to delete all task: %v", err);
  }
  wake();
}

util::Result<int64_t> fileTransferImpl::storeRow(const store::Task& row) {
  auto stored = repo_->CreateTask(row);
  if (!stored.ok()) return stored.error();
  wake();  // a row under a finished parent can run at once
  return stored->Id;
}

void fileTransferImpl::reportSkipped(const std::string& path, model::FileType type,
                                     const model::Direction& direction,
                                     const std::string& message) {
  log_.Errorf("skipped %q: %v", path, message);
  // The path is kept as text: a name holding "\\" must not be rewritten into another path.
  store::TaskSummaryInfo summary;
  summary.Path = path;
  size_t slash = path.find_last_of('/');
  summary.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  summary.FileType = type == model::FileTypeDirectory ? type : model::FileTypeFile;
  summary.Direction = direction;
  summary.Instruction = model::Instruction::New;
  storeJobHistory(summary, message);
  session_->NoticeTaskFinish(summary, false);
}

void fileTransferImpl::expandUpload(const util::Context& ctx, const TransferRequest& req) {
  store::Task root;
  root.FileType = model::FileTypeDirectory;
  root.Status = store::TaskStatusSuccess;
  root.FileID = req.Dest.FileId;
  auto rootId = storeRow(root);
  if (!rootId.ok()) {
    log_.Errorf("failed to store root task: %v", rootId.error());
    return;
  }
  for (const auto& item : req.Items) {
    if (ctx.Done()) return;
    if (!fs::IsAcceptableAbsolutePath(item.Path)) {
      reportSkipped(item.Path, model::FileTypeFile, model::Direction::Up,
                    util::Format("本地路径无效: %q", item.Path));
      continue;
    }
    if (!item.NewName.empty() && !model::IsSafeName(item.NewName)) {
      reportSkipped(item.Path, model::FileTypeFile, model::Direction::Up,
                    util::Format("不安全的文件名: %q", item.NewName));
      continue;
    }
    expandLocal(ctx, model::NewPath(item.Path), *rootId, item.AutoRename, item.NewName,
                req.Encrypt);
  }
}

void fileTransferImpl::expandLocal(const util::Context& ctx, const model::Path& path,
                                   int64_t parentId, bool autoRename, const std::string& newName,
                                   bool encrypt) {
  if (ctx.Done()) return;
  auto info = localFs_->GetFileInfo(path);
  if (!info.ok()) {
    log_.Errorf("failed to query file info of upload-target file '%v' is not found", path);
    reportSkipped(path.String(), model::FileTypeFile, model::Direction::Up, info.error().String());
    return;
  }
  if (info->FileType != model::FileTypeFile && info->FileType != model::FileTypeDirectory) {
    // Links (whatever they point to), pipes, sockets and devices are never read.
    reportSkipped(path.String(), model::FileTypeFile, model::Direction::Up,
                  util::Format("不是普通文件或目录, 已跳过: %v", path));
    return;
  }
  // A name that is not valid UTF-8 or holds a control character would reach the service mangled
  // (or as another name): it stays here and is reported.
  if (std::string why = fs::UnsendableLocalName(newName.empty() ? info->Filename : newName);
      !why.empty()) {
    reportSkipped(path.String(), info->FileType, model::Direction::Up, why);
    return;
  }
  store::Task row;
  row.ParentId = parentId;
  row.Path = path.String();
  row.Name = newName.empty() ? info->Filename : newName;
  row.FileType = info->FileType;
  row.Instruction = model::Instruction::New;
  row.Direction = model::Direction::Up;
  row.AutoRename = autoRename;
  row.Status = store::TaskStatusWait;
  if (!info->IsDir()) {
    row.Size = info->Size;
    row.LocalModTime = info->ModTime;
    row.LocalModTimeNs = info->ModTimeNs;
    row.LocalChangeTimeNs = info->ChangeTimeNs;
    row.Encrypt = encrypt;
    if (auto id = storeRow(row); !id.ok()) log_.Errorf("failed to store task: %v", id.error());
    return;
  }
  auto dirId = storeRow(row);
  if (!dirId.ok()) {
    log_.Errorf("failed to store task: %v", dirId.error());
    return;
  }
  auto names = listLocalNames(ctx, path);
  if (!names.ok()) {
    log_.Errorf("failed to store task: %v", names.error());
    return;
  }
  // The service folds letter case (and Unicode composition): of names equal but for those only
  // the first (in byte order) goes up, the others are reported instead of overwriting it.
  std::sort(names->begin(), names->end());
  std::map<std::string, std::string> byFold;
  for (const auto& name : *names) {
    if (ctx.Done()) return;
    std::string shown = path.String() + "/" + name;
    if (name.find('\\') != std::string::npos) {
      reportSkipped(shown, model::FileTypeFile, model::Direction::Up,
                    util::Format("文件名含有反斜杠, 已跳过: %q", name));
      continue;
    }
    auto [it, fresh] = byFold.emplace(util::NameKey(name), name);
    if (!fresh) {
      reportSkipped(shown, model::FileTypeFile, model::Direction::Up,
                    util::Format("与同目录的 %q 仅大小写不同, 已跳过", it->second));
      continue;
    }
    expandLocal(ctx, path.NewChild(name), *dirId, autoRename, "", encrypt);
  }
}

util::Result<std::vector<std::string>> fileTransferImpl::listLocalNames(const util::Context& ctx,
                                                                        const model::Path& dir) {
  auto entries = localFs_->List(ctx, dir, [&](const std::string& message) {
    progress_->ScanMessage(dir.String() + " " + message);
  });
  if (!entries.ok()) return entries.error();
  std::vector<std::string> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(std::move(e.Filename));
  return out;
}

void fileTransferImpl::expandDownload(const util::Context& ctx, const TransferRequest& req) {
  store::Task root;
  root.FileType = model::FileTypeDirectory;
  root.Status = store::TaskStatusSuccess;
  auto rootId = storeRow(root);
  if (!rootId.ok()) {
    log_.Errorf("failed to store root task: %v", rootId.error());
    return;
  }
  const model::Path folder = model::NewPath(req.Dest.DirPath);
  for (const auto& item : req.Items) {
    if (ctx.Done()) return;
    auto info = remoteFs_->GetFileInfo(item.FileId);
    if (!info.ok()) {
      log_.Errorf("failed to query file info: %v", info.error());
      reportSkipped(
          folder.String(), model::FileTypeFile, model::Direction::Down,
          util::Format("failed to query file info: id=%v, %v", item.FileId, info.error()));
      continue;
    }
    expandRemote(ctx, *info, *rootId, folder, item.AutoRename, item.NewName);
  }
}

void fileTransferImpl::expandRemote(const util::Context& ctx, const model::RemoteFileInfo& info,
                                    int64_t parentId, const model::Path& folder, bool autoRename,
                                    const std::string& newName) {
  if (ctx.Done()) return;
  const std::string name = newName.empty() ? info.Filename : newName;
  if (!model::IsSafeName(name)) {
    // The name is never joined to the folder: the row names the folder, the message the name.
    reportSkipped(folder.String(), info.IsDir() ? model::FileTypeDirectory : model::FileTypeFile,
                  model::Direction::Down, util::Format("不安全的文件名, 已跳过: %q", name));
    return;
  }
  const model::Path target = folder.NewChild(name);
  if (info.FileType != model::FileTypeFile && info.FileType != model::FileTypeDirectory) {
    reportSkipped(target.String(), model::FileTypeFile, model::Direction::Down,
                  util::Format("无法下载的云端条目类型, 已跳过: %v", info.Path));
    return;
  }
  store::Task row;
  row.ParentId = parentId;
  row.Path = target.String();
  row.Name = name;
  row.FileType = info.FileType;
  row.FileID = info.FileID;
  row.VersionID = info.VersionID;
  row.RemoteModTime = info.ModTime;
  row.Instruction = model::Instruction::New;
  row.Direction = model::Direction::Down;
  row.AutoRename = autoRename;
  row.Status = store::TaskStatusWait;
  if (!info.IsDir()) {
    row.Size = info.Size;
    row.LocalModTime = info.ModTime;
    row.Hash = info.Hash.String();
    row.Encrypt = !info.KeyId.empty();
    row.KeyId = info.KeyId;
    row.EncryptionKey = info.EncryptionKey;
    if (auto id = storeRow(row); !id.ok()) log_.Errorf("failed to store task: %v", id.error());
    return;
  }
  auto dirId = storeRow(row);
  if (!dirId.ok()) {
    log_.Errorf("failed to store task: %v", dirId.error());
    return;
  }
  auto entries = listRemote(ctx, info, target);
  if (!entries.ok()) {
    log_.Errorf("failed to store task: %v", entries.error());
    return;
  }
  for (const auto& entry : *entries) expandRemote(ctx, entry, *dirId, target, autoRename, "");
}

// The entries of a remote folder, paged as the remote adapter pages them, but with the entries
// whose names are unsafe reported here (against the local folder they would land in) instead of
// being dropped silently.
util::Result<std::vector<model::RemoteFileInfo>> fileTransferImpl::listRemote(
    const util::Context& ctx, const model::RemoteFileInfo& dir, const model::Path& target) {
  auto api = holder_->Api();
  std::vector<model::RemoteFileInfo> out;
  int64_t read = 0;
  for (int32_t offset = 0;; offset += kListLimit) {
    if (util::Error err = ctx.Err(); !err.ok()) return err;
    auto page = api->GetFileList(ctx, sdk::FileListOp{dir.FileID, offset, kListLimit, 0, 1});
    if (!page.ok()) return page.error();
    for (const auto& entry : page->List) {
      ++read;
      if (!model::IsSafeName(entry.FileName)) {
        reportSkipped(
            target.String(), entry.FileType > 0 ? model::FileTypeDirectory : model::FileTypeFile,
            model::Direction::Down, util::Format("不安全的文件名, 已跳过: %q", entry.FileName));
        continue;
      }
      sdk::PathStack stack = page->PathStack;
      stack.Tuples.push_back({entry.Id, entry.FileType, entry.FileName});
      out.push_back(fs::ToRemoteFileInfo(entry, stack));
    }
    if (page->TotalCount > read) {
      progress_->ScanMessage(dir.Path.String() + " " +
                             util::Format(i18n::Tr("获取云端文件列表: 已读取 %v,剩余 %v"), read,
                                          page->TotalCount - read));
    }
    if (static_cast<int32_t>(page->List.size()) < kListLimit) return out;
  }
}

}  // namespace syncagent::transfer
