// The decided sync item of the two-way engine (`FileSyncItem`) with its `Direction` and
// `Instruction`, and the sorting of a list of items (`FileSyncItemSlice`).
//
// Plain values. Thread-safe as values are.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "model/file_info.h"
#include "model/hash.h"
#include "model/path.h"
#include "util/error.h"

namespace syncagent::model {

// Which side a sync item changes.
using Direction = std::string;
inline const Direction DirectionUp = "up";      // local to remote
inline const Direction DirectionDown = "down";  // remote to local
inline const Direction DirectionNone = "none";

// What a sync item asks for.
using Instruction = std::string;
// Nothing to transfer; the entry is only walked (a directory whose children may change).
inline const Instruction InstructionNone = "none";
// Create on the target side (upload or download a file, create a directory).
inline const Instruction InstructionNew = "new";
// Content changed on the source side; transfer it again.
inline const Instruction InstructionUpdate = "update";
// Content equal on both sides; only the journal record is refreshed.
inline const Instruction InstructionUpdateMetadata = "update-metadata";
// Remove on the target side.
inline const Instruction InstructionDelete = "delete";
// Move or rename on the target side to RenameTarget.
inline const Instruction InstructionRename = "rename";
// Both sides changed; keep both by renaming the local copy.
inline const Instruction InstructionConflict = "conflict";
// The entry changed between file and directory on the source side; replace it on the target side.
inline const Instruction InstructionChangeType = "change-type";

// One decided sync item.
struct FileSyncItem {
  model::Path FilePath;        // relative path; for a move, its path before the move
  model::Path RenameTarget;    // new relative path when it moves in this pass, else empty
  int64_t RenameTargetID = 0;  // remote id of the directory the entry moves into
  model::Path OriginPath;      // the entry's path in the journal
  uint64_t Inode = 0;
  model::FileType FileType = FileTypeFile;
  int64_t Size = 0;
  int64_t LocalModTime = 0;
  int64_t FileID = 0;
  int64_t ParentFileID = 0;
  int64_t RemoteModTime = 0;
  int64_t VersionID = 0;
  model::Hash Hash;
  model::Instruction Instruction = InstructionNone;
  model::Direction Direction = DirectionNone;
  bool Success = false;           // set by the job that carried it out
  bool HasConflictChild = false;  // a descendant ended in "conflict"
  util::Error Err;                // the job's failure, if any; never serialised

  bool IsDir() const { return FileType == FileTypeDirectory; }
  bool IsFile() const { return FileType == FileTypeFile; }
  bool IsValid() const { return !FilePath.IsEmpty(); }
  // RenameTarget when set, else FilePath.
  const model::Path& GetFinalName() const {
    return RenameTarget.IsEmpty() ? FilePath : RenameTarget;
  }
};

// A list of sync items; SortFileSyncItems orders it by Path order of GetFinalName(), so that a
// directory comes immediately before its descendants. The sort is stable.
using FileSyncItemSlice = std::vector<FileSyncItem>;
void SortFileSyncItems(FileSyncItemSlice& items);
// Strict ordering of two items by GetFinalName(), for sorting other containers of items.
inline bool FileSyncItemLess(const FileSyncItem& a, const FileSyncItem& b) {
  return a.GetFinalName() < b.GetFinalName();
}

// JSON with the field names as keys; Err is neither written nor read.
void to_json(nlohmann::json& j, const FileSyncItem& v);
void from_json(const nlohmann::json& j, FileSyncItem& v);

}  // namespace syncagent::model
