/*
 * Converts a folder's status to and from its text and its public record to JSON. ParseFolderStatus
 * and ToJson both go through ToString, so a status has one spelling in both directions.
 */
#include "core/folder_info.h"

#include <utility>

#include "util/assert.h"

namespace syncagent::core {

using Json = nlohmann::ordered_json;

std::string_view ToString(FolderStatus s) {
  switch (s) {
    case FolderStatus::Listening:
      return "listening";
    case FolderStatus::Scanning:
      return "scanning";
    case FolderStatus::Stopping:
      return "stopping";
    case FolderStatus::Stopped:
      return "stopped";
    case FolderStatus::Destroying:
      return "destroying";
    case FolderStatus::Destroyed:
      return "destroyed";
  }
  // Only a value outside the enumeration gets here; a new status needs a case above and an entry
  // in ParseFolderStatus.
  util::AssertFail("unknown folder status");
}

std::optional<FolderStatus> ParseFolderStatus(std::string_view text) {
  for (FolderStatus s :
       {FolderStatus::Listening, FolderStatus::Scanning, FolderStatus::Stopping,
        FolderStatus::Stopped, FolderStatus::Destroying, FolderStatus::Destroyed}) {
    if (ToString(s) == text) return s;
  }
  return std::nullopt;
}

Json ToJson(const FolderInfo& v) {
  // Made an array explicitly: a default Json is null and would stay null for a folder without
  // excluded paths.
  Json excludes = Json::array();
  for (const auto& p : v.ExcludePaths) excludes.push_back(p);
  Json out{{"SyncMode", static_cast<int>(v.SyncMode)},
           {"FolderId", v.FolderId},
           {"LocalRootPath", v.LocalRootPath},
           {"RemoteRootPath", v.RemoteRootPath},
           {"RemoteRootPathID", v.RemoteRootPathID},
           {"FolderStatus", std::string(ToString(v.FolderStatus))},
           {"FolderMsg", v.FolderMsg},
           {"ExcludePaths", std::move(excludes)},
           {"ExtraData", v.ExtraData},
           {"AutoBackup", v.AutoBackup},
           {"CreateTime", v.CreateTime}};
  // Any one count brings in the object, with both delete counts even if zero. Three local
  // deletions give {"Local": 3, "Remote": 0}; two restores alone give {"Local": 0, "Remote": 0,
  // "Restores": 2}.
  if (v.HeldLocalDeletes > 0 || v.HeldRemoteDeletes > 0 || v.HeldRestores > 0) {
    out["HeldDeletions"] = Json{{"Local", v.HeldLocalDeletes}, {"Remote", v.HeldRemoteDeletes}};
    if (v.HeldRestores > 0) out["HeldDeletions"]["Restores"] = v.HeldRestores;
  }
  return out;
}

}  // namespace syncagent::core
