// The public view of a synchronised folder: its status values and `FolderInfo`, the record the
// control API replies with and "folder-status" events carry.
// Plain values; thread-safe as values are.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/sync_config.h"

namespace syncagent::core {

// The status of a folder.
using FolderStatus = std::string;
inline constexpr std::string_view FolderStatusListening = "listening";    // idle, runs scheduled
inline constexpr std::string_view FolderStatusScanning = "scanning";      // a pass is running
inline constexpr std::string_view FolderStatusStopping = "stopping";      // waiting for the engine
inline constexpr std::string_view FolderStatusStopped = "stopped";        // inactive; see FolderMsg
inline constexpr std::string_view FolderStatusDestroying = "destroying";  // waiting for the engine
inline constexpr std::string_view FolderStatusDestroyed = "destroyed";    // resources closed

struct FolderInfo {
  model::SyncMode SyncMode = model::SyncModeDual;
  int64_t FolderId = 0;  // row id of the stored configuration, 0 when not stored
  std::string LocalRootPath;
  std::string RemoteRootPath;
  int64_t RemoteRootPathID = 0;
  std::string FolderStatus;  // a FolderStatus value
  std::string FolderMsg;  // why it stopped, in the current language
  std::vector<std::string> ExcludePaths;
  std::string ExtraData;
  bool AutoBackup = false;
  int64_t CreateTime = 0;  // Unix seconds

  friend bool operator==(const FolderInfo&, const FolderInfo&) = default;
};

// The field names as keys, in record order; ExcludePaths is a list (empty, never null).
nlohmann::ordered_json ToJson(const FolderInfo& v);

}  // namespace syncagent::core
