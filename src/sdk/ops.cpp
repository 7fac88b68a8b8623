// File, folder and account operations: one request each, answered by an envelope with Content.
#include "sdk/errors.h"
#include "sdk/v3_impl.h"

namespace syncagent::sdk {

namespace {

// nlohmann turns a braced list into an object only if each element is a pair whose first item is a
// string; one element of another shape makes the whole list an array. Body stays null, so these
// operations send fields only.
Params fields(nlohmann::ordered_json f) {
  Params p;
  p.Fields = std::move(f);
  return p;
}

// Shared by the personal and the organization listing, so a key added or renamed here changes both
// requests. Offset and Limit pass through unchanged, unlike in orgParams.
Params fileListParams(const FileListOp& op) {
  return fields({{"FileId", op.FileId},
                 {"Offset", op.Offset},
                 {"Limit", op.Limit},
                 {"Sort", op.Sort},
                 {"Order", op.Order}});
}

// A Limit of 0, the value of an unset number, is sent as -1, while 50 is sent as 50. A caller
// therefore cannot send a literal 0.
Params orgParams(const OrganizationInput& in) {
  return fields({{"Offset", in.Offset},
                 {"Limit", in.Limit == 0 ? -1 : in.Limit},
                 {"ParentOrgId", in.ParentOrgId}});
}

}  // namespace

// No parameters are passed (nullopt). The last text is the format for a failure, with %v standing
// for the underlying error.
util::Result<AccountInfo> v3Impl::GetAccountInfo() {
  return call<AccountInfo>({"GET", "/account/info", Query}, std::nullopt, true, "client error: %v");
}

// The one operation here that passes false as the third argument of call; the others pass true.
util::Result<AppInfo> v3Impl::GetAppInfo() {
  return call<AppInfo>({"GET", "/open-info/app", Query}, std::nullopt, false, "%v");
}

// An unset verbose and an explicit false both send Verbose as 0; only true sends 1. The flag goes
// out as a number, not as a JSON boolean.
util::Result<FileMetadata> v3Impl::FileInfo(int64_t fileId, std::optional<bool> verbose) {
  return call<FileMetadata>(
      {"GET", "/file/metadata", Query},
      fields(
          {{"FileId", fileId}, {"RelativePath", ""}, {"Verbose", verbose.value_or(false) ? 1 : 0}}),
      true, "fail to get file metadata: %v");
}

// Uses the same endpoint as FileInfo, but FileId names the root from which relativePath is
// resolved, and Verbose is fixed at 0.
util::Result<FileMetadata> v3Impl::FileInfoByRelativePath(int64_t rootId,
                                                          const std::string& relativePath) {
  return call<FileMetadata>(
      {"GET", "/file/metadata", Query},
      fields({{"FileId", rootId}, {"RelativePath", relativePath}, {"Verbose", 0}}), true,
      "fail to get file metadata: %v");
}

// The caller's ctx is handed on to the call, so a long listing can be cancelled; most operations
// here take no context and leave that argument at its default.
util::Result<FileList> v3Impl::GetFileList(const util::Context& ctx, const FileListOp& op) {
  return call<FileList>({"GET", "/file/list", Query}, fileListParams(op), true,
                        "fail to list metadata: %v", ctx);
}

util::Result<FileList> v3Impl::OrganizationFileList(const util::Context& ctx,
                                                    const OrganizationFileListOp& op) {
  // OrgId is added after the shared fields, and because Fields keeps insertion order it is encoded
  // last.
  Params p = fileListParams(op);
  p.Fields["OrgId"] = op.OrgId;
  return call<FileList>({"GET", "/organization/file-list", Query}, p, true,
                        "fail to list metadata: %v", ctx);
}

util::Result<OrgList> v3Impl::OrganizationList(const OrganizationInput& in) {
  return call<OrgList>({"GET", "/organization/list", Query}, orgParams(in), true,
                       "fail to query org-list: %v");
}

util::Result<OrgList> v3Impl::MyOrganizationList(const OrganizationInput& in) {
  return call<OrgList>({"GET", "/organization/my-org-list", Query}, orgParams(in), true,
                       "fail to query org-list: %v");
}

util::Result<FileMetadata> v3Impl::Mkdir(const MkdirInput& in) {
  return call<FileMetadata>({"POST", "/file/create-folder", Json},
                            fields({{"ParentFileId", in.ParentFileId}, {"FileName", in.FileName}}),
                            true, "fail to mkdir: %v");
}

// The keys sent are Source and Target, not the member names SourceID and TargetPathID, so renaming
// a member does not change the request.
util::Result<FileMetadata> v3Impl::Move(const MoveInput& in) {
  return call<FileMetadata>({"POST", "/file/move", Json},
                            fields({{"Source", in.SourceID},
                                    {"Target", in.TargetPathID},
                                    {"AutoRename", in.AutoRename},
                                    {"Rename", in.Rename}}),
                            true, "fail to move file: %v");
}

// Decoding into AnyContent reads nothing from Content, so its shape cannot cause a failure. Query
// with POST puts FileId in a form body, whereas Move and Mkdir send JSON.
util::Error v3Impl::Remove(int64_t fileId) {
  auto r = call<AnyContent>({"POST", "/file/delete", Query}, fields({{"FileId", fileId}}), true,
                            "fail to remove: %v");
  return r.ok() ? util::Error() : r.error();
}

util::Result<FileMetadata> v3Impl::FileFlash(const FileFlashInput& in) {
  Params p = fields({{"Hash", in.Hash},
                     {"FileName", in.FileName},
                     {"ParentId", in.ParentId},
                     {"Overwrite", in.Overwrite}});
  // SMode is left out when it is 0, so the request cannot carry an explicit zero; any other value
  // is appended as the last key.
  if (in.SMode != 0) p.Fields["SMode"] = in.SMode;
  return call<FileMetadata>({"POST", "/upload/flash", Json}, p, true,
                            "fail to upload file by flash: %v");
}

util::Result<bool> v3Impl::HaveFilePermission(int64_t fileId,
                                              const std::vector<FilePermission>& flags) {
  std::string joined;
  // The comma is added only once joined has text, so flags a and b give "a,b" with no leading
  // comma.
  for (const auto& f : flags) joined += (joined.empty() ? "" : ",") + f;
  auto r = call<PermissionResult>({"GET", "/inspector/file-permission", Query},
                                  fields({{"Flags", joined}, {"FileId", fileId}}), true,
                                  "fail to list metadata: %v");
  if (!r.ok()) return r.error();
  // One boolean answers for the whole flag list. A false is a successful result, not an error, and
  // a missing EffectiveAccess also decodes to false, so callers must check the Result before
  // reading the value.
  return r->EffectiveAccess;
}

util::Result<FileVersionList> v3Impl::GetFileVersion(const FileVersionListInput& in) {
  return call<FileVersionList>(
      {"GET", "/file/history-version-list", Query},
      fields({{"FileId", in.FileId}, {"Offset", in.Offset}, {"Limit", in.Limit}}), true, "%v");
}

// As in Remove, only success or failure is reported; a caller that needs the file's new state has
// to query it separately.
util::Error v3Impl::FileVersionRollback(int64_t fileId, int64_t versionId) {
  auto r = call<AnyContent>({"POST", "/file/rollback", Json},
                            fields({{"FileId", fileId}, {"VersionId", versionId}}), true, "%v");
  return r.ok() ? util::Error() : r.error();
}

util::Result<GroupList> v3Impl::GetGroupList() {
  return call<GroupList>({"GET", "/deprecated/group/group-list", Query}, std::nullopt, true,
                         "fail to query group-list: %v");
}

// Content is decoded straight into a vector of strings, so it must be a JSON array of strings and
// needs no from_json of its own.
util::Result<std::vector<std::string>> v3Impl::PluginList() {
  return call<std::vector<std::string>>({"GET", "/plugin/enabled", Query}, std::nullopt, true,
                                        "fail to get plugin list: %v");
}

}  // namespace syncagent::sdk
