/*
 * Writes a folder's public record as a JSON object, with the sync mode as its integer value.
 */
#include "core/folder_info.h"

#include <utility>

namespace syncagent::core {

using Json = nlohmann::ordered_json;

Json ToJson(const FolderInfo& v) {
  // Starts as an array because a default Json is null and would stay null with no paths to add.
  Json excludes = Json::array();
  for (const auto& p : v.ExcludePaths) excludes.push_back(p);
  return Json{{"SyncMode", static_cast<int>(v.SyncMode)},
              {"FolderId", v.FolderId},
              {"LocalRootPath", v.LocalRootPath},
              {"RemoteRootPath", v.RemoteRootPath},
              {"RemoteRootPathID", v.RemoteRootPathID},
              {"FolderStatus", v.FolderStatus},
              {"FolderMsg", v.FolderMsg},
              {"ExcludePaths", std::move(excludes)},
              {"ExtraData", v.ExtraData},
              {"AutoBackup", v.AutoBackup},
              {"CreateTime", v.CreateTime}};
}

}  // namespace syncagent::core
