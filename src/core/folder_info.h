// The public view of a synchronised folder: its status values and `FolderInfo`, the record the
// control API replies with and "folder-status" events carry.
// Plain values; thread-safe as values are.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/sync_config.h"

namespace syncagent::core {

// The status of a folder.
enum class FolderStatus {
  Listening,   // idle, runs scheduled
  Scanning,    // a pass is running
  Stopping,    // waiting for the engine
  Stopped,     // inactive; see FolderMsg
  Destroying,  // waiting for the engine
  Destroyed,   // resources closed
};

// The stored and sent texts: "listening", "scanning", "stopping", "stopped", "destroying",
// "destroyed".
std::string_view ToString(FolderStatus s);
// The value of a stored or sent text; nullopt for a text this program never writes.
std::optional<FolderStatus> ParseFolderStatus(std::string_view text);

struct FolderInfo {
  model::SyncMode SyncMode = model::SyncModeDual;
  int64_t FolderId = 0;  // row id of the stored configuration, 0 when not stored
  std::string LocalRootPath;
  std::string RemoteRootPath;
  int64_t RemoteRootPathID = 0;
  core::FolderStatus FolderStatus = core::FolderStatus::Stopped;
  std::string FolderMsg;  // why it stopped, in the current language
  std::vector<std::string> ExcludePaths;
  std::string ExtraData;
  bool AutoBackup = false;
  int64_t CreateTime = 0;  // Unix seconds
  // Deletions the mass-deletion guard holds back until the user confirms or restores them.
  int64_t HeldLocalDeletes = 0;
  int64_t HeldRemoteDeletes = 0;
  // Files whose older, restored service versions are held back until the user answers.
  int64_t HeldRestores = 0;

  friend bool operator==(const FolderInfo&, const FolderInfo&) = default;
};

// The field names as keys, in record order; ExcludePaths is a list (empty, never null). The held
// deletions appear only while some are held, as "HeldDeletions": {"Local": n, "Remote": m}; held
// restored files add "Restores": k there.
nlohmann::ordered_json ToJson(const FolderInfo& v);

}  // namespace syncagent::core
