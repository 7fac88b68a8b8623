// The desktop trash for the local files the agent deletes or replaces, so that a file manager can
// restore them.
//
// A file goes, in this order, to the first trash on its own file system:
//   - the home trash (`$XDG_DATA_HOME/Trash`, by default `~/.local/share/Trash`);
//   - the mount's shared trash `<top>/.Trash/<uid>` when `<top>/.Trash` is a real directory with
//     the sticky bit, else the mount's `<top>/.Trash-<uid>`;
//   - when none of these can be used, `.syncagent-trash` in the folder's root, which the agent
//     never syncs.
// Each trash holds `files/<name>` and `info/<name>.trashinfo` (the original absolute path, URL
// escaped, and the local deletion time). The info file is made first, exclusively, so that two
// trashings never claim one name; it is removed again when the file cannot be moved.
// A trash that is turned off (`SetEnabled(false)`) makes DiscardLocalFile remove files plainly.
// Failures: the error of the step that failed; the file stays where it was.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace syncagent::fs {

// The folder in a synchronised folder's root that takes what no other trash can.
inline constexpr std::string_view kTrashDirName = ".syncagent-trash";

struct TrashSettings {
  // The home trash; empty: none (only the mounts' trashes and the fallback).
  std::string homeTrash;
  // Use the trashes at the top of other mounts.
  bool mountTrash = true;
  // How many of the latest trashings Recent keeps.
  size_t recentLimit = 200;
  // The time written into the info files; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// One trashed file.
struct TrashedEntry {
  std::string OriginalPath;  // absolute
  std::string TrashPath;     // absolute, inside a trash's files/
  std::string InfoPath;      // its .trashinfo
  int64_t DeletedAt = 0;     // Unix seconds
};

class Trash {
 public:
  virtual ~Trash() = default;
  virtual void SetEnabled(bool on) = 0;
  virtual bool Enabled() const = 0;
  // Moves the file (or link) at `abs` into a trash; `folderRoot` is where the fallback trash goes.
  virtual util::Result<TrashedEntry> Put(const std::string& abs, const std::string& folderRoot) = 0;
  // The latest trashings, newest first.
  virtual std::vector<TrashedEntry> Recent() const = 0;
};

std::shared_ptr<Trash> NewTrash(TrashSettings settings);

// The one way the agent removes a local entry it deletes or is about to replace: a file or link
// goes to `trash` when there is one and it is on, else it is removed; a directory is removed only
// when empty (its content was dealt with one by one). Nothing is ever removed when trashing fails.
// `trashed`, when given, receives where the entry went (left empty when it was removed).
util::Error DiscardLocalEntry(Trash* trash, const std::string& abs, const std::string& folderRoot,
                              TrashedEntry* trashed = nullptr);

// Puts a trashed entry back at its original path (never over another entry) and drops its info.
util::Error RestoreTrashed(const TrashedEntry& entry);

// The text of an info file.
std::string TrashInfoText(std::string_view originalPath, std::chrono::system_clock::time_point t);
// `path` with every byte outside the unreserved URL characters and "/" as %XX.
std::string EscapeTrashPath(std::string_view path);

}  // namespace syncagent::fs
