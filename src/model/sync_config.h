// A folder's configuration (`SyncConfig`) with its `SyncMode`, and the sync-log row
// (`AutoBackupLog`) with its `EventType`.
//
// Plain values. Thread-safe as values are.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "model/file_info.h"
#include "model/path.h"

namespace syncagent::model {

// How a folder is synchronised. Values outside 0..5 are refused where they come in.
enum SyncMode : int {
  SyncModeDual = 0,          // two-way, run by the two-way engine
  SyncModeUp = 1,            // copy the local folder to the service
  SyncModeDown = 2,          // copy the service folder to the local disk
  SyncModeDailyUp = 3,       // like Up, and hand uploaded files to other users
  SyncModeDailyDown = 4,     // like Down
  SyncModeFileTransfer = 5,  // labels the sync-log rows of user-requested transfers
};
inline int Int(SyncMode m) { return static_cast<int>(m); }
// 0..5.
inline bool IsValidSyncMode(int64_t m) { return m >= SyncModeDual && m <= SyncModeFileTransfer; }

// A folder's configuration as the folder manager passes it around.
struct SyncConfig {
  int64_t FolderId = 0;
  model::SyncMode SyncMode = SyncModeDual;
  bool FileEncrypt = false;               // encrypt uploaded contents
  model::Path LocalPath;                  // absolute local root
  model::RemotePath RemotePath;           // remote root with its id
  std::vector<model::Path> ExcludePaths;  // relative paths that are not synchronised
  std::string Scheduler;                  // schedule text of a copy mode
  bool Paused = false;
  std::string Msg;  // last status message
  bool RemoveOldDb = false;
  bool Persist = false;
  int64_t CreateTime = 0;
  bool IgnoreExistError = false;
  std::string ExtraData;  // mode-specific JSON text
  bool AutoBackup = false;

  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

// The kind of a sync-log row.
enum EventType : int {
  EventTypeCreateDir = 1,  // a directory created
  EventTypeUpload = 2,     // a file uploaded
  EventTypeDownload = 3,   // a file downloaded
  EventTypeRename = 4,     // a rename, and a conflict
  EventTypeDelete = 5,     // a delete
  EventTypeUpdate = 6,     // a metadata-only update, and an "update" of a directory
};

// One sync-log row as it is sent in events and handed to the common database.
struct AutoBackupLog {
  int64_t ID = 0;
  bool EventState = false;  // the operation succeeded
  int64_t CreatedAt = 0;    // Unix seconds
  std::string Path;         // relative path of the entry
  std::string Msg;          // error text, empty on success
  int SyncMode = 0;         // the folder's mode
  model::FileType FileType = FileTypeFile;
  model::EventType EventType{};  // 0 until set
  std::string LocalRootPath;     // the folder's local root; empty for user-requested transfers

  friend bool operator==(const AutoBackupLog&, const AutoBackupLog&) = default;
};

// JSON with the field names as keys. Decoding matches keys case-insensitively and leaves missing
// fields at their defaults; a value of the wrong JSON type throws nlohmann::json::exception.
void to_json(nlohmann::json& j, const SyncConfig& v);
void from_json(const nlohmann::json& j, SyncConfig& v);
void to_json(nlohmann::json& j, const AutoBackupLog& v);
void from_json(const nlohmann::json& j, AutoBackupLog& v);

}  // namespace syncagent::model
