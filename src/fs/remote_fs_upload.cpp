// RemoteFs upload: flash by content hash first, then the direct road ("Local") or the
// object-store multipart road ("Standard-Oss") with resume through the caller's callbacks.
#include "fs/remote_fs_impl.h"
#include "i18n/i18n.h"
#include "sdk/errors.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::fs {

namespace {

const util::Logger log("RemoteFs");

// The upload source seen by the client: counts the bytes read and reports progress after every
// read without error. Seeking passes through and leaves the count alone.
class wrapFileImpl final : public sdk::SeekableReader {
 public:
  // Keeps a reference to `file`, not a copy, so the caller's reader must outlive every holder of
  // this wrapper.
  wrapFileImpl(util::SeekableReader& file, int64_t totalSize, IOCallback callback)
      : file_(file), totalSize_(totalSize), callback_(std::move(callback)) {}

  // A failed read returns before the count and the callback. For a 10-byte file read as 4, 4 and 2
  // bytes, the callback gets (10, 4, 4), (10, 8, 4) and (10, 10, 2): total, sum so far, this read.
  util::Result<size_t> Read(char* buf, size_t n) override {
    auto r = file_.Read(buf, n);
    if (!r.ok()) return r;
    nowSize_ += static_cast<int64_t>(*r);
    if (callback_) callback_(totalSize_, nowSize_, static_cast<int64_t>(*r));
    return r;
  }
  util::Error Seek(int64_t offset) override { return file_.Seek(offset); }

 private:
  util::SeekableReader& file_;
  int64_t totalSize_;
  int64_t nowSize_ = 0;
  IOCallback callback_;
};

// Whether the caller's resume record may continue this content's multipart upload.
bool resumable(const model::Upload& u, const std::string& digest) {
  // The key and the upload id together name the multipart upload, so one without the other is
  // useless. The hash must match as well, or blocks of older content would be joined with blocks
  // of the present file.
  return !u.ObjectKey.empty() && !u.S3UploadId.empty() && u.Hash == digest;
}

}  // namespace

util::Result<model::RemoteFileInfo> remoteFsImpl::Upload(
    const util::Context& ctx, util::SeekableReader& file, int64_t size, const model::Hash& hash,
    const model::RemotePath& parent, const std::string& name, const UploadCallbacks& callbacks) {
  const std::string& digest = hash.Digest();
  sdk::FileFlashInput flash{digest, name, parent.FileID, 1, 0};
  // Sends only the digest, name and parent. Any error here, not just unknown content, leads on to
  // a real upload, so it is logged at debug level and not returned.
  if (auto r = api_->FileFlash(flash); r.ok()) {
    return ToRemoteFileInfo(r->Metadata, r->PathStack);
  } else {
    log.V(2).Debugf("秒传未成功, 改为上传: name=%v, err=%v", name, r.error());
  }

  // Shared by both roads, so progress is counted the same way whichever one reads the file.
  auto body = std::make_shared<wrapFileImpl>(file, size, callbacks.callbackIO);
  // Starts as an error, so a storage type that matches neither branch can never pass for a created
  // file.
  util::Result<sdk::FileMetadata> created = util::Error("storageType未设置");
  if (storageType_ == kStorageTypeOss) {
    created = uploadOss(ctx, body, size, digest, parent, name, callbacks.s3Storage);
  } else if (storageType_ == kStorageTypeLocal) {
    created = api_->Upload(ctx, {body, digest, name, parent.FileID, size, true});
  } else {
    SYNCAGENT_ASSERT(false, "storageType未设置");
  }
  if (!created.ok()) {
    // Callers get one cancellation value whatever form the client reported it in; other errors
    // pass through unchanged.
    if (IsCancellation(created.error())) return util::ErrCanceled;
    return created.error();
  }
  return ToRemoteFileInfo(created->Metadata, created->PathStack);
}

util::Result<sdk::FileMetadata> remoteFsImpl::uploadOss(const util::Context& ctx,
                                                        std::shared_ptr<sdk::SeekableReader> body,
                                                        int64_t size, const std::string& digest,
                                                        const model::RemotePath& parent,
                                                        const std::string& name,
                                                        const S3StorageCallbacks& cbs) {
  // Doubles as the flag for resuming: it stays empty unless a record passes resumable().
  std::string resumedId;
  sdk::S3MultipartUpload resumed;
  std::map<int64_t, sdk::S3BlockInfo> blocks;
  if (cbs.resumeLast) {
    auto last = cbs.resumeLast();
    // Returning here skips the clean-up at the end, so a record that could not be read is not
    // cleared either.
    if (!last.ok()) {
      return util::Error::WithCause(
          util::Format(i18n::Tr("获取断点上传数据出错: %v"), last.error()), last.error());
    }
    if (resumable(last->upload, digest)) {
      resumedId = last->upload.S3UploadId;
      resumed.UploadId = last->upload.S3UploadId;
      resumed.ObjectKey = last->upload.ObjectKey;
      resumed.Bucket = last->upload.S3Bucket;
      resumed.Endpoint = last->upload.Endpoint;
      // Keyed by part number: the order of the etags does not matter, and a repeated number keeps
      // the last one.
      for (const auto& e : last->etags) {
        blocks[e.MultipartIndex] = sdk::S3BlockInfo{e.Etag, e.Md5, e.MultipartIndex};
      }
    } else if (last->upload.IsValid()) {
      log.Infof("断点上传记录与文件不符, 重新上传: name=%v", name);
    }
  }

  // Wrapped in a lambda so that each early return inside still reaches the decision about the
  // resume record below.
  util::Result<sdk::FileMetadata> result = [&]() -> util::Result<sdk::FileMetadata> {
    sdk::S3UploaderBuilder builder = api_->NewS3UploaderBuilder(ctx);
    builder.SetFileInfo(body, name, size, digest, parent.FileID)
        .SetCallbackCreate(cbs.callbackCreate)
        .SetCallbackBlockFinish(cbs.callbackBlockFinish)
        .SetCallbackComplete(cbs.callbackComplete);
    if (!resumedId.empty()) builder.SetS3MultipartUpload(resumed).SetUploadedBlocks(blocks);
    auto uploader = builder.Create();
    if (!uploader.ok()) {
      return util::Error::WithCause(util::Format(i18n::Tr("创建s3上传失败: %v"), uploader.error()),
                                    uploader.error());
    }
    auto created = (*uploader)->Upload();
    if (!created.ok()) return created.error();
    // The service's size must equal the local one. With 100 bytes here and 90 there the upload
    // fails, and as that is neither a cancellation nor a network error, the record is cleared and
    // the next attempt starts afresh.
    if (created->Metadata.FileSize != size) {
      return util::Error(
          util::Format(i18n::Tr("文件大小不一致: %v"),
                       util::Format("local=%v, remote=%v", size, created->Metadata.FileSize)));
    }
    return created;
  }();

  // A finished or definitively failed upload clears the caller's resume record; a cancelled one,
  // or one broken by the network, keeps it for the next attempt.
  const sdk::SdkError* s = result.ok() ? nullptr : sdk::AsSdkError(result.error());
  bool keep = !result.ok() &&
              (IsCancellation(result.error()) || (s != nullptr && s->IsNetworkBrokenError()));
  if (!keep && cbs.callbackComplete) {
    // A record that cannot be cleared is only logged: the outcome of the upload itself stands.
    if (auto err = cbs.callbackComplete(resumedId); !err.ok()) {
      log.Warningf("清除断点上传记录出错: name=%v, err=%v", name, err);
    }
  }
  return result;
}

}  // namespace syncagent::fs
