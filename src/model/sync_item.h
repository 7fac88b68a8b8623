// The decided sync item of the two-way engine (`FileSyncItem`) with its `Direction` and
// `Instruction`, and the sorting of a list of items (`FileSyncItemSlice`).
//
// Plain values. Thread-safe as values are.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/file_info.h"
#include "model/hash.h"
#include "model/path.h"
#include "util/error.h"

namespace syncagent::model {

// Which side a sync item changes.
enum class Direction {
  Up,    // local to remote
  Down,  // remote to local
  None,
};

// What a sync item asks for.
enum class Instruction {
  // Nothing to transfer; the entry is only walked (a directory whose children may change).
  None,
  // Create on the target side (upload or download a file, create a directory).
  New,
  // Content changed on the source side; transfer it again.
  Update,
  // Content equal on both sides; only the journal record is refreshed.
  UpdateMetadata,
  // Remove on the target side.
  Delete,
  // Move or rename on the target side to RenameTarget.
  Rename,
  // Both sides changed; keep both by renaming the local copy.
  Conflict,
  // The entry changed between file and directory on the source side; replace it on the target side.
  ChangeType,
};

// The stored and sent texts: "up", "down", "none"; "none", "new", "update", "update-metadata",
// "delete", "rename", "conflict", "change-type". Log lines and messages format them the same way.
std::string_view ToString(Direction d);
std::string_view ToString(Instruction i);
// The value of a stored or sent text; nullopt for a text this program never writes.
std::optional<Direction> ParseDirection(std::string_view text);
std::optional<Instruction> ParseInstruction(std::string_view text);

// A journal record an item may carry (few do), held apart so that every item stays small: a
// pass holds one item per entry. Copies share the record, which never changes once set.
class HeldRecord {
 public:
  HeldRecord& operator=(const DbFileInfo& record) {
    record_ = std::make_shared<const DbFileInfo>(record);
    return *this;
  }
  explicit operator bool() const { return record_ != nullptr; }
  const DbFileInfo& operator*() const { return *record_; }
  const DbFileInfo* operator->() const { return record_.get(); }
  void reset() { record_.reset(); }

 private:
  std::shared_ptr<const DbFileInfo> record_;
};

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
  int64_t LocalModTimeNs = 0;     // nanoseconds, 0 when not known (see model::LocalTimes)
  int64_t LocalChangeTimeNs = 0;  // likewise
  int64_t FileID = 0;
  int64_t ParentFileID = 0;
  int64_t RemoteModTime = 0;
  int64_t VersionID = 0;
  model::Hash Hash;
  model::Instruction Instruction = model::Instruction::None;
  model::Direction Direction = model::Direction::None;
  bool Success = false;           // set by the job that carried it out
  bool HasConflictChild = false;  // a descendant ended in "conflict"
  util::Error Err;                // the job's failure, if any; never serialised
  // A move of content that changed on either side since it was last synchronised: the journal's
  // content (hash, size, times, version) that the record at the new place keeps, so that the next
  // pass reconciles the change there. Never serialised.
  HeldRecord SyncedContent;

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

// The item's local times, and setting them from an entry read now.
inline LocalTimes TimesOf(const FileSyncItem& v) {
  return {v.LocalModTime, v.LocalModTimeNs, v.LocalChangeTimeNs};
}
inline void SetLocalTimes(FileSyncItem& v, const LocalTimes& t) {
  v.LocalModTime = t.ModTime;
  v.LocalModTimeNs = t.ModTimeNs;
  v.LocalChangeTimeNs = t.ChangeTimeNs;
}

// JSON with the field names as keys; Err and the nanosecond times are neither written nor read. An
// Instruction or Direction text this program never writes reads as none.
void to_json(nlohmann::json& j, const FileSyncItem& v);
void from_json(const nlohmann::json& j, FileSyncItem& v);

}  // namespace syncagent::model
