// Internal to the sdk library (and its tests): the implementation of APIv3 and what the uploaders
// and the download share with it — request creation on the client's session, the session
// snapshot, and the helpers of the multipart upload and the download policy.
// Failures: as APIv3; the request pipeline's errors are SdkErrors (errors.h).
// Thread-safety: the session is guarded by mu_; requests take a snapshot under it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sdk/api.h"
#include "sdk/request.h"
#include "util/log.h"

namespace syncagent::sdk {

class v3Impl : public APIv3 {
 public:
  explicit v3Impl(Session s) : session_(std::move(s)), log_(util::Logger("API-V3")) {}

  util::Result<std::string> SeverKey() override;
  util::Error Login() override;
  bool CanReLogin() override;
  util::Error Refresh() override;
  void ResetToken(const AccessToken& token, const std::string& clientUUID) override;

  util::Result<AccountInfo> GetAccountInfo() override;
  util::Result<AppInfo> GetAppInfo() override;
  util::Result<FileMetadata> FileInfo(int64_t fileId, std::optional<bool> verbose) override;
  util::Result<FileMetadata> FileInfoByRelativePath(int64_t rootId,
                                                    const std::string& relativePath) override;
  util::Result<FileList> GetFileList(const util::Context& ctx, const FileListOp& op) override;
  util::Result<FileList> OrganizationFileList(const util::Context& ctx,
                                              const OrganizationFileListOp& op) override;
  util::Result<OrgList> OrganizationList(const OrganizationInput& in) override;
  util::Result<OrgList> MyOrganizationList(const OrganizationInput& in) override;
  util::Result<FileMetadata> Mkdir(const MkdirInput& in) override;
  util::Result<FileMetadata> Move(const MoveInput& in) override;
  util::Error Remove(int64_t fileId) override;
  util::Result<FileMetadata> FileFlash(const FileFlashInput& in) override;
  util::Result<bool> HaveFilePermission(int64_t fileId,
                                        const std::vector<FilePermission>& flags) override;
  util::Result<FileVersionList> GetFileVersion(const FileVersionListInput& in) override;
  util::Error FileVersionRollback(int64_t fileId, int64_t versionId) override;
  util::Result<GroupList> GetGroupList() override;
  util::Result<std::vector<std::string>> PluginList() override;

  util::Result<FileMetadata> Upload(const util::Context& ctx, const UploadInput& in) override;
  S3UploaderBuilder NewS3UploaderBuilder(const util::Context& ctx) override {
    return S3UploaderBuilder(ctx, this);
  }
  util::Error Download(const util::Context& ctx, const DownloadInput& in,
                       DownloadOutput& out) override;

  util::Error GenerateApi(const HttpOperation& op, const Params& input,
                          JsonRecord* output) override;
  void SetLanguage(const std::string& language) override;
  void SetSpeedLimit(uint64_t upload, uint64_t download) override;
  std::pair<uint64_t, uint64_t> TransferredBytes() override;

  // A request on a snapshot of the session, unsigned or signed, sent by `Request::Send`.
  Request NewNoSignRequest(const HttpOperation& op, std::optional<Params> input,
                           JsonRecord* output);
  Request NewSignRequest(const HttpOperation& op, std::optional<Params> input, JsonRecord* output);
  // A snapshot of the session.
  Session GetSession();

  const util::Logger& Log() const { return log_; }

 private:
  // Sends a request for `Response<C>` and returns its Content with the envelope's verdict.
  template <class C>
  util::Result<C> call(const HttpOperation& op, std::optional<Params> in, bool sign,
                       const char* warning, const util::Context& ctx = util::Context::Background());

  std::mutex mu_;
  Session session_;  // guarded by mu_
  util::Logger log_;
};

template <class C>
util::Result<C> v3Impl::call(const HttpOperation& op, std::optional<Params> in, bool sign,
                             const char* warning, const util::Context& ctx) {
  Response<C> out;
  Request r =
      sign ? NewSignRequest(op, std::move(in), &out) : NewNoSignRequest(op, std::move(in), &out);
  r.ctx = ctx;
  if (auto err = r.Send(); !err.ok()) {
    log_.Warningf(warning, err);
    return err;
  }
  if (auto err = out.Error(); !err.ok()) return err;
  return std::move(out.Content);
}

// A snapshot of the session of a client made by Builder (stops with "断言出错" for any other
// APIv3).
Session SessionOf(APIv3& api);

// The block size of a multipart upload of `size` bytes, and the number of blocks (at least 1).
int64_t S3BlockSize(int64_t size);
int64_t S3BlockCount(int64_t size);

// The query-escaped Base64 of the download policy JSON for this session and date.
std::string DownloadPolicy(const Session& s, const std::string& date);

// Checks a final multipart ETag (quotes trimmed) against the block ETags (in order).
util::Error VerifyFinalEtag(const std::string& finalEtag,
                            const std::vector<std::string>& blockEtags);

}  // namespace syncagent::sdk
