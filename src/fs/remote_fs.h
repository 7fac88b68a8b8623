// The engines' view of the cloud drive (`RemoteFs`), over the service client.
//
// It reads entries and whole folders as model::RemoteFileInfo, creates, moves and removes,
// uploads by the cheapest road (flash by content hash first, then the direct or the object-store
// multipart road chosen by the storage type), downloads into "<target>.__download__" with resume
// and a translator (plain copy or decryption), and manages the content keys of encrypted files.
// Resume records stay with the caller, reached only through callbacks. Names from the service
// never become local paths unchecked: listings leave out entries whose name is not a safe path
// component, and a download refuses a target that is not one.
//
// Failures: every operation returns the service client's error (an sdk::SdkError, errors.h) or a
// local file error as it met it, or an error with its own translated text; nothing is retried.
// The free functions below (`IsNoSuchFileError`, ...) classify these errors. The listings, the
// upload and the download take a Context and end early once it ends; such an error is recognised
// by `sdk::IsCanceled`.
//
// Thread-safety: one adapter serves many tasks at once; each call works on its own requests and
// files, and callbacks run on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/io.h"
#include "fs/own_files.h"
#include "model/file_info.h"
#include "model/hash.h"
#include "model/path.h"
#include "model/resume_records.h"
#include "sdk/api.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace syncagent::fs {

// Where the service keeps file contents.
inline constexpr const char* kStorageTypeOss = "Standard-Oss";
inline constexpr const char* kStorageTypeLocal = "Local";

// Moves a download's byte stream into the file: a plain copy, or a decryptor.
using Translator = std::function<util::Error(util::Reader& from, util::Writer& to)>;
// The plain-copy translator.
util::Error CopyTranslator(util::Reader& from, util::Writer& to);

// A multipart upload left unfinished, and the blocks the object store already holds.
struct UploadResume {
  model::Upload upload;
  std::vector<model::S3etag> etags;
};

struct S3StorageCallbacks {
  std::function<util::Result<UploadResume>()> resumeLast;
  sdk::CallbackCreate callbackCreate;
  sdk::CallbackBlockFinish callbackBlockFinish;
  sdk::CallbackComplete callbackComplete;
};

// Any callback may be left empty.
struct UploadCallbacks {
  IOCallback callbackIO;
  S3StorageCallbacks s3Storage;
};

struct DownloadCallbacks {
  IOCallback callbackIO;
  // The bytes now in the temporary file; its result is not examined.
  std::function<util::Error(int64_t finishSize)> callbackBlockFinish;
  std::function<util::Error()> callbackComplete;
  // The recorded progress of this download: a valid record (also one of 0 bytes) says the file
  // at the usual temporary name is ours, so a fresh download may take that name over.
  std::function<util::Result<model::Download>()> resumeLast;
  // Records the usual temporary name as ours before a fresh file is made there, so that one
  // left by a crash is known as ours afterwards.
  std::function<util::Error()> claimTemp;
  // Asked when the download is cut short by the network or a cancellation with bytes in the
  // temporary file (their count given): true keeps the file, the caller having recorded that
  // progress for the next attempt to resume from; false, or no function, removes it. Any other
  // failure always removes it.
  std::function<bool(int64_t finishSize)> keepPartial;
  // The service's digest of the content. When it names "md5" or "sha1", the bytes as they come
  // from the service (before the translator, together with those a resume starts from) are
  // digested, and a mismatch fails the download with ErrDigestMismatch before anything is put in
  // place, removing the temporary file. A resumed download must have written the bytes it
  // received unchanged. Empty: nothing to compare with (logged).
  model::Hash expectHash;
};

// The downloaded bytes do not have the service's digest; the download is to be tried again.
extern const util::Error ErrDigestMismatch;

class RemoteFs {
 public:
  virtual ~RemoteFs() = default;

  // "md5" for object storage, "sha1" otherwise.
  virtual model::HashMethod HashMethod() const = 0;
  virtual util::Result<model::RemoteFileInfo> GetFileInfo(int64_t fileId) = 0;
  virtual util::Result<std::pair<model::RemoteFileInfo, model::FileVerboseInfo>> GetFileInfoVerbose(
      const model::RemotePath& path) = 0;
  virtual util::Result<model::RemoteFileInfo> GetFileInfoWithRelativePath(
      const model::RemotePath& root, const model::Path& relative) = 0;
  // Every entry of a folder, 1000 a page; `progress` (may be empty) receives translated texts.
  // `ctx` is checked before each page and ends the page's request; once it has ended the listing
  // gives its error (util::ErrCanceled or util::ErrDeadlineExceeded) and no list.
  virtual util::Result<std::vector<model::RemoteFileInfo>> List(const util::Context& ctx,
                                                                int64_t folderId,
                                                                ProgressFunc progress) = 0;
  virtual util::Result<std::vector<model::RemoteFileInfo>> OrganizationFileList(
      const util::Context& ctx, int64_t folderId, int64_t orgId) = 0;
  virtual util::Result<model::RemoteFileInfo> Mkdir(const model::RemotePath& parent,
                                                    const std::string& name) = 0;
  virtual util::Result<model::RemoteFileInfo> Move(const model::RemotePath& source,
                                                   const model::RemotePath& targetParent,
                                                   const std::string& name) = 0;
  virtual util::Error Remove(const model::RemotePath& path) = 0;
  // `file` must stay valid during the call. A cancelled `ctx` gives util::ErrCanceled.
  virtual util::Result<model::RemoteFileInfo> Upload(const util::Context& ctx,
                                                     util::SeekableReader& file, int64_t size,
                                                     const model::Hash& hash,
                                                     const model::RemotePath& parent,
                                                     const std::string& name,
                                                     const UploadCallbacks& callbacks) = 0;
  virtual util::Error Download(const util::Context& ctx, const model::RemotePath& path,
                               int64_t fileSize, const std::string& localPath,
                               Translator translator, const DownloadCallbacks& callbacks) = 0;
  virtual util::Result<bool> HaveSufficientPermission(int64_t fileId) = 0;
  virtual util::Result<model::EncryptKeyPair> GetEncryptKeyPair() = 0;
  virtual util::Result<model::EncryptKeyPair> DecryptKey(int64_t fileId,
                                                         const model::EncryptKeyPair& pair) = 0;
  virtual util::Error BindFileWithEncryptKey(int64_t fileId, const model::EncryptKeyPair& pair) = 0;

  // A second adapter on the same client with the same storage type.
  virtual std::shared_ptr<RemoteFs> Clone() const = 0;
};

// Classification of the errors RemoteFs returns; each is false for an error that is not the
// service client's.
// The entry does not exist (HTTP 404, or a service code of the 404xxx family).
bool IsNoSuchFileError(const util::Error& err);
// The service refuses the operation to this user.
bool IsNoPermissionError(const util::Error& err);
// A sibling with that name exists (service code 403430).
bool IsExistError(const util::Error& err);
// The request did not get through (a transport failure).
bool IsNetworkError(const util::Error& err);
// The parent folder of the target does not exist (service codes 607003, 403403).
bool IsParentNotExist(const util::Error& err);

// `storageType` is kStorageTypeOss or kStorageTypeLocal.
std::shared_ptr<RemoteFs> NewRemoteFs(std::shared_ptr<sdk::APIv3> api, std::string storageType);

// A service entry with its path stack as a RemoteFileInfo (Path derived from the stack).
model::RemoteFileInfo ToRemoteFileInfo(const sdk::FileInfo& info, const sdk::PathStack& stack);

}  // namespace syncagent::fs
