// Names the tasks give to entries in the way: conflict names, numbered free names, and moving a
// local or remote entry aside without ever replacing another one.
//
// Failures: the file system's or the service's error; running out of free names is an error.
// Thread-safety: stateless functions. Two tasks moving entries into one directory at once may pick
// the same candidate name; the loser sees "exists" and tries the next one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "model/file_info.h"
#include "model/path.h"
#include "util/error.h"

namespace syncagent::transfer {

// createConflictName at the moment `now` (local time).
std::string conflictNameAt(std::string_view name, std::chrono::system_clock::time_point now);

// The candidate names for an entry `name` moved aside: the conflict name, then the conflict name
// numbered "(2)", "(3)", ... ; `attempt` counts from 0.
std::string conflictCandidate(std::string_view name, int attempt);

// "name (n).ext" for n >= 1 ("name.ext" itself for 0).
std::string numberedName(std::string_view name, int n);

// Renames the local entry at `path` (never following a link) to a free conflict name in its own
// directory; the new path. Nothing at the target names is ever replaced.
util::Result<model::Path> moveAsideLocal(fs::LocalFs& localFs, const model::Path& path);

// The first of `path`, "name (1)", "name (2)", ... in the same directory that names nothing.
util::Result<model::Path> freeLocalName(fs::LocalFs& localFs, const model::Path& path);

// Renames the remote entry `entry` within its own folder to a free conflict name; the renamed
// entry.
util::Result<model::RemoteFileInfo> moveAsideRemote(fs::RemoteFs& remoteFs,
                                                    const model::RemoteFileInfo& entry);

}  // namespace syncagent::transfer
