// Records of the service's answers and the answer envelope.
//
// Decoding matches JSON keys to field names without regard to letter case and ignores unknown
// keys; a missing or null key leaves the field at its zero value. A key of the wrong JSON type
// is a decoding error (nlohmann::json exception, turned into an error by the request pipeline).
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace syncagent::sdk {

// A record the pipeline can decode an answer into.
class JsonRecord {
 public:
  virtual ~JsonRecord() = default;
  // Throws nlohmann::json::exception on a malformed record.
  virtual void DecodeJson(const nlohmann::json& j) = 0;
  // The same from the answer's text (parsed whole first; a malformed text throws too).
  virtual void DecodeText(std::string_view text) { DecodeJson(nlohmann::json::parse(text)); }
};

// The envelope every JSON answer of the service begins with.
struct BaseResponse : JsonRecord {
  int64_t Code = 0;
  std::string Message;
  std::string DisplayMsg;

  bool IsOK() const { return Code == 200000; }
  bool IsEmpty() const { return Code == 0 && Message.empty() && DisplayMsg.empty(); }
  // No error when OK or empty; otherwise an SdkError holding ServiceError{Code, DisplayMsg}.
  util::Error Error() const;
  void DecodeJson(const nlohmann::json& j) override;
};

// An envelope with its Content.
template <class C>
struct Response : BaseResponse {
  C Content{};
  void DecodeJson(const nlohmann::json& j) override;
  void DecodeText(std::string_view text) override;
};

struct FileTag {
  int32_t TagId = 0;
  std::string TagName;
};

struct FileSignature {
  std::string Algorithm;
  std::string Hash;
  std::string String() const { return Hash; }
};

inline constexpr int32_t kFileTypeSpace = 29;

struct FileInfo {
  int64_t Id = 0;
  int64_t UserId = 0;
  int64_t ParentFileId = 0;
  std::string FileName;
  int64_t VersionId = 0;
  int64_t FileSize = 0;
  std::string OwnerNick;
  std::string CreatorNick;
  std::string MimeType;
  int32_t DownloadCount = 0;
  int32_t FileType = 0;
  sdk::FileSignature FileSignature;
  bool CanDelete = false;
  bool CanCreateShare = false;
  bool CanCreateShareLink = false;
  bool IsShared = false;
  bool IsCollected = false;
  bool HasLinkShare = false;
  std::string KeyId;
  std::string EncryptionKey;
  int32_t CommentCount = 0;
  std::vector<FileTag> FileTags;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;

  bool IsFile() const { return FileType == 0; }
  bool IsDir() const { return FileType > 0; }
};

struct PathStackTuple {
  int64_t Id = 0;
  int32_t FileType = 0;
  std::string Name;
};

struct PathStack {
  std::vector<PathStackTuple> Tuples;
  // "/" + names joined with "/", leaving out a first tuple of type 29; "/" when empty.
  std::string String() const;
};

struct InOrganization {
  int64_t OrganizationFileId = 0;
  int64_t OrganizationId = 0;
};

struct FileVerboseInfo {
  sdk::InOrganization InOrganization;
};

struct FileMetadata {
  FileInfo Metadata;
  sdk::PathStack PathStack;
  FileVerboseInfo Verbose;
};

struct FileList {
  int64_t TotalCount = 0;
  sdk::PathStack PathStack;
  std::vector<FileInfo> List;
};

struct SpaceInfo {
  int64_t Max = 0;
  int64_t Used = 0;
};

struct AccountInfo {
  int64_t UserId = 0;
  std::string UUID;
  std::string UserName;
  std::string UserNick;
  sdk::SpaceInfo SpaceInfo;
};

struct AppInfo {
  std::string NameZh, NameEn, Title, LogoUrl, CompanyName, DomainName;
  std::string DataSourceName;  // "OSS" or "LOCAL"
};

struct CreatorInfo {
  int64_t UserId = 0;
  std::string UserName;
  std::string UserNick;
  int64_t RoleId = 0;
};

struct OrgMetadata {
  int64_t OrgId = 0;
  std::string OrgName;
  int64_t FileId = 0;
  int64_t CreatedTime = 0;
  sdk::CreatorInfo CreatorInfo;
  int64_t CurrentUserRoleId = 0;
  bool IsJoined = false;
  bool IsCreator = false;
  int64_t MaxSpace = 0;
  int64_t UsedSpace = 0;
};

struct OrgList {
  int64_t TotalCount = 0;
  std::vector<OrgMetadata> List;
};

struct GroupMetadata {
  int64_t Id = 0;
  std::string FileName;
  int64_t FileType = 0;
  std::string Description;
  int64_t CreatorId = 0;
  int64_t FileId = 0;
  int64_t PreAllocated = 0;
  int64_t DomainId = 0;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  std::string CurrentUserRole;
  std::string CreatorNick;
  std::string Email;
  int64_t UsedSpace = 0;
  int64_t TotalSpace = 0;
  int32_t MemberNum = 0;
  bool IsCreator = false;
  int64_t UserRoleId = 0;
};

struct GroupList {
  int64_t TotalCount = 0;
  std::vector<GroupMetadata> List;
};

struct VersionCreator {
  std::string Nick;
  int64_t UserId = 0;
};

struct FileVersion {
  std::string Type;
  int64_t VersionId = 0;
  std::string DeviceName;
  int64_t FileSize = 0;
  VersionCreator Creator;
  std::string MimeType;
  std::string Signature;
  int64_t CreateTime = 0;
};

struct FileVersionList {
  int64_t TotalCount = 0;
  std::vector<FileVersion> List;
};

struct PermissionResult {
  bool EffectiveAccess = false;
};

struct S3MultipartUpload {
  std::string UploadId, ObjectKey, Host, Bucket, Endpoint;
};

struct S3Header {
  std::string K, V;
};

struct S3UploadPartParam {
  std::vector<S3Header> Headers;
  std::string Method;
  std::string Uri;
  std::string Endpoint;
  std::string GetPath() const { return Endpoint + Uri; }
  std::string GetMethod() const { return Method; }
};

struct S3CompleteMultipart {
  std::string ObjectKey, Bucket, ETag;
};

// A record whose Content is ignored.
struct AnyContent {};

// A record with a single text field Key / Data (login answers).
struct ServerKeyContent {
  std::string Key;
};
struct LoginContent {
  std::string Data;
};

void from_json(const nlohmann::json& j, FileTag& v);
void from_json(const nlohmann::json& j, FileSignature& v);
void from_json(const nlohmann::json& j, FileInfo& v);
void from_json(const nlohmann::json& j, PathStackTuple& v);
void from_json(const nlohmann::json& j, PathStack& v);
void from_json(const nlohmann::json& j, InOrganization& v);
void from_json(const nlohmann::json& j, FileVerboseInfo& v);
void from_json(const nlohmann::json& j, FileMetadata& v);
void from_json(const nlohmann::json& j, FileList& v);
void from_json(const nlohmann::json& j, SpaceInfo& v);
void from_json(const nlohmann::json& j, AccountInfo& v);
void from_json(const nlohmann::json& j, AppInfo& v);
void from_json(const nlohmann::json& j, CreatorInfo& v);
void from_json(const nlohmann::json& j, OrgMetadata& v);
void from_json(const nlohmann::json& j, OrgList& v);
void from_json(const nlohmann::json& j, GroupMetadata& v);
void from_json(const nlohmann::json& j, GroupList& v);
void from_json(const nlohmann::json& j, VersionCreator& v);
void from_json(const nlohmann::json& j, FileVersion& v);
void from_json(const nlohmann::json& j, FileVersionList& v);
void from_json(const nlohmann::json& j, PermissionResult& v);
void from_json(const nlohmann::json& j, S3MultipartUpload& v);
void from_json(const nlohmann::json& j, S3Header& v);
void from_json(const nlohmann::json& j, S3UploadPartParam& v);
void from_json(const nlohmann::json& j, S3CompleteMultipart& v);
void from_json(const nlohmann::json& j, AnyContent& v);
void from_json(const nlohmann::json& j, ServerKeyContent& v);
void from_json(const nlohmann::json& j, LoginContent& v);

// Reads `key` of the object `j` (exact key first, else ignoring case) into `out`.
template <class T>
void ReadField(const nlohmann::json& j, std::string_view key, T& out);

}  // namespace syncagent::sdk

#include "model/json_fields.h"

namespace syncagent::sdk {

template <class T>
void ReadField(const nlohmann::json& j, std::string_view key, T& out) {
  model::json_fields::Read(j, key, out);
}

template <class C>
void Response<C>::DecodeJson(const nlohmann::json& j) {
  BaseResponse::DecodeJson(j);
  ReadField(j, "Content", Content);
}

// Folder listings, the answers read most, are decoded without a tree (list_decoder.h).
void DecodeFileListAnswer(std::string_view text, Response<FileList>& out);

template <class C>
void Response<C>::DecodeText(std::string_view text) {
  if constexpr (std::is_same_v<C, FileList>) {
    DecodeFileListAnswer(text, *this);
  } else {
    DecodeJson(nlohmann::json::parse(text));
  }
}

}  // namespace syncagent::sdk
