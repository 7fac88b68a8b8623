// The folder picker's listing of local directories: the sub-directories of one directory under
// the user's home, so that a person chooses a local folder instead of typing its path.
//
// Only directories are listed (never files, never symbolic links), and only at or below the home
// directory: the asked path is resolved (symbolic links included) before it is compared with the
// resolved home, so that no path leads outside it. The answer is
// {"Path", "Parent" ("" at the home itself), "Home", "Items": [{"Name", "Path"}], "Truncated"},
// the items sorted by name; names beginning with "." are left out unless `hidden`.
// Failures: a path that is not absolute, does not exist, is no directory or resolves outside the
// home is a bad parameter (code 10002); an unreadable directory is reported with its text.
// Thread-safety: pure functions of the file system.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "util/error.h"

namespace syncagent::api {

// At most this many entries are listed from one directory.
inline constexpr size_t kMaxLocalDirEntries = 5000;

// The agent's user's home: $HOME when it is an absolute path, else the password database's entry.
std::string UserHome();

// The sub-directories of `path` (empty: the home itself) below `home`.
util::Result<nlohmann::ordered_json> ListLocalDirs(const std::string& home, const std::string& path,
                                                   bool hidden);

}  // namespace syncagent::api
