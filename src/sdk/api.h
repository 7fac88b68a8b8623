// The cloud service client: `APIv3` and the `Builder` that makes it.
//
// One client object serves the whole agent. Its operations are service calls; every failure is an
// SdkError (see errors.h: network, HTTP, service refusal or cancellation) or a plain error with
// the operation's own text. The listing and download calls take a Context: ending it (cancel or
// deadline) ends the transfer, and a call cut short that way fails with an error for which
// `IsCanceled` (errors.h) is true.
// Thread-safe: operations may run from many threads; Login, ResetToken, SetLanguage and
// SetSpeedLimit change the shared session while other threads create requests, and each
// request works on a snapshot taken at its creation (the token pair is replaced as one unit).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/http_client.h"
#include "sdk/operation.h"
#include "sdk/records.h"
#include "sdk/session.h"
#include "sdk/speed_limit.h"
#include "sdk/stream.h"
#include "util/context.h"
#include "util/error.h"

namespace syncagent::sdk {

struct FileListOp {
  int64_t FileId = 0;
  int32_t Offset = 0;
  int32_t Limit = 0;
  int32_t Sort = 0;
  int32_t Order = 0;
};

struct OrganizationFileListOp : FileListOp {
  int64_t OrgId = 0;
};

struct OrganizationInput {
  int32_t Offset = 0;
  int32_t Limit = 0;
  int64_t ParentOrgId = 0;
};

struct MkdirInput {
  int64_t ParentFileId = 0;
  std::string FileName;
};

struct MoveInput {
  int64_t SourceID = 0;      // sent as "Source"
  int64_t TargetPathID = 0;  // sent as "Target"
  int32_t AutoRename = 0;
  std::string Rename;
};

struct FileFlashInput {
  std::string Hash;
  std::string FileName;
  int64_t ParentId = 0;
  int32_t Overwrite = 0;
  int32_t SMode = 0;  // left out when 0
};

struct FileVersionListInput {
  int64_t FileId = 0;
  int32_t Offset = 0;
  int32_t Limit = 0;
};

using FilePermission = std::string;

struct UploadInput {
  std::shared_ptr<SeekableReader> Body;
  std::string Hash;
  std::string FileName;
  int64_t ParentPathID = 0;
  int64_t FileSize = 0;
  bool Overwrite = false;
};

struct S3BlockInfo {
  std::string Etag;
  std::string Md5;
  int64_t Index = 0;
};

struct DownloadInput {
  int64_t FileId = 0;
  int64_t VersionId = 0;
  int64_t RangeStart = -1;
  int64_t RangeEnd = -1;
};

struct DownloadOutput : BaseResponse {
  std::shared_ptr<Reader> Body;  // read and close it
  int64_t ContentLength = -1;
};

class S3Uploader {
 public:
  virtual ~S3Uploader() = default;
  virtual util::Result<FileMetadata> Upload() = 0;
};

using CallbackCreate =
    std::function<util::Error(const std::string& uploadId, const std::string& objectKey,
                              const std::string& bucket, const std::string& endpoint)>;
using CallbackBlockFinish =
    std::function<util::Error(const std::string& uploadId, int64_t block, const std::string& etag)>;
using CallbackComplete = std::function<util::Error(const std::string& uploadId)>;

class APIv3;

class S3UploaderBuilder {
 public:
  S3UploaderBuilder(util::Context ctx, APIv3* client) : ctx_(std::move(ctx)), client_(client) {}
  S3UploaderBuilder& SetFileInfo(std::shared_ptr<SeekableReader> data, std::string fileName,
                                 int64_t fileSize, std::string fileHash, int64_t parentId);
  S3UploaderBuilder& SetS3MultipartUpload(S3MultipartUpload upload);
  S3UploaderBuilder& SetUploadedBlocks(std::map<int64_t, S3BlockInfo> blocks);
  S3UploaderBuilder& SetCallbackCreate(CallbackCreate cb);
  S3UploaderBuilder& SetCallbackBlockFinish(CallbackBlockFinish cb);
  S3UploaderBuilder& SetCallbackComplete(CallbackComplete cb);
  util::Result<std::unique_ptr<S3Uploader>> Create();

 private:
  util::Context ctx_;
  APIv3* client_;
  std::shared_ptr<SeekableReader> data_;
  int64_t dataSize_ = -1;
  std::string dataHash_;
  std::string fileName_;
  int64_t parentFileID_ = -1;
  std::map<int64_t, S3BlockInfo> blocks_;
  S3MultipartUpload upload_;
  CallbackCreate onCreate_;
  CallbackBlockFinish onBlock_;
  CallbackComplete onComplete_;
};

class APIv3 {
 public:
  virtual ~APIv3() = default;

  // Login and token.
  virtual util::Result<std::string> SeverKey() = 0;
  virtual util::Error Login() = 0;
  virtual bool CanReLogin() = 0;
  virtual util::Error Refresh() = 0;
  virtual void ResetToken(const AccessToken& token, const std::string& clientUUID = "") = 0;

  // Files, folders and the account.
  virtual util::Result<AccountInfo> GetAccountInfo() = 0;
  virtual util::Result<AppInfo> GetAppInfo() = 0;
  virtual util::Result<FileMetadata> FileInfo(int64_t fileId, std::optional<bool> verbose = {}) = 0;
  virtual util::Result<FileMetadata> FileInfoByRelativePath(int64_t rootId,
                                                            const std::string& relativePath) = 0;
  // One page of a folder's entries; `ctx` ends the request.
  virtual util::Result<FileList> GetFileList(const util::Context& ctx, const FileListOp& op) = 0;
  virtual util::Result<FileList> OrganizationFileList(const util::Context& ctx,
                                                      const OrganizationFileListOp& op) = 0;
  virtual util::Result<OrgList> OrganizationList(const OrganizationInput& in) = 0;
  virtual util::Result<OrgList> MyOrganizationList(const OrganizationInput& in) = 0;
  virtual util::Result<FileMetadata> Mkdir(const MkdirInput& in) = 0;
  virtual util::Result<FileMetadata> Move(const MoveInput& in) = 0;
  virtual util::Error Remove(int64_t fileId) = 0;
  virtual util::Result<FileMetadata> FileFlash(const FileFlashInput& in) = 0;
  virtual util::Result<bool> HaveFilePermission(int64_t fileId,
                                                const std::vector<FilePermission>& flags) = 0;
  virtual util::Result<FileVersionList> GetFileVersion(const FileVersionListInput& in) = 0;
  virtual util::Error FileVersionRollback(int64_t fileId, int64_t versionId) = 0;
  virtual util::Result<GroupList> GetGroupList() = 0;
  virtual util::Result<std::vector<std::string>> PluginList() = 0;

  // Content.
  virtual util::Result<FileMetadata> Upload(const util::Context& ctx, const UploadInput& in) = 0;
  virtual S3UploaderBuilder NewS3UploaderBuilder(const util::Context& ctx) = 0;
  // Fills `out` (its Body is the answer stream on success; its envelope on a service refusal,
  // which is returned as the error too). `ctx` ends the transfer, also while the caller reads Body.
  virtual util::Error Download(const util::Context& ctx, const DownloadInput& in,
                               DownloadOutput& out) = 0;

  // Any operation: runs one signed request; the caller checks the envelope of `output`.
  virtual util::Error GenerateApi(const HttpOperation& op, const Params& input,
                                  JsonRecord* output) = 0;
  virtual void SetLanguage(const std::string& language) = 0;
  virtual void SetSpeedLimit(uint64_t upload, uint64_t download) = 0;
  // The bytes sent and received in transfer bodies so far (up, down).
  virtual std::pair<uint64_t, uint64_t> TransferredBytes() { return {0, 0}; }
};

class Builder {
 public:
  Builder& WithEndPointer(std::string endpoint);
  Builder& WithHttpClient(std::shared_ptr<HttpClient> client);
  Builder& WithHttpHeader(std::string name, std::string value);
  Builder& WithUserAgent(std::string ua);
  Builder& WithLanguage(std::string language);
  Builder& WithClientIdentity(ClientIdentity id);
  Builder& WithCredential(Credentials c);
  Builder& WithAccessToken(AccessToken t);
  Builder& WithSpeedLimit(uint64_t upload, uint64_t download);
  // Device name override (tests); the host name otherwise.
  Builder& WithDeviceName(std::string name);
  util::Result<std::shared_ptr<APIv3>> Build();

 private:
  std::string endPointer_;
  std::shared_ptr<HttpClient> httpClient_;
  std::map<std::string, std::string> commonHttpHeaders_;
  std::string language_;
  std::string grantType_;
  Credentials credential_;
  ClientIdentity clientIdentity_;
  AccessToken accessToken_;
  std::shared_ptr<SpeedLimiter> speedLimiter_;
  std::optional<std::string> deviceName_;
};

}  // namespace syncagent::sdk
