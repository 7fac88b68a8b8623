/*
 * Turns the JSON bodies and query strings of API requests into typed inputs. Each bind function
 * names its input, ties keys to the caller's fields through a Binder chain, and returns the Error
 * of the closing call: FromJsonText for a body, FromQuery for a query, FromJson for a nested value
 * that is already parsed. No state is kept between calls. After an error the caller should not use
 * the output, which may be partly filled.
 */
#include "api/inputs.h"

#include "api/binding.h"

namespace syncagent::api {

using util::Error;
using Json = nlohmann::ordered_json;

namespace {

Error bindTransferItem(const Json& v, TransferItem* item) {
  return Binder("TransferItem")
      .Str("Path", &item->Path)
      .Int("FileId", &item->FileId)
      .Bool("AutoRename", &item->AutoRename)
      .Str("NewName", &item->NewName)
      .FromJson(v);
}

Error bindTransferItems(const Json& v, std::vector<TransferItem>* items) {
  if (!v.is_array()) return Error("field Items: expected a list of transfer items");
  // Old entries are dropped, so the caller's vector ends up with just this list; an empty array
  // gives an empty list and no error.
  items->clear();
  for (const auto& e : v) {
    // A fresh item for each element keeps the values of one from leaking into the next when a key
    // is left out.
    TransferItem item;
    // The first bad element ends the loop: with three elements and a fault in the second, the
    // vector keeps one item.
    if (auto err = bindTransferItem(e, &item); !err.ok()) return err;
    items->push_back(std::move(item));
  }
  return {};
}

}  // namespace

Error BindInit(std::string_view body, InitInput* in) {
  return Binder("initInput")
      .Str("Endpoint", &in->Endpoint, true)
      .Str("Username", &in->Username)
      .Str("Password", &in->Password)
      .Str("ClientUUID", &in->ClientUUID, true)
      .Str("AccessKey", &in->AccessKey)
      .Str("SecretKey", &in->SecretKey)
      .Str("Lang", &in->Lang, true)
      .Str("AppVersion", &in->AppVersion, true)
      .Str("ProjectName", &in->ProjectName, true)
      .FromJsonText(body);
}

Error BindSpeedLimit(std::string_view body, SpeedLimitInput* in) {
  return Binder("speedLimitInput")
      .Uint("UploadLimit", &in->UploadLimit)
      .Uint("DownloadLimit", &in->DownloadLimit)
      .FromJsonText(body);
}

Error BindCreateFolder(std::string_view body, CreateFolderInput* in) {
  return Binder("createFolderInput")
      .Int("SyncMode", &in->SyncMode)
      .Str("LocalRootPath", &in->LocalRootPath, true)
      .Str("RemoteRootPath", &in->RemoteRootPath, true)
      .Int("RemoteRootPathID", &in->RemoteRootPathID, true)
      .StrList("ExcludePaths", &in->ExcludePaths, true)
      .Str("Scheduler", &in->Scheduler)
      .Bool("AutoBackup", &in->AutoBackup)
      .Bool("AutoCreatePath", &in->AutoCreatePath)
      .Bool("IgnoreExistError", &in->IgnoreExistError)
      .Str("ExtraData", &in->ExtraData)
      .Bool("NeedEncrypt", &in->NeedEncrypt)
      .FromJsonText(body);
}

Error BindFolderId(std::string_view body, std::string* localRootPath) {
  return Binder("folderIdInput").Str("LocalRootPath", localRootPath, true).FromJsonText(body);
}

// Confirm is reset before binding, so a body that leaves the key out, or fails to parse, cannot
// carry over a true from the caller's variable.
Error BindHeldDeletions(std::string_view body, std::string* localRootPath, bool* confirm) {
  *confirm = false;
  return Binder("heldDeletionsInput")
      .Str("LocalRootPath", localRootPath, true)
      .Bool("Confirm", confirm)
      .FromJsonText(body);
}

Error BindExcludePath(std::string_view body, ExcludePathInput* in) {
  return Binder("excludePathInput")
      .Str("LocalRootPath", &in->LocalRootPath, true)
      .StrList("ExcludePaths", &in->ExcludePaths, true)
      .FromJsonText(body);
}

Error BindLang(std::string_view body, std::string* lang) {
  return Binder("langInput").Str("Lang", lang, true).FromJsonText(body);
}

// Both nested callbacks write straight into the caller's request through the captured pointer and
// hand their own Error back to the outer Binder. Nothing here chooses between DirPath and FileId
// in Dest; that is left to the caller.
Error BindTransfer(std::string_view body, TransferRequest* in) {
  return Binder("transferRequest")
      .Nested("Items", [in](const Json& v) { return bindTransferItems(v, &in->Items); })
      .Nested("Dest",
              [in](const Json& v) {
                return Binder("TransferDest")
                    .Str("DirPath", &in->Dest.DirPath)
                    .Int("FileId", &in->Dest.FileId)
                    .FromJson(v);
              })
      .Bool("Encrypt", &in->Encrypt)
      .FromJsonText(body);
}

Error BindCancelTask(std::string_view body, int64_t* taskId) {
  return Binder("cancelTaskInput").Int("TaskId", taskId).FromJsonText(body);
}

Error BindConcurrent(std::string_view body, uint64_t* concurrent) {
  return Binder("concurrentInput").Uint("Concurrent", concurrent).FromJsonText(body);
}

// SyncMode is a list here, while the sync log queries bind the same key as one integer.
Error BindFolderListQuery(std::string_view query, std::vector<int64_t>* modes) {
  return Binder("folderListInput").IntList("SyncMode", modes).FromQuery(query);
}

Error BindBlacklistQuery(std::string_view query, QueryBlacklistInput* in) {
  return Binder("queryBlacklistInput")
      .Str("LocalRootPath", &in->LocalRootPath, true)
      .Int("Offset", &in->Offset)
      .Int("Limit", &in->Limit, true)
      .FromQuery(query);
}

Error BindSyncLogClearQuery(std::string_view query, int64_t* mode) {
  return Binder("syncLogClearInput").Int("SyncMode", mode).FromQuery(query);
}

// Offset and Limit are not given bounds here, so the caller must check their range before paging.
Error BindSyncLogQuery(std::string_view query, SyncLogQueryInput* in) {
  return Binder("syncLogQueryInput")
      .Int("Offset", &in->Offset)
      .Int("Limit", &in->Limit, true)
      .Int("SyncMode", &in->SyncMode)
      .FromQuery(query);
}

Error BindRemoteListQuery(std::string_view query, int64_t* folderId) {
  return Binder("remoteListInput").Int("FileId", folderId).FromQuery(query);
}

// Choice is taken as free text; the code that acts on it has to reject unknown values.
Error BindResolveConflict(std::string_view body, ResolveConflictInput* out) {
  return Binder("resolveConflictInput")
      .Str("LocalRootPath", &out->LocalRootPath, true)
      .Str("Path", &out->Path, true)
      .Str("Choice", &out->Choice, true)
      .FromJsonText(body);
}

Error BindTransferListQuery(std::string_view query, TransferListQueryInput* out) {
  return Binder("transferListInput")
      .Int("Offset", &out->Offset)
      .Int("Limit", &out->Limit)
      .FromQuery(query);
}

Error BindLocalListQuery(std::string_view query, LocalListQueryInput* out) {
  return Binder("localListInput")
      .Str("Path", &out->Path)
      .Bool("Hidden", &out->Hidden)
      .FromQuery(query);
}

// Takes the same key as BindFolderId, but from the query string instead of a body.
Error BindConflictListQuery(std::string_view query, std::string* localRootPath) {
  return Binder("conflictListInput").Str("LocalRootPath", localRootPath, true).FromQuery(query);
}

}  // namespace syncagent::api
