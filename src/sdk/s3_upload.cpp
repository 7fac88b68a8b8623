// Multipart upload to the object store: the service creates the upload and hands out a
// pre-authorised request per block; blocks go straight to the store, in order, three attempts
// each; the completion's ETag is checked before the file entry is created.
#include <algorithm>

#include "sdk/crypto.h"
#include "sdk/errors.h"
#include "sdk/v3_impl.h"
#include "util/encoding.h"
#include "util/text_case.h"

namespace syncagent::sdk {

namespace {

// Being 64-bit keeps products such as 512 * 1024 * kMiB, which is 2^39, from overflowing an int.
constexpr int64_t kMiB = 1024 * 1024;
// Counts the first try as well as the repeats.
constexpr int kBlockAttempts = 3;

// Gives out at most the block's bytes of the underlying stream; fails once cancelled.
class BlockReader : public Reader {
 public:
  // The stream is shared and read from where it stands, so the caller must seek it to the block's
  // start first.
  BlockReader(util::Context ctx, std::shared_ptr<Reader> data, int64_t blockSize)
      : ctx_(std::move(ctx)), data_(std::move(data)), blockSize_(blockSize) {}
  // Returns 0 at the block's end even if the stream has more, which is how the sender sees the end
  // of the body. The context is tested at every call, so a cancellation takes effect between two
  // reads.
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (ctx_.Done()) return ctx_.Err();
    if (offset_ >= blockSize_) return size_t{0};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), blockSize_ - offset_));
    auto k = data_->Read(buf, n);
    // Counts the bytes really delivered, since a read may return fewer than asked.
    if (k.ok()) offset_ += static_cast<int64_t>(*k);
    return k;
  }

 private:
  util::Context ctx_;
  std::shared_ptr<Reader> data_;
  int64_t blockSize_;
  int64_t offset_ = 0;
};

// Removes every double quote, not just an outer pair.
std::string stripQuotes(std::string s) {
  std::erase(s, '"');
  return s;
}

std::string blocksJson(const std::map<int64_t, S3BlockInfo>& blocks) {
  // The ordered form keeps the blocks in number order; with sorted text keys "10" would come
  // before "2".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [n, b] : blocks) {
    j[std::to_string(n)] = {{"Etag", b.Etag}, {"Md5", b.Md5}, {"Index", b.Index}};
  }
  return j.dump(2);
}

class S3UploaderImpl : public S3Uploader {
 public:
  S3UploaderImpl(util::Context ctx, v3Impl* client, std::shared_ptr<SeekableReader> data,
                 int64_t size, std::string hash, std::string name, int64_t parent,
                 std::map<int64_t, S3BlockInfo> blocks, S3MultipartUpload upload,
                 CallbackCreate onCreate, CallbackBlockFinish onBlock, CallbackComplete onComplete)
      : ctx_(std::move(ctx)),
        client_(client),
        data_(std::move(data)),
        dataSize_(size),
        dataHash_(std::move(hash)),
        fileName_(std::move(name)),
        parentFileID_(parent),
        blocks_(std::move(blocks)),
        upload_(std::move(upload)),
        onCreate_(std::move(onCreate)),
        onBlock_(std::move(onBlock)),
        onComplete_(std::move(onComplete)) {}

  util::Result<FileMetadata> Upload() override;

 private:
  void checkGivenBlocks();
  util::Error createUpload();
  util::Error uploadBlock(int64_t n);
  util::Error attemptBlock(int64_t n);
  util::Error complete();
  util::Result<FileMetadata> createFile();
  const util::Logger& Log() const { return client_->Log(); }

  util::Context ctx_;
  v3Impl* client_;
  std::shared_ptr<SeekableReader> data_;
  int64_t dataSize_;
  std::string dataHash_;
  std::string fileName_;
  int64_t parentFileID_;
  std::map<int64_t, S3BlockInfo> blocks_;
  S3MultipartUpload upload_;
  S3CompleteMultipart completed_;
  CallbackCreate onCreate_;
  CallbackBlockFinish onBlock_;
  CallbackComplete onComplete_;
};

void S3UploaderImpl::checkGivenBlocks() {
  int64_t count = static_cast<int64_t>(blocks_.size());
  for (int64_t n = 1; n <= count; ++n) {
    auto it = blocks_.find(n);
    if (it == blocks_.end()) {
      Log().Warningf("S3分块块数据遗失: %v", blocksJson(blocks_));
    } else if (it->second.Index != n) {
      Log().Warningf("S3分块数据有误: %v", blocksJson(blocks_));
    } else {
      continue;
    }
    blocks_.clear();
    upload_ = S3MultipartUpload{};
    return;
  }
}

util::Error S3UploaderImpl::createUpload() {
  Params p;
  p.Fields["Hash"] = dataHash_;
  Response<S3MultipartUpload> out;
  Request r = client_->NewSignRequest({"POST", "/oss/create-multipart-upload", Query}, p, &out);
  util::Error err = r.Send();
  if (err.ok()) err = out.Error();
  if (!err.ok()) {
    Log().Warningf("fail to create multipart upload: %v", err);
    return err;
  }
  upload_ = out.Content;
  if (onCreate_) {
    return onCreate_(upload_.UploadId, upload_.ObjectKey, upload_.Bucket, upload_.Endpoint);
  }
  return {};
}

util::Error S3UploaderImpl::attemptBlock(int64_t n) {
  Params pp;
  pp.Fields = {{"Bucket", upload_.Bucket},
               {"ObjectKey", upload_.ObjectKey},
               {"UploadId", upload_.UploadId},
               {"UploadNum", n}};
  Response<S3UploadPartParam> param;
  Request pr = client_->NewSignRequest({"POST", "/oss/upload-part-param", Query}, pp, &param);
  util::Error err = pr.Send();
  if (err.ok()) err = param.Error();
  if (!err.ok()) {
    Log().Warningf("fail to create se upload part param: %v", err);
    return err;
  }
  int64_t blockSize = S3BlockSize(dataSize_);
  int64_t start = (n - 1) * blockSize;
  int64_t length = std::min(blockSize, dataSize_ - start);
  Params body;
  if (length > 0) {
    if (auto e = data_->Seek(start); !e.ok()) return e;
    body.Body = std::make_shared<BlockReader>(ctx_, data_, length);
  }
  const S3UploadPartParam& p = param.Content;
  Request r = client_->NewNoSignRequest({p.GetMethod(), p.GetPath(), Raw}, body, nullptr);
  r.ctx = ctx_;
  r.Headers.clear();
  for (const auto& h : p.Headers) r.Headers[h.K] = h.V;
  r.Headers["Content-Length"] = std::to_string(length);
  if (auto e = r.Send(); !e.ok()) {
    Log().Warningf("fail to upload s3 block: %v", e);
    return e;
  }
  std::string etag;
  bool found = false;
  for (const auto& [k, v] : r.httpResponse->Header) {
    if (util::AsciiEqualFold(k, "etag")) {
      etag = stripQuotes(v);
      found = true;
      break;
    }
  }
  if (!found) {
    std::string all;
    for (const auto& [k, v] : r.httpResponse->Header) all += k + ":" + v + " ";
    Log().Warningf("no etag after upload the [%v] s3 block of file %v, all header is: %v", n,
                   fileName_, all);
    return util::Error("no etag found after uploading a block");
  }
  blocks_[n] = S3BlockInfo{etag, "", n};
  if (onBlock_) {
    if (auto e = onBlock_(upload_.UploadId, n, etag); !e.ok()) {
      Log().Warningf("s3完成上传第[%v]块后, callbackOfBlockFinish返回错误: %v", n, e);
      return util::Error::WithCause(util::Format("s3上传文件时存储信息出错: %v", e), e);
    }
  }
  return {};
}

util::Error S3UploaderImpl::uploadBlock(int64_t n) {
  util::Error last;
  for (int attempt = 0; attempt < kBlockAttempts; ++attempt) {
    util::Error err = attemptBlock(n);
    if (err.ok()) return {};
    if (IsCanceled(err)) {
      Log().Infof("取消s3上传: block index: %v, %v", n, err);
      return err;
    }
    Log().Warningf("s3上传失败: 上传第%v块失败: %v", n, err);
    last = util::Error::WithCause(util::Format("上传失败: %v", err), err);
  }
  return last;
}

util::Error S3UploaderImpl::complete() {
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  std::vector<std::string> etags;
  int64_t count = static_cast<int64_t>(blocks_.size());
  for (int64_t n = 1; n <= count; ++n) {
    const S3BlockInfo& b = blocks_[n];
    if (b.Index != n) return util::Error("when complete multipart upload, find wrong partnumber");
    parts.push_back({{"ETag", b.Etag}, {"PartNumber", n}});
    etags.push_back(b.Etag);
  }
  Params p;
  p.Fields = {{"Bucket", upload_.Bucket},
              {"ObjectKey", upload_.ObjectKey},
              {"UploadId", upload_.UploadId},
              {"Parts", parts.dump()}};
  Response<S3CompleteMultipart> out;
  Request r = client_->NewSignRequest({"POST", "/oss/complete-multipart-upload", Query}, p, &out);
  if (auto err = r.Send(); !err.ok()) {
    Log().Warningf("s3分块上传完成后合并出错: parameter: %v, err:%v", p.Fields.dump(2), err);
    return err;
  }
  if (!out.IsOK()) return out.Error();
  std::string final = out.Content.ETag;
  while (!final.empty() && final.front() == '"') final.erase(0, 1);
  while (!final.empty() && final.back() == '"') final.pop_back();
  if (auto err = VerifyFinalEtag(final, etags); !err.ok()) {
    Log().Errorf("etag 验证失败: %v", err);
    return util::Error::WithCause("etag验证失败", err);
  }
  completed_ = out.Content;
  if (onComplete_) {
    if (auto err = onComplete_(upload_.UploadId); !err.ok()) {
      Log().Errorf("s3上传完成后, callbackOfComplete 返回出错: file:%v, error:%v", fileName_, err);
      return util::Error::WithCause(util::Format("合并文件完成后清除本地信息出错: %v", err), err);
    }
  }
  return {};
}

util::Result<FileMetadata> S3UploaderImpl::createFile() {
  Params p;
  p.Fields = {{"Bucket", completed_.Bucket}, {"ObjectKey", completed_.ObjectKey},
              {"FileName", fileName_},       {"ParentId", parentFileID_},
              {"Hash", dataHash_},           {"FileSize", dataSize_},
              {"ETag", completed_.ETag},     {"Overwrite", 1}};
  Response<FileMetadata> out;
  Request r = client_->NewSignRequest({"POST", "/oss/create-file", Json}, p, &out);
  util::Error err = r.Send();
  if (!err.ok()) Log().Warningf("%v", err);
  if (err.ok()) err = out.Error();
  if (!err.ok()) {
    Log().Errorf("文件上传到s3完成后,创建文件失败: %v", err);
    return err;
  }
  return std::move(out.Content);
}

util::Result<FileMetadata> S3UploaderImpl::Upload() {
  checkGivenBlocks();
  if (upload_.UploadId.empty()) {
    blocks_.clear();
    if (auto err = createUpload(); !err.ok()) return err;
  }
  int64_t count = S3BlockCount(dataSize_);
  for (int64_t n = static_cast<int64_t>(blocks_.size()) + 1; n <= count; ++n) {
    if (auto err = uploadBlock(n); !err.ok()) return err;
  }
  if (auto err = complete(); !err.ok()) {
    Log().Errorf("s3合并分块失败: %v", err);
    if (IsCanceled(err)) return err;
    return util::Error::WithCause(util::Format("合并分块失败: %v", err), err);
  }
  return createFile();
}

}  // namespace

// The limits belong to the larger size: exactly 512 MiB already uses 100 MiB blocks. A resumed
// upload recomputes its offsets from this table, so changing it would shift the blocks of uploads
// begun earlier.
int64_t S3BlockSize(int64_t size) {
  if (size < 512 * kMiB) return 50 * kMiB;
  if (size < 512 * 1024 * kMiB) return 100 * kMiB;
  return 500 * kMiB;
}

// Rounds up, so 120 MiB gives 3 blocks of at most 50 MiB. An empty file still gives 1, since the
// upload needs a part to complete.
int64_t S3BlockCount(int64_t size) {
  int64_t bs = S3BlockSize(size);
  return std::max<int64_t>(1, (size + bs - 1) / bs);
}

// Accepts three forms of the final ETag: the MD5 of the blocks' digests with "-" and the block
// count, the MD5 of their hex texts with the same ending, or "-" followed by that second MD5. For
// two blocks the first two end in "-2". Case is ignored, and no match is an error.
util::Error VerifyFinalEtag(const std::string& finalEtag,
                            const std::vector<std::string>& blockEtags) {
  std::string digests, texts;
  for (const auto& raw : blockEtags) {
    std::string e = stripQuotes(raw);
    texts += e;
    // An ETag with a dash is not plain hex and cannot be decoded, so its text goes into the digest
    // input unchanged.
    if (e.find('-') != std::string::npos) {
      digests += e;
      continue;
    }
    auto bin = util::HexDecode(e);
    if (!bin.ok())
      return util::Error(util::Format("when complete multipart upload, find bad etag: %v", e));
    digests += *bin;
  }
  std::string count = std::to_string(blockEtags.size());
  std::string textMd5 = Md5Hex(texts);
  for (const std::string& form :
       {Md5Hex(digests) + "-" + count, textMd5 + "-" + count, "-" + textMd5}) {
    if (util::AsciiEqualFold(form, finalEtag)) return {};
  }
  return util::Error(util::Format("no method to verify final etag: %v", finalEtag));
}

// The setters only store values and return the builder for chaining; Create does the checking.
S3UploaderBuilder& S3UploaderBuilder::SetFileInfo(std::shared_ptr<SeekableReader> data,
                                                  std::string fileName, int64_t fileSize,
                                                  std::string fileHash, int64_t parentId) {
  data_ = std::move(data);
  fileName_ = std::move(fileName);
  dataSize_ = fileSize;
  dataHash_ = std::move(fileHash);
  parentFileID_ = parentId;
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetS3MultipartUpload(S3MultipartUpload upload) {
  upload_ = std::move(upload);
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetUploadedBlocks(std::map<int64_t, S3BlockInfo> blocks) {
  blocks_ = std::move(blocks);
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetCallbackCreate(CallbackCreate cb) {
  onCreate_ = std::move(cb);
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetCallbackBlockFinish(CallbackBlockFinish cb) {
  onBlock_ = std::move(cb);
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetCallbackComplete(CallbackComplete cb) {
  onComplete_ = std::move(cb);
  return *this;
}

// Refuses missing values. Zero is valid for both size and parent, so only negative numbers count
// as not set.
util::Result<std::unique_ptr<S3Uploader>> S3UploaderBuilder::Create() {
  if (dataSize_ < 0) return util::Error("文件大小未设置");
  if (fileName_.empty()) return util::Error("文件名未设置");
  if (dataHash_.empty()) return util::Error("文件Hash未设置");
  if (!data_) return util::Error("文件数据未设置");
  if (parentFileID_ < 0) return util::Error("文件上传的父目录未设置");
  // The uploader uses request functions of v3Impl, so another kind of client, or none, gives an
  // error here.
  auto* impl = dynamic_cast<v3Impl*>(client_);
  if (impl == nullptr) return util::Error("the uploader needs the service client");
  // The values are copied, so the builder stays usable, but uploaders made from it share one data
  // stream and its position.
  return std::unique_ptr<S3Uploader>(new S3UploaderImpl(ctx_, impl, data_, dataSize_, dataHash_,
                                                        fileName_, parentFileID_, blocks_, upload_,
                                                        onCreate_, onBlock_, onComplete_));
}

}  // namespace syncagent::sdk
