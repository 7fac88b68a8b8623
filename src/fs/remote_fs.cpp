// RemoteFs: conversion of service records, metadata operations, paged listings, the content keys
// and the classification of its errors. The content roads are in remote_fs_upload.cpp and
// remote_fs_download.cpp.
#include <algorithm>

#include "fs/remote_fs_impl.h"
#include "i18n/i18n.h"
#include "sdk/errors.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::fs {

namespace {

const util::Logger log("RemoteFs");

// Serves both as the page size requested and as the test for the last page in listPages, so the
// two must stay equal.
constexpr int32_t kListLimit = 1000;

// Zero is a file, a positive type a directory, and a negative one is marked to be skipped.
model::FileType fileTypeOf(int32_t serviceType) {
  if (serviceType == 0) return model::FileTypeFile;
  return serviceType > 0 ? model::FileTypeDirectory : model::FileTypeSkip;
}

model::PathStackTuple toTuple(const sdk::PathStackTuple& t) {
  return {t.Id, static_cast<model::PathFileType>(t.FileType), t.Name};
}

// The stack must already end with the entry itself, since Path is computed from it. It is moved
// into the record first and Path is then read from the record's copy, because the parameter is no
// longer usable after the move.
model::RemoteFileInfo convert(const sdk::FileInfo& info, model::PathStack stack) {
  model::RemoteFileInfo r;
  r.Filename = info.FileName;
  r.FileID = info.Id;
  r.VersionID = info.VersionId;
  r.ModTime = info.LastModifyTime;
  r.Size = info.FileSize;
  r.Hash = model::ParseHash(info.FileSignature.Hash);
  r.ParentFileID = info.ParentFileId;
  r.KeyId = info.KeyId;
  r.EncryptionKey = info.EncryptionKey;
  r.FileType = fileTypeOf(info.FileType);
  r.PathStack = std::move(stack);
  r.Path = r.PathStack.Path();
  return r;
}

model::PathStack toStack(const sdk::PathStack& s) {
  model::PathStack out;
  out.reserve(s.Tuples.size());
  for (const auto& t : s.Tuples) out.push_back(toTuple(t));
  return out;
}

// Gives null both for an error that is not the SDK's and for an SDK error that holds another
// alternative than ServiceError. The result points into the SDK error, so it must not be kept
// beyond it.
const sdk::ServiceError* serviceErrorOf(const util::Error& err) {
  const sdk::SdkError* s = sdk::AsSdkError(err);
  return s == nullptr ? nullptr : std::get_if<sdk::ServiceError>(&s->Err());
}

bool serviceCodeIn(const util::Error& err, std::initializer_list<int64_t> codes) {
  const sdk::ServiceError* s = serviceErrorOf(err);
  return s != nullptr && std::find(codes.begin(), codes.end(), s->Code) != codes.end();
}

}  // namespace

model::RemoteFileInfo ToRemoteFileInfo(const sdk::FileInfo& info, const sdk::PathStack& stack) {
  return convert(info, toStack(stack));
}

// The ok() test comes first, so a successful result is not passed on to the SDK's check.
bool IsCancellation(const util::Error& err) { return !err.ok() && sdk::IsCanceled(err); }

std::shared_ptr<RemoteFs> NewRemoteFs(std::shared_ptr<sdk::APIv3> api, std::string storageType) {
  return std::make_shared<remoteFsImpl>(std::move(api), std::move(storageType));
}

// The copy shares the API client through the shared_ptr; no new client is created.
std::shared_ptr<RemoteFs> remoteFsImpl::Clone() const {
  return std::make_shared<remoteFsImpl>(api_, storageType_);
}

// Any storage type other than kStorageTypeOss selects SHA-1, not just kStorageTypeLocal. Both
// results are methods that hashToolImpl::ComputeHash accepts.
model::HashMethod remoteFsImpl::HashMethod() const {
  return storageType_ == kStorageTypeOss ? model::HashMethodMd5 : model::HashMethodSha1;
}

util::Result<model::RemoteFileInfo> remoteFsImpl::GetFileInfo(int64_t fileId) {
  auto r = api_->FileInfo(fileId);
  if (!r.ok()) return r.error();
  return ToRemoteFileInfo(r->Metadata, r->PathStack);
}

util::Result<std::pair<model::RemoteFileInfo, model::FileVerboseInfo>>
remoteFsImpl::GetFileInfoVerbose(const model::RemotePath& path) {
  auto r = api_->FileInfo(path.FileID, true);
  if (!r.ok()) return r.error();
  model::FileVerboseInfo verbose;
  verbose.InOrganization = {r->Verbose.InOrganization.OrganizationFileId,
                            r->Verbose.InOrganization.OrganizationId};
  return std::make_pair(ToRemoteFileInfo(r->Metadata, r->PathStack), verbose);
}

util::Result<model::RemoteFileInfo> remoteFsImpl::GetFileInfoWithRelativePath(
    const model::RemotePath& root, const model::Path& relative) {
  auto r = api_->FileInfoByRelativePath(root.FileID, relative.String());
  if (!r.ok()) return r.error();
  return ToRemoteFileInfo(r->Metadata, r->PathStack);
}

// The shared paging loop behind List and OrganizationFileList, which differ only in the request
// made by `page`. It asks for page after page until one comes back short, turning the entries into
// records as it goes. Any error discards the entries already collected, so a caller never takes a
// partial listing for a complete one.
util::Result<std::vector<model::RemoteFileInfo>> remoteFsImpl::listPages(
    const util::Context& ctx, const PageFunc& page, const ProgressFunc& progress) {
  std::vector<model::RemoteFileInfo> out;
  int64_t read = 0;
  int64_t total = 0;
  // The offset moves by the requested limit. A folder of 2300 entries is read at 0, 1000 and 2000,
  // and the 300 entries of the third page end the loop; a folder of exactly 2000 needs a third,
  // empty page to end.
  for (int32_t offset = 0;; offset += kListLimit) {
    if (util::Error err = ctx.Err(); !err.ok()) return err;
    if (progress) {
      if (offset == 0) {
        progress(i18n::Tr("获取文件列表中"));
      } else if (total - read > 0) {
        progress(util::Format(i18n::Tr("获取云端文件列表: 已读取 %v,剩余 %v"), read, total - read));
      }
    }
    auto r = page(offset, kListLimit);
    if (!r.ok()) {
      // A request cut short by the context reports the context's reason, as a check would.
      if (util::Error err = ctx.Err(); !err.ok()) return err;
      return r.error();
    }
    // Taken afresh from each page, so the remaining count follows a folder that changes during the
    // listing.
    total = r->TotalCount;
    // The page carries the stack of the listed folder. Each entry's own stack is a copy of it with
    // the entry appended, which is what convert needs to derive the full path.
    model::PathStack parent = toStack(r->PathStack);
    for (const auto& info : r->List) {
      // Counted before the name check, so skipped entries do not stay in the remaining count.
      ++read;
      // An entry whose name cannot be a single local path component is never handed on: it
      // would let the service place files outside the synchronised folder.
      if (!model::IsSafeName(info.FileName)) {
        log.Errorf("跳过名称不安全的云端文件: id=%v, name=%q", info.Id, info.FileName);
        continue;
      }
      model::PathStack stack = parent;
      stack.push_back(toTuple({info.Id, info.FileType, info.FileName}));
      out.push_back(convert(info, std::move(stack)));
    }
    // Compares the raw page length, not the number of entries kept: a full page with one unsafe
    // name adds 999 records to the output, yet must still lead to the next request.
    if (static_cast<int32_t>(r->List.size()) < kListLimit) return out;
  }
}

util::Result<std::vector<model::RemoteFileInfo>> remoteFsImpl::List(const util::Context& ctx,
                                                                    int64_t folderId,
                                                                    ProgressFunc progress) {
  // The lambda may capture by reference because listPages calls it only while this call is
  // running.
  return listPages(
      ctx,
      [&](int32_t offset, int32_t limit) {
        return api_->GetFileList(ctx, {folderId, offset, limit, 0, 1});
      },
      progress);
}

// Same paging, name check and cancellation as List, but with the organization's id in each
// request. The null callback turns progress texts off.
util::Result<std::vector<model::RemoteFileInfo>> remoteFsImpl::OrganizationFileList(
    const util::Context& ctx, int64_t folderId, int64_t orgId) {
  return listPages(
      ctx,
      [&](int32_t offset, int32_t limit) {
        sdk::OrganizationFileListOp op;
        op.FileId = folderId;
        op.Offset = offset;
        op.Limit = limit;
        op.Sort = 0;
        op.Order = 1;
        op.OrgId = orgId;
        return api_->OrganizationFileList(ctx, op);
      },
      nullptr);
}

util::Result<model::RemoteFileInfo> remoteFsImpl::Mkdir(const model::RemotePath& parent,
                                                        const std::string& name) {
  auto r = api_->Mkdir({parent.FileID, name});
  if (!r.ok()) return r.error();
  return ToRemoteFileInfo(r->Metadata, r->PathStack);
}

util::Result<model::RemoteFileInfo> remoteFsImpl::Move(const model::RemotePath& source,
                                                       const model::RemotePath& targetParent,
                                                       const std::string& name) {
  auto r = api_->Move({source.FileID, targetParent.FileID, 0, name});
  if (!r.ok()) return r.error();
  return ToRemoteFileInfo(r->Metadata, r->PathStack);
}

// Addresses the entry by FileID alone; the other parts of the path play no role.
util::Error remoteFsImpl::Remove(const model::RemotePath& path) {
  return api_->Remove(path.FileID);
}

util::Result<bool> remoteFsImpl::HaveSufficientPermission(int64_t fileId) {
  return api_->HaveFilePermission(fileId, {"L", "R", "W", "M", "D"});
}

// Failure can show in two places: in the error GenerateApi returns, and in the response it filled.
// The response is examined only when the call itself succeeded, so the earlier error wins.
// DecryptKey and BindFileWithEncryptKey follow the same order.
util::Result<model::EncryptKeyPair> remoteFsImpl::GetEncryptKeyPair() {
  sdk::Response<model::EncryptKeyPair> out;
  util::Error err =
      api_->GenerateApi({"GET", "/sse/file-exchange/get-kms-key", sdk::Query}, sdk::Params{}, &out);
  if (err.ok()) err = out.Error();
  if (!err.ok()) return err;
  return std::move(out.Content);
}

// Sends the encrypted key with its key id and file id, and returns the pair completed with the
// plain text. The PlainText of the argument is neither sent nor used.
util::Result<model::EncryptKeyPair> remoteFsImpl::DecryptKey(int64_t fileId,
                                                             const model::EncryptKeyPair& pair) {
  sdk::Params p;
  p.Fields = {{"FileId", fileId}, {"CipherText", pair.CipherText}, {"KeyId", pair.KeyId}};
  sdk::Response<model::EncryptKeyPair> out;
  util::Error err =
      api_->GenerateApi({"POST", "/sse/file-exchange/file-kms-decrypt", sdk::Json}, p, &out);
  if (err.ok()) err = out.Error();
  if (!err.ok()) return err;
  model::EncryptKeyPair plain;
  plain.KeyId = out.Content.KeyId;
  plain.PlainText = out.Content.PlainText;
  // The cipher text is kept from the argument, not taken from the response, so the returned pair
  // still holds the value the caller passed in.
  plain.CipherText = pair.CipherText;
  return plain;
}

// Sends only the cipher text and key id, never the plain text of the pair. The content of the
// answer is ignored; only its error matters.
util::Error remoteFsImpl::BindFileWithEncryptKey(int64_t fileId,
                                                 const model::EncryptKeyPair& pair) {
  sdk::Params p;
  p.Fields = {{"FileId", fileId}, {"CipherText", pair.CipherText}, {"KeyId", pair.KeyId}};
  sdk::Response<sdk::AnyContent> out;
  util::Error err =
      api_->GenerateApi({"POST", "/sse/file-exchange/bind-kms-key", sdk::Json}, p, &out);
  if (err.ok()) err = out.Error();
  return err;
}

bool IsNoSuchFileError(const util::Error& err) {
  const sdk::SdkError* s = sdk::AsSdkError(err);
  return s != nullptr && s->IsNoSuchFileError();
}

bool IsNoPermissionError(const util::Error& err) {
  const sdk::SdkError* s = sdk::AsSdkError(err);
  return s != nullptr && s->IsNoPermissionError();
}

bool IsExistError(const util::Error& err) {
  const sdk::SdkError* s = sdk::AsSdkError(err);
  return s != nullptr && s->IsExistError();
}

// Matches on service codes directly, so a transport failure or a local file error gives false.
bool IsParentNotExist(const util::Error& err) { return serviceCodeIn(err, {607003, 403403}); }

bool IsNetworkError(const util::Error& err) {
  const sdk::SdkError* s = sdk::AsSdkError(err);
  return s != nullptr && s->IsNetworkBrokenError();
}

}  // namespace syncagent::fs
