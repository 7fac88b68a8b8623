// The download task: one remote file to a local path, never replacing what is there. The content
// goes to a hidden partial file next to the target (the remote adapter adds its own temporary
// suffix while writing) and is moved into place only when complete, with a rename that refuses
// to replace an entry that appeared meanwhile.
#include <chrono>

#include "fs/cipher.h"
#include "fs/hash_tool.h"
#include "platform/file.h"
#include "transfer/download_partial.h"
#include "transfer/local_source.h"
#include "transfer/names.h"
#include "transfer/task_kinds.h"
#include "util/clock.h"
#include "util/format.h"

namespace syncagent::transfer {

namespace {

// Progress records are written at most this often, or after this many bytes, whichever first.
constexpr std::chrono::seconds kRecordInterval{1};
constexpr int64_t kRecordBytes = 4 * 1024 * 1024;
// Entries that keep appearing at the target between the download and its rename.
constexpr int kPlaceAttempts = 5;

// The decryptor's input: fails with the context's error once the task is cancelled.
class ctxReader final : public util::Reader {
 public:
  ctxReader(const util::Context& ctx, util::Reader& in) : ctx_(ctx), in_(in) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (util::Error err = ctx_.Err(); !err.ok()) return err;
    return in_.Read(buf, n);
  }

 private:
  const util::Context& ctx_;
  util::Reader& in_;
};

}  // namespace

// A copy folder's update names the local file it replaces by the inode and times the journal
// recorded for it (the change time included, where known); a file that still has them was
// written by the agent and not touched since.
bool downloadTask::isRecorded(const model::LocalFileInfo& info) const {
  bool replacing = item_.Instruction == model::Instruction::Update ||
                   item_.Instruction == model::Instruction::ChangeType;
  return replacing && !item_.AutoRename && item_.Inode != 0 && item_.LocalModTime > 0 &&
         info.FileType == model::FileTypeFile && info.Inode == item_.Inode &&
         model::SameLocalTimes(model::TimesOf(info), store::TimesOf(item_));
}

// Makes way at `target`. Returns true when the local file already holds the remote content (it
// is then kept as it is and nothing is downloaded). Anything else there is moved aside under a
// conflict name, or, for an item that asks for renaming, `target` becomes a free name.
util::Result<bool> downloadTask::clearTarget(model::Path& target) {
  auto st = localFs_->GetFileInfo(target);
  if (!st.ok()) {
    if (localFs_->IsNoSuchFileError(st.error())) return false;
    return st.error();
  }
  if (st->FileType == model::FileTypeFile && !item_.Encrypt && !item_.Hash.empty()) {
    auto local = localFs_->OpenRegularFile(target);
    if (local.ok() && local->stat.size == item_.Size) {
      auto digest = fs::NewHashTool(localFs_)->ComputeHashOf(ctx_, remoteFs_->HashMethod(),
                                                             local->file, local->stat.size);
      if (digest.ok() && model::Hash(remoteFs_->HashMethod(), digest->Digest())
                             .Equal(model::Hash(remoteFs_->HashMethod(), item_.Hash))) {
        return true;
      }
    }
  }
  if (isRecorded(*st)) {
    // The file this item's earlier download left there, unchanged since: it is replaced when the
    // new content is in place.
    replaceRecorded_ = true;
    return false;
  }
  if (item_.AutoRename && !st->IsDir()) {
    auto free = freeLocalName(*localFs_, target);
    if (!free.ok()) return free.error();
    target = *free;
    return false;
  }
  auto moved = moveAsideLocal(*localFs_, target);
  if (!moved.ok()) {
    log_.Errorf("无法重命名本地目录: %v", moved.error());
    return util::Error::WithCause(util::Format("无法重命名本地目录: %v", moved.error()),
                                  moved.error());
  }
  log_.Infof("本地已有同名文件, 已改名为: %v -> %v", target, *moved);
  return false;
}

// Replaces the file this item's earlier download left at `target`: the old one goes to the
// session's trash first (and comes back when the new one cannot take its place).
util::Error downloadTask::replaceRecorded(const model::Path& part, const model::Path& target) {
  fs::TrashedEntry old;
  util::Error err;
  // Without a trash the rename replaces the old file in one step.
  if (auto trash = session_->LocalTrash(); trash && trash->Enabled()) {
    err = fs::DiscardLocalEntry(trash.get(), target.String(), session_->TrashRoot(), &old);
  }
  if (err.ok()) err = localFs_->Move(part, target);
  if (!err.ok()) {
    if (!old.TrashPath.empty()) {
      if (util::Error back = fs::RestoreTrashed(old); !back.ok()) {
        log_.Errorf("放回被替换的文件失败: %v -> %v: %v", old.TrashPath, target, back);
      }
    }
    localFs_->Remove(part);
  }
  return err;
}

// Moves the finished partial file to `target` without replacing anything: an entry that appeared
// at the target meanwhile is moved aside (or the download takes a free name).
util::Error downloadTask::placeDownloaded(const model::Path& part, model::Path& target) {
  util::Error err;
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    if (replaceRecorded_) {
      auto st = localFs_->GetFileInfo(target);
      if (st.ok() && isRecorded(*st)) return replaceRecorded(part, target);
    }
    err = localFs_->MoveNoReplace(part, target);
    if (err.ok() || !platform::IsExist(err)) break;
    auto same = clearTarget(target);
    if (!same.ok()) {
      err = same.error();
      break;
    }
    if (*same) {
      localFs_->Remove(part);
      return {};
    }
  }
  if (!err.ok()) localFs_->Remove(part);
  return err;
}

util::Error downloadTask::run() {
  model::Path target = session_->GetLocalAbsPath(item_.Path);
  if (util::Error err = checkLocalPath(target); !err.ok()) return err;
  if (item_.FileID <= 0) {
    return NewPermanentError(util::Error(util::Format("下载任务没有云端文件: %v", target)));
  }
  auto dir = localFs_->GetFileInfo(target.Parent());
  if (!dir.ok() || !dir->IsDir()) {
    return NewPermanentError(util::Error(util::Format("本地目录不存在: %v", target.Parent())));
  }
  const model::RemotePath source =
      session_->GetRemoteAbsPath(model::RemotePath(item_.Path, item_.FileID, item_.VersionID));

  auto same = clearTarget(target);
  if (!same.ok()) return same.error();
  if (!*same) {
    auto bar = session_->newProgressbar(item_.Summary(), core::TaskStage::Transferring,
                                        [this](int p, int64_t) { item_.Progress = p; });
    fs::Translator translator = fs::CopyTranslator;
    if (item_.Encrypt) {
      auto plain = remoteFs_->DecryptKey(item_.FileID, item_.EncryptKeyPair);
      if (!plain.ok()) {
        log_.Errorf("failed to create decrypt translator: %v", plain.error());
        return plain.error();
      }
      if (!plain->IsValid()) return NewPermanentError(util::Error("文件密钥无效"));
      item_.EncryptKeyPair = *plain;
      auto dec = fs::NewAESDecryptor(plain->Key(), plain->IV());
      if (!dec.ok()) return NewPermanentError(dec.error());
      std::shared_ptr<fs::Decryptor> decryptor = std::move(*dec);
      translator = [this, decryptor](util::Reader& from, util::Writer& to) {
        ctxReader in(ctx_, from);
        return decryptor->Decrypt(in, to);
      };
    }

    auto repo = session_->GetTaskRepo();
    const int64_t id = item_.TaskId;
    // The first record is written a second or 4 MiB after the start: a small file is done
    // before it would be worth one.
    auto lastAt = std::chrono::steady_clock::now();
    int64_t lastBytes = 0;
    // Whether this task has a resume row (found at the start or written since): only then is
    // there one to delete at the end, which spares a small file's download a journal write.
    bool recorded = false;
    fs::DownloadCallbacks cbs;
    cbs.callbackIO = bar->IOCallback();
    if (!item_.Hash.empty()) cbs.expectHash = model::ParseHash(item_.Hash);
    if (!item_.Encrypt && !item_.Hash.empty()) {
      // Resume only a record of this very content. An encrypted download starts again from 0:
      // the record counts plain bytes, the range would be in cipher bytes, and CBC cannot
      // restart mid-stream.
      cbs.resumeLast = [&]() -> util::Result<model::Download> {
        auto rec = repo->GetDownload(id);
        if (!rec.ok()) return rec.error();
        if (*rec != model::Download{}) recorded = true;
        if (rec->Hash != item_.Hash || rec->FileSize != item_.Size) return model::Download{};
        return *rec;
      };
      cbs.callbackBlockFinish = [&](int64_t done) -> util::Error {
        auto now = std::chrono::steady_clock::now();
        if (now - lastAt < kRecordInterval && done - lastBytes < kRecordBytes) return {};
        lastAt = now;
        lastBytes = done;
        model::Download d{item_.Hash, item_.Size, done, 0, util::Clock::Default()->NowUnix()};
        recorded = true;  // a failed write may still have reached the table
        if (util::Error err = repo->SetDownload(store::DownloadTask{id, d}); !err.ok()) {
          return util::Error(util::Format("保持下载进度失败: %v", err));
        }
        return {};
      };
      cbs.callbackComplete = [&]() {
        if (recorded) repo->DelDownload(id);
        return util::Error();
      };
      // Cut short by the network or a stop: what arrived stays for the next run, recorded now
      // (the progress above is written only now and then).
      cbs.keepPartial = [&](int64_t done) {
        model::Download d{item_.Hash, item_.Size, done, 0, util::Clock::Default()->NowUnix()};
        recorded = true;
        return repo->SetDownload(store::DownloadTask{id, d}).ok();
      };
    }
    const model::Path part = downloadPartPath(target, id);
    util::Error err = remoteFs_->Download(ctx_, source, item_.Size, part.String(), translator, cbs);
    if (!err.ok()) {
      log_.Errorf("下文件失败: %v->%v, error: %v", source, target, err);
      return err;
    }
    if (util::Error placed = placeDownloaded(part, target); !placed.ok()) {
      log_.Errorf("下文件失败: %v->%v, error: %v", source, target, placed);
      return placed;
    }
  }

  auto info = localFs_->GetFileInfo(target);
  if (!info.ok()) {
    log_.Errorf("下文件后,获取文件信息出错: %v, error: %v", target, info.error());
    return info.error();
  }
  item_.Path = target;
  item_.Inode = info->Inode;
  item_.Size = info->Size;
  store::SetLocalTimes(item_, model::TimesOf(*info));
  log_.Debugf("成功下载文件: %v->%v", source, target);
  return {};
}

}  // namespace syncagent::transfer
