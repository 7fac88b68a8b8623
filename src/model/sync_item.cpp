/*
 * Gives sync items their order and their JSON form, and the two enums their texts. ToString is the
 * one place where the texts are spelled; parsing searches the tables below for the value whose
 * text matches, so writing and reading cannot drift apart. An item is written with those texts and
 * read back through json_fields::Read and readEnum.
 */
#include "model/sync_item.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "model/json_fields.h"
#include "util/assert.h"

namespace syncagent::model {

using json_fields::Read;

namespace {

// A new enumerator must be added to its table too: left out, it would still be written, but its
// text would read back as None.
constexpr Direction kDirections[] = {Direction::Up, Direction::Down, Direction::None};
constexpr Instruction kInstructions[] = {
    Instruction::None,   Instruction::New,    Instruction::Update,   Instruction::UpdateMetadata,
    Instruction::Delete, Instruction::Rename, Instruction::Conflict, Instruction::ChangeType};

template <class E, std::size_t N>
std::optional<E> valueOf(const E (&all)[N], std::string_view text) {
  for (E v : all) {
    if (ToString(v) == text) return v;
  }
  return std::nullopt;
}

// A stored text, or none for a missing field or a text this program never writes.
template <class E>
void readEnum(const nlohmann::json& j, std::string_view key, E& out,
              std::optional<E> (*parse)(std::string_view)) {
  // An empty text stands for a missing or null field and leaves `out` as it was, while an unknown
  // text such as "sideways" overwrites it with None.
  std::string text;
  Read(j, key, text);
  if (!text.empty()) out = parse(text).value_or(E::None);
}

}  // namespace

std::string_view ToString(Direction d) {
  switch (d) {
    case Direction::Up:
      return "up";
    case Direction::Down:
      return "down";
    case Direction::None:
      return "none";
  }
  // Reached only by a value that is no enumerator, such as a cast integer. Without a default case,
  // compilers can warn when a new enumerator is not handled.
  util::AssertFail("unknown direction");
}

std::string_view ToString(Instruction i) {
  switch (i) {
    case Instruction::None:
      return "none";
    case Instruction::New:
      return "new";
    case Instruction::Update:
      return "update";
    case Instruction::UpdateMetadata:
      return "update-metadata";
    case Instruction::Delete:
      return "delete";
    case Instruction::Rename:
      return "rename";
    case Instruction::Conflict:
      return "conflict";
    case Instruction::ChangeType:
      return "change-type";
  }
  util::AssertFail("unknown instruction");
}

std::optional<Direction> ParseDirection(std::string_view text) {
  return valueOf(kDirections, text);
}
std::optional<Instruction> ParseInstruction(std::string_view text) {
  return valueOf(kInstructions, text);
}

void SortFileSyncItems(FileSyncItemSlice& items) {
  // The sort needs a strict order, which Path::Less is not for equal paths. An item moving from
  // "a" to "b/c" is placed at "b/c".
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
       {"Instruction", std::string(ToString(v.Instruction))},
       {"Direction", std::string(ToString(v.Direction))},
       {"Success", v.Success},
       {"HasConflictChild", v.HasConflictChild}};
}

// Members without a key here, such as Err and SyncedContent, keep what `v` held, so a reused item
// carries them over.
void from_json(const nlohmann::json& j, FileSyncItem& v) {
  Read(j, "FilePath", v.FilePath);
  Read(j, "RenameTarget", v.RenameTarget);
  Read(j, "RenameTargetID", v.RenameTargetID);
  Read(j, "OriginPath", v.OriginPath);
  Read(j, "Inode", v.Inode);
  Read(j, "FileType", v.FileType);
  // A fraction such as 1.5 is cut to 1, while 1e19 is beyond int64_t and throws.
  Read(j, "Size", v.Size);
  Read(j, "LocalModTime", v.LocalModTime);
  Read(j, "FileID", v.FileID);
  Read(j, "ParentFileID", v.ParentFileID);
  Read(j, "RemoteModTime", v.RemoteModTime);
  Read(j, "VersionID", v.VersionID);
  Read(j, "Hash", v.Hash);
  readEnum(j, "Instruction", v.Instruction, ParseInstruction);
  readEnum(j, "Direction", v.Direction, ParseDirection);
  Read(j, "Success", v.Success);
  Read(j, "HasConflictChild", v.HasConflictChild);
}

}  // namespace syncagent::model
