// The input records of the control API routes and how each is decoded.
//
// JSON keys and query names are the field names, matched without regard to letter case; the
// `Bind…` functions apply the required-field rules of each record (see api/binding.h).
// Thread-safety: plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/sync_item.h"
#include "util/error.h"

namespace syncagent::api {

struct InitInput {
  std::string Endpoint, Username, Password, ClientUUID, AccessKey, SecretKey, Lang, AppVersion,
      ProjectName;
  // Equal when Endpoint, ClientUUID, AccessKey and SecretKey are equal; the other fields are not
  // compared.
  bool Equal(const InitInput& o) const {
    return Endpoint == o.Endpoint && ClientUUID == o.ClientUUID && AccessKey == o.AccessKey &&
           SecretKey == o.SecretKey;
  }
};

struct SpeedLimitInput {
  uint64_t UploadLimit = 0, DownloadLimit = 0;
};

struct CreateFolderInput {
  int64_t SyncMode = 0;
  std::string LocalRootPath, RemoteRootPath;
  int64_t RemoteRootPathID = 0;
  std::vector<std::string> ExcludePaths;
  std::string Scheduler;
  bool AutoBackup = false, AutoCreatePath = false, IgnoreExistError = false;
  std::string ExtraData;
  bool NeedEncrypt = false;
};

struct ExcludePathInput {
  std::string LocalRootPath;
  std::vector<std::string> ExcludePaths;
};

struct QueryBlacklistInput {
  std::string LocalRootPath;
  int64_t Offset = 0, Limit = 0;
};

struct SyncLogQueryInput {
  int64_t Offset = 0, Limit = 0, SyncMode = 0;
};

struct TransferItem {
  std::string Path;
  int64_t FileId = 0;
  bool AutoRename = false;
  std::string NewName;
};

struct TransferDest {
  std::string DirPath;
  int64_t FileId = 0;
};

// A user-requested transfer as handed to the transfer controller; `Direction` is up or down.
struct TransferRequest {
  model::Direction Direction = model::Direction::None;
  std::vector<TransferItem> Items;
  TransferDest Dest;
  bool Encrypt = false;
};

struct TransferListQueryInput {
  int64_t Offset = 0, Limit = 0;
};

struct LocalListQueryInput {
  std::string Path;
  bool Hidden = false;
};

struct ResolveConflictInput {
  std::string LocalRootPath, Path, Choice;
};

// JSON bodies.
util::Error BindInit(std::string_view body, InitInput* out);
util::Error BindSpeedLimit(std::string_view body, SpeedLimitInput* out);
util::Error BindCreateFolder(std::string_view body, CreateFolderInput* out);
util::Error BindFolderId(std::string_view body, std::string* localRootPath);
// {"LocalRootPath": "...", "Confirm": true|false}: the user's choice for held deletions.
util::Error BindHeldDeletions(std::string_view body, std::string* localRootPath, bool* confirm);
util::Error BindExcludePath(std::string_view body, ExcludePathInput* out);
util::Error BindLang(std::string_view body, std::string* lang);
// Items, Dest and Encrypt of a transfer request (Direction is left to the caller).
util::Error BindTransfer(std::string_view body, TransferRequest* out);
util::Error BindCancelTask(std::string_view body, int64_t* taskId);
util::Error BindConcurrent(std::string_view body, uint64_t* concurrent);
// Every field required.
util::Error BindResolveConflict(std::string_view body, ResolveConflictInput* out);

// URL queries.
util::Error BindFolderListQuery(std::string_view query, std::vector<int64_t>* modes);
util::Error BindBlacklistQuery(std::string_view query, QueryBlacklistInput* out);
util::Error BindSyncLogClearQuery(std::string_view query, int64_t* mode);
util::Error BindSyncLogQuery(std::string_view query, SyncLogQueryInput* out);
// `FileId` of the remote folder listing (absent: 0, the drive's root).
util::Error BindRemoteListQuery(std::string_view query, int64_t* folderId);
util::Error BindTransferListQuery(std::string_view query, TransferListQueryInput* out);
// `Path` absent: the home directory.
util::Error BindLocalListQuery(std::string_view query, LocalListQueryInput* out);
// `LocalRootPath`, required.
util::Error BindConflictListQuery(std::string_view query, std::string* localRootPath);

}  // namespace syncagent::api
