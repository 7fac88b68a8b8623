/*
 * Orders lists of sync items and converts single items to and from JSON. The two converters name
 * the same keys, so a field added to one must be added to the other or its value is lost on a
 * round trip.
 */
#include "model/sync_item.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "model/json_fields.h"

namespace syncagent::model {

using json_fields::Read;

// Items compare by where they end up: one moving from b.txt to a/b.txt is placed among the entries
// of a.
void SortFileSyncItems(FileSyncItemSlice& items) {
  std::stable_sort(items.begin(), items.end(), FileSyncItemLess);
}

void to_json(nlohmann::json& j, const FileSyncItem& v) {
  j = {{"FilePath", v.FilePath},
       {"RenameTarget", v.RenameTarget},
       {"RenameTargetID", v.RenameTargetID},
       {"OriginPath", v.OriginPath},
       {"Inode", v.Inode},
       {"FileType", v.FileType},
       {"Size", v.Size},
       {"LocalModTime", v.LocalModTime},
       {"FileID", v.FileID},
       {"ParentFileID", v.ParentFileID},
       {"RemoteModTime", v.RemoteModTime},
       {"VersionID", v.VersionID},
       {"Hash", v.Hash},
       {"Instruction", v.Instruction},
       {"Direction", v.Direction},
       {"Success", v.Success},
       {"HasConflictChild", v.HasConflictChild}};
}

// Fills v field by field, so a throw part way leaves the earlier fields already overwritten. Err
// keeps whatever v held before.
void from_json(const nlohmann::json& j, FileSyncItem& v) {
  Read(j, "FilePath", v.FilePath);
  Read(j, "RenameTarget", v.RenameTarget);
  Read(j, "RenameTargetID", v.RenameTargetID);
  Read(j, "OriginPath", v.OriginPath);
  Read(j, "Inode", v.Inode);
  Read(j, "FileType", v.FileType);
  Read(j, "Size", v.Size);
  Read(j, "LocalModTime", v.LocalModTime);
  Read(j, "FileID", v.FileID);
  Read(j, "ParentFileID", v.ParentFileID);
  Read(j, "RemoteModTime", v.RemoteModTime);
  Read(j, "VersionID", v.VersionID);
  Read(j, "Hash", v.Hash);
  Read(j, "Instruction", v.Instruction);
  Read(j, "Direction", v.Direction);
  Read(j, "Success", v.Success);
  Read(j, "HasConflictChild", v.HasConflictChild);
}

}  // namespace syncagent::model
