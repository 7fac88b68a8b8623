// Internal to the fs library: the implementation class of RemoteFs, shared by remote_fs.cpp
// (metadata, listing, keys) and remote_fs_upload.cpp /
// remote_fs_download.cpp (the content roads).
// Failures and thread-safety: as RemoteFs.
#pragma once

#include "fs/remote_fs.h"

namespace syncagent::fs {

// Holds nothing but the client and the storage type. What belongs to one transfer lives in
// arguments and locals: Upload, for example, wraps the caller's file in a fresh byte counter on
// each call, so two uploads do not share a count.
class remoteFsImpl final : public RemoteFs {
 public:
  // Neither argument is checked here. `api` must not be null, because Upload dereferences it in
  // its first request, and an unknown storage type shows up only once an upload gets past the
  // flash attempt.
  remoteFsImpl(std::shared_ptr<sdk::APIv3> api, std::string storageType)
      : api_(std::move(api)), storageType_(std::move(storageType)) {}

  model::HashMethod HashMethod() const override;
  util::Result<model::RemoteFileInfo> GetFileInfo(int64_t fileId) override;
  util::Result<std::pair<model::RemoteFileInfo, model::FileVerboseInfo>> GetFileInfoVerbose(
      const model::RemotePath& path) override;
  util::Result<model::RemoteFileInfo> GetFileInfoWithRelativePath(
      const model::RemotePath& root, const model::Path& relative) override;
  util::Result<std::vector<model::RemoteFileInfo>> List(const util::Context& ctx, int64_t folderId,
                                                        ProgressFunc progress) override;
  util::Result<std::vector<model::RemoteFileInfo>> OrganizationFileList(const util::Context& ctx,
                                                                        int64_t folderId,
                                                                        int64_t orgId) override;
  util::Result<model::RemoteFileInfo> Mkdir(const model::RemotePath& parent,
                                            const std::string& name) override;
  util::Result<model::RemoteFileInfo> Move(const model::RemotePath& source,
                                           const model::RemotePath& targetParent,
                                           const std::string& name) override;
  util::Error Remove(const model::RemotePath& path) override;
  // `file` is borrowed for the length of the call. `hash` must be the digest of exactly this
  // content, since it alone decides whether the service can take the file without its bytes and
  // whether an old multipart record fits.
  util::Result<model::RemoteFileInfo> Upload(const util::Context& ctx, util::SeekableReader& file,
                                             int64_t size, const model::Hash& hash,
                                             const model::RemotePath& parent,
                                             const std::string& name,
                                             const UploadCallbacks& callbacks) override;
  util::Error Download(const util::Context& ctx, const model::RemotePath& path, int64_t fileSize,
                       const std::string& localPath, Translator translator,
                       const DownloadCallbacks& callbacks) override;
  util::Result<bool> HaveSufficientPermission(int64_t fileId) override;
  util::Result<model::EncryptKeyPair> GetEncryptKeyPair() override;
  util::Result<model::EncryptKeyPair> DecryptKey(int64_t fileId,
                                                 const model::EncryptKeyPair& pair) override;
  util::Error BindFileWithEncryptKey(int64_t fileId, const model::EncryptKeyPair& pair) override;

  std::shared_ptr<RemoteFs> Clone() const override;

 private:
  using PageFunc = std::function<util::Result<sdk::FileList>(int32_t offset, int32_t limit)>;
  // The paging is kept apart from the request: `page` is called with an offset and a limit, so
  // listings that use different service calls can share it.
  util::Result<std::vector<model::RemoteFileInfo>> listPages(const util::Context& ctx,
                                                             const PageFunc& page,
                                                             const ProgressFunc& progress);
  // The object-store arm of Upload, entered after the flash attempt has failed. It returns the
  // service's metadata and errors as they came; Upload converts the metadata and turns a
  // cancellation into util::ErrCanceled.
  util::Result<sdk::FileMetadata> uploadOss(const util::Context& ctx,
                                            std::shared_ptr<sdk::SeekableReader> body, int64_t size,
                                            const std::string& digest,
                                            const model::RemotePath& parent,
                                            const std::string& name, const S3StorageCallbacks& cbs);

  std::shared_ptr<sdk::APIv3> api_;
  // Compared with kStorageTypeOss and kStorageTypeLocal in Upload to choose the road for the
  // content; another value matches neither.
  std::string storageType_;
};

// True when `err` is a cancellation as the service client sees it (sdk::IsCanceled: the standard
// cancellation or deadline error in its chain, or an sdk CanceledError). The engines' own
// cancellation errors are made above this library (core::IsCancellation adds them).
bool IsCancellation(const util::Error& err);

}  // namespace syncagent::fs
