/*
 * Turns the JSON answers of the service into the plain structs of the sdk. Decoding starts at the
 * envelope: Response<C> first runs BaseResponse::DecodeJson, then reads Content, which reaches the
 * from_json overload for its type and from there those of nested records. Two macros generate
 * nearly all of these overloads from lists of member names; PathStack and AnyContent have their
 * own. Shape errors are thrown as nlohmann exceptions, while a failure reported by the service
 * itself decodes normally and shows up only when BaseResponse::Error is asked.
 */
#include "sdk/records.h"

#include "sdk/errors.h"

namespace syncagent::sdk {

namespace {

// An array, string, number or boolean is refused with an error such as "cannot decode array into a
// record". Null passes, so a record that must be present needs its own check, as the envelope has.
void requireObject(const nlohmann::json& j) {
  if (!j.is_object() && !j.is_null()) {
    throw nlohmann::json::type_error::create(
        302, "cannot decode " + std::string(j.type_name()) + " into a record", &j);
  }
}

}  // namespace

// The member name doubles as the JSON key through #name, so renaming a struct member also changes
// the key that is looked up. The expansion expects a json j and a target v in scope, and it ends
// in a semicolon, so uses follow one another without separators.
#define SDK_FIELD(name) ReadField(j, #name, v.name);
// The generated functions must stay in the namespace of the record types, because nlohmann finds
// from_json by argument-dependent lookup. If a field throws, those read before it have already
// been written to v, so a record is not usable after a failed decode.
#define SDK_DECODE(Type, ...)                        \
  void from_json(const nlohmann::json& j, Type& v) { \
    requireObject(j);                                \
    __VA_ARGS__                                      \
  }

// An envelope whose three fields are all blank gives no error either, so the absence of an error
// does not prove IsOK(). With Code 0 but a Message present, an error is made; it carries Code and
// DisplayMsg, not Message.
util::Error BaseResponse::Error() const {
  if (IsOK() || IsEmpty()) return {};
  return MakeServiceError(Code, DisplayMsg);
}

void BaseResponse::DecodeJson(const nlohmann::json& j) {
  // SDK_FIELD writes to a variable called v, so the object is given that name here.
  auto& v = *this;
  requireObject(j);
  // requireObject lets null through, but an answer without an envelope has no Code to judge, so it
  // is refused before any field is read.
  if (j.is_null()) throw nlohmann::json::type_error::create(302, "null answer", &j);
  SDK_FIELD(Code) SDK_FIELD(Message) SDK_FIELD(DisplayMsg)
}

std::string PathStack::String() const {
  std::string out;
  for (size_t i = 0; i < Tuples.size(); ++i) {
    // Only a leading space is dropped: a type 29 tuple followed by docs and a.txt gives
    // "/docs/a.txt", while the same type at a later position keeps its name. A stack holding just
    // the space leaves out empty and yields "/".
    if (i == 0 && Tuples[i].FileType == kFileTypeSpace) continue;
    out += "/" + Tuples[i].Name;
  }
  return out.empty() ? "/" : out;
}

// A new struct member needs an entry in its list here as well; without one it silently keeps its
// default. The order of these definitions is free, since the header declares every overload.
SDK_DECODE(FileTag, SDK_FIELD(TagId) SDK_FIELD(TagName))
SDK_DECODE(FileSignature, SDK_FIELD(Algorithm) SDK_FIELD(Hash))
SDK_DECODE(FileInfo,
           SDK_FIELD(Id) SDK_FIELD(UserId) SDK_FIELD(ParentFileId) SDK_FIELD(FileName)
               SDK_FIELD(VersionId) SDK_FIELD(FileSize) SDK_FIELD(OwnerNick) SDK_FIELD(CreatorNick)
                   SDK_FIELD(MimeType) SDK_FIELD(DownloadCount) SDK_FIELD(FileType)
                       SDK_FIELD(FileSignature) SDK_FIELD(CanDelete) SDK_FIELD(CanCreateShare)
                           SDK_FIELD(CanCreateShareLink) SDK_FIELD(IsShared) SDK_FIELD(IsCollected)
                               SDK_FIELD(HasLinkShare) SDK_FIELD(KeyId) SDK_FIELD(EncryptionKey)
                                   SDK_FIELD(CommentCount) SDK_FIELD(FileTags) SDK_FIELD(CreateTime)
                                       SDK_FIELD(LastModifyTime))
SDK_DECODE(PathStackTuple, SDK_FIELD(Id) SDK_FIELD(FileType) SDK_FIELD(Name))

void from_json(const nlohmann::json& j, PathStack& v) {
  // A path stack arrives as a bare array rather than an object, so the macro's object check would
  // refuse it. Null leaves Tuples as it was; other non-array values throw from get_to.
  if (!j.is_null()) j.get_to(v.Tuples);
}

SDK_DECODE(InOrganization, SDK_FIELD(OrganizationFileId) SDK_FIELD(OrganizationId))
SDK_DECODE(FileVerboseInfo, SDK_FIELD(InOrganization))
SDK_DECODE(FileMetadata, SDK_FIELD(Metadata) SDK_FIELD(PathStack) SDK_FIELD(Verbose))
SDK_DECODE(FileList, SDK_FIELD(TotalCount) SDK_FIELD(PathStack) SDK_FIELD(List))
SDK_DECODE(SpaceInfo, SDK_FIELD(Max) SDK_FIELD(Used))
SDK_DECODE(AccountInfo, SDK_FIELD(UserId) SDK_FIELD(UUID) SDK_FIELD(UserName) SDK_FIELD(UserNick)
                            SDK_FIELD(SpaceInfo))
SDK_DECODE(AppInfo, SDK_FIELD(NameZh) SDK_FIELD(NameEn) SDK_FIELD(Title) SDK_FIELD(LogoUrl)
                        SDK_FIELD(CompanyName) SDK_FIELD(DomainName) SDK_FIELD(DataSourceName))
SDK_DECODE(CreatorInfo, SDK_FIELD(UserId) SDK_FIELD(UserName) SDK_FIELD(UserNick) SDK_FIELD(RoleId))
SDK_DECODE(OrgMetadata, SDK_FIELD(OrgId) SDK_FIELD(OrgName) SDK_FIELD(FileId) SDK_FIELD(CreatedTime)
                            SDK_FIELD(CreatorInfo) SDK_FIELD(CurrentUserRoleId) SDK_FIELD(IsJoined)
                                SDK_FIELD(IsCreator) SDK_FIELD(MaxSpace) SDK_FIELD(UsedSpace))
SDK_DECODE(OrgList, SDK_FIELD(TotalCount) SDK_FIELD(List))
SDK_DECODE(GroupMetadata,
           SDK_FIELD(Id) SDK_FIELD(FileName) SDK_FIELD(FileType) SDK_FIELD(Description)
               SDK_FIELD(CreatorId) SDK_FIELD(FileId) SDK_FIELD(PreAllocated) SDK_FIELD(DomainId)
                   SDK_FIELD(CreateTime) SDK_FIELD(UpdateTime) SDK_FIELD(CurrentUserRole)
                       SDK_FIELD(CreatorNick) SDK_FIELD(Email) SDK_FIELD(UsedSpace)
                           SDK_FIELD(TotalSpace) SDK_FIELD(MemberNum) SDK_FIELD(IsCreator)
                               SDK_FIELD(UserRoleId))
SDK_DECODE(GroupList, SDK_FIELD(TotalCount) SDK_FIELD(List))
SDK_DECODE(VersionCreator, SDK_FIELD(Nick) SDK_FIELD(UserId))
SDK_DECODE(FileVersion,
           SDK_FIELD(Type) SDK_FIELD(VersionId) SDK_FIELD(DeviceName) SDK_FIELD(FileSize)
               SDK_FIELD(Creator) SDK_FIELD(MimeType) SDK_FIELD(Signature) SDK_FIELD(CreateTime))
SDK_DECODE(FileVersionList, SDK_FIELD(TotalCount) SDK_FIELD(List))
SDK_DECODE(PermissionResult, SDK_FIELD(EffectiveAccess))
SDK_DECODE(S3MultipartUpload, SDK_FIELD(UploadId) SDK_FIELD(ObjectKey) SDK_FIELD(Host)
                                  SDK_FIELD(Bucket) SDK_FIELD(Endpoint))
SDK_DECODE(S3Header, SDK_FIELD(K) SDK_FIELD(V))
SDK_DECODE(S3UploadPartParam,
           SDK_FIELD(Headers) SDK_FIELD(Method) SDK_FIELD(Uri) SDK_FIELD(Endpoint))
SDK_DECODE(S3CompleteMultipart, SDK_FIELD(ObjectKey) SDK_FIELD(Bucket) SDK_FIELD(ETag))
SDK_DECODE(ServerKeyContent, SDK_FIELD(Key))
SDK_DECODE(LoginContent, SDK_FIELD(Data))

void from_json(const nlohmann::json&, AnyContent&) {}

}  // namespace syncagent::sdk
