// Conflict copies of a folder, listed and resolved by hand.
//
// When both sides changed a file, the folder keeps the two versions: the file under its own name
// and a conflict copy beside it, named "<stem>( 文件冲突 <date and time> )<extension>" (with
// " (n)" after the time when that name was taken). `ListConflicts` walks the folder's local tree
// (never following links, leaving out the agent's own files) for such copies of files and answers
// {"Items": [{"Path", "OriginalPath", "Copy": {"Size", "ModTime"}, "Current": {...} or null}],
// "Truncated"} with paths relative to the folder root. `ResolveConflict` carries out one choice
// as a local change that the folder's next pass syncs like any other:
//   "keep-current"   the conflict copy is deleted;
//   "keep-copy"      the conflict copy replaces the file under the original name;
//   "keep-both"      the conflict copy takes a plain name beside the file ("<stem> (2)<ext>", the
//                    first that is free), which never replaces anything.
// It answers {"Path": the relative path the kept content ends up at}.
// Failures: a path that is not a conflict copy's relative path inside the folder, a copy that no
// longer exists (or is no regular file) and an unknown choice are bad parameters (code 10002);
// file-system failures are reported with their text.
// Thread-safety: pure functions of the file system; a change made by someone else at the same
// time wins or loses as the file system decides, and is never overwritten by a plain name.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fs/local_fs.h"
#include "fs/trash.h"
#include "util/error.h"

namespace syncagent::api {

// At most this many copies are listed.
inline constexpr size_t kMaxConflictCopies = 1000;

// The original name of a conflict copy's name; nothing when `name` is no conflict copy's name.
std::optional<std::string> ConflictOriginal(std::string_view name);

util::Result<nlohmann::ordered_json> ListConflicts(const std::string& localRoot);

// What it removes or replaces goes to `trash` (may be null: removed).
util::Result<nlohmann::ordered_json> ResolveConflict(fs::LocalFs& localFs, fs::Trash* trash,
                                                     const std::string& localRoot,
                                                     const std::string& copyPath,
                                                     const std::string& choice);

}  // namespace syncagent::api
