// The upload task: one regular local file to the service, optionally encrypted, with the resume
// records of a multipart upload kept in the task repository.

#include "fs/hash_tool.h"
#include "fs/io.h"
#include "transfer/local_source.h"
#include "transfer/names.h"
#include "transfer/task_kinds.h"
#include "util/clock.h"
#include "util/format.h"

namespace syncagent::transfer {

namespace {

constexpr int64_t kResumeMinSize = 4 * 1024 * 1024;

// The resume callbacks of the object-store road, keyed by the task's id.
fs::S3StorageCallbacks resumeCallbacks(std::shared_ptr<store::TaskRepo> repo,
                                       const store::TaskItem& item, std::string dest,
                                       util::Logger log) {
  const int64_t id = item.TaskId;
  fs::S3StorageCallbacks cbs;
  cbs.resumeLast = [repo, id]() -> util::Result<fs::UploadResume> {
    auto upload = repo->GetUpload(id);
    if (!upload.ok()) return upload.error();
    auto etags = repo->GetEtags(id);
    if (!etags.ok()) return etags.error();
    return fs::UploadResume{*upload, *etags};
  };
  cbs.callbackCreate = [repo, id, hash = item.Hash, size = item.Size](
                           const std::string& uploadId, const std::string& key,
                           const std::string& bucket, const std::string& endpoint) {
    int64_t now = util::Clock::Default()->NowUnix();
    model::Upload u{hash, uploadId, endpoint, bucket, key, size, 0, now, now};
    // A new upload replaces an earlier one: its parts belong to an upload that is given up.
    if (util::Error err = repo->DelEtags(id); !err.ok()) return err;
    return repo->SetUpload(store::UploadTask{id, u});
  };
  cbs.callbackBlockFinish = [repo, id](const std::string& uploadId, int64_t part,
                                       const std::string& etag) {
    model::S3etag e;
    e.S3UploadId = uploadId;
    e.MultipartIndex = part;
    e.Etag = etag;
    e.CreatedAt = util::Clock::Default()->NowUnix();
    return repo->SetEtag(id, e);
  };
  cbs.callbackComplete = [repo, id, dest, log](const std::string&) {
    if (util::Error err = repo->DelUpload(id); !err.ok()) {
      log.Errorf("删除上传记录失败: absLocalPath=%v, destPath=%v, err: %v", dest, dest, err);
      return err;
    }
    if (util::Error err = repo->DelEtags(id); !err.ok()) {
      log.Errorf("删除上传etag记录失败: absLocalPath=%v, destPath=%v, err: %v", dest, dest, err);
      return err;
    }
    return util::Error();
  };
  return cbs;
}

}  // namespace

util::Error uploadTask::run() {
  const model::Path abs = session_->GetLocalAbsPath(item_.Path);
  if (util::Error err = checkLocalPath(abs); !err.ok()) return err;
  auto name = remoteNameOf(item_);
  if (!name.ok()) return name.error();
  if (item_.ParentFileID < 0) {
    return NewPermanentError(util::Error(util::Format("云端父目录未知: %v", abs)));
  }

  // The descriptor read below is the one examined here: a link or pipe swapped in later is never
  // read, and the times compared are those of the file uploaded.
  auto src = localFs_->OpenRegularFile(abs);
  if (!src.ok()) {
    log_.Errorf("上传文件前,获取文件信息出错: path:%v, error:%v", abs, src.error());
    if (src.error().Is(fs::ErrNotRegularFile)) return NewPermanentError(src.error());
    return src.error();
  }
  // The content counts (modification time and size); the change time may have moved with a
  // chmod since the task was made. What is recorded afterwards is the descriptor's status: the
  // file as it was read.
  if (!model::SameLocalTimes(src->Times(), store::TimesOf(item_), false) ||
      src->stat.size != item_.Size) {
    log_.Errorf("上传文件前,文件已经改变: path:%v", abs);
    return NewPermanentError(util::Error(util::Format("文件已经改变: path:%v", abs)));
  }
  store::SetLocalTimes(item_, src->Times());
  item_.Inode = src->stat.inode;

  std::unique_ptr<EncryptedCopy> copy;
  platform::File* input = &src->file;
  if (item_.Encrypt) {
    auto pair = remoteFs_->GetEncryptKeyPair();
    if (!pair.ok()) return pair.error();
    if (!pair->IsValid()) return util::Error("服务返回的文件密钥无效");
    item_.EncryptKeyPair = *pair;
    auto made = EncryptedCopy::Make(ctx_, localFs_, src->file, session_->EncryptTempDir(),
                                    pair->Key(), pair->IV(), remoteFs_->HashMethod());
    if (!made.ok()) return made.error();
    copy = std::move(*made);
    item_.Hash = copy->Hash();
    item_.Size = copy->Size();
    input = &copy->File();
  } else if (item_.Hash.empty()) {
    auto bar = session_->newProgressbar(item_.Summary(), core::TaskStage::ComputeHash, nullptr);
    auto digest = fs::NewHashTool(localFs_)->ComputeHashOf(ctx_, remoteFs_->HashMethod(), src->file,
                                                           item_.Size, bar->IOCallback());
    if (!digest.ok()) {
      log_.Errorf("计算文件hash值出错: file: %v, error: %v", abs, digest.error());
      return digest.error();
    }
    item_.Hash = digest->Digest();
    if (auto at = src->file.Seek(0, platform::Whence::kStart); !at.ok()) return at.error();
  }

  auto bar = session_->newProgressbar(item_.Summary(), core::TaskStage::Transferring,
                                      [this](int p, int64_t) { item_.Progress = p; });
  const model::RemotePath parent(item_.Path.Parent(), item_.ParentFileID);
  const std::string dest =
      session_->GetRemoteAbsPath(model::RemotePath(item_.Path.Parent(), -1, -1))
          .NewChild(*name)
          .String();
  fs::UploadCallbacks cbs;
  cbs.callbackIO = bar->IOCallback();
  // Resume records cost database writes per part; below this size an interrupted upload simply
  // starts again.
  if (item_.Size >= kResumeMinSize) {
    cbs.s3Storage = resumeCallbacks(session_->GetTaskRepo(), item_, dest, log_);
  }
  const model::Hash hash(remoteFs_->HashMethod(), item_.Hash);

  fs::FileStream stream(ctx_, *input);
  auto uploaded = remoteFs_->Upload(ctx_, stream, item_.Size, hash, parent, *name, cbs);
  if (!uploaded.ok() && fs::IsExistError(uploaded.error())) {
    // A remote directory holds the name: it is moved aside under a conflict name, then the file
    // takes its place. A file of that name gets a new version instead, which the service keeps.
    auto entry = remoteFs_->GetFileInfoWithRelativePath(parent, model::NewPath(*name));
    if (entry.ok() && entry->IsDir()) {
      auto moved = moveAsideRemote(*remoteFs_, *entry);
      if (!moved.ok()) return moved.error();
      if (util::Error err = stream.Seek(0); !err.ok()) return err;
      uploaded = remoteFs_->Upload(ctx_, stream, item_.Size, hash, parent, *name, cbs);
    }
  }
  if (!uploaded.ok()) {
    log_.Errorf("上传文件失败: %v->%v, error: %v", abs, dest, uploaded.error());
    return uploaded.error();
  }
  if (item_.Encrypt) {
    if (util::Error err = remoteFs_->BindFileWithEncryptKey(uploaded->FileID, item_.EncryptKeyPair);
        !err.ok()) {
      log_.Errorf("failed to bind file and its encrypt key: %v", err);
      return err;
    }
  }
  item_.FileID = uploaded->FileID;
  item_.VersionID = uploaded->VersionID;
  item_.RemoteModTime = uploaded->ModTime;
  item_.ParentFileID = uploaded->ParentFileID;
  log_.Debugf("成功上传文件: %v->%v", abs, dest);
  return {};
}

}  // namespace syncagent::transfer
