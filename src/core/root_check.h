// The checks an engine's walk makes of its folder's roots before it trusts a listing.
//
// The remote root is looked up by its id: gone, or found at another path or under another id
// (moved), it stops the folder; a trailing slash on either path is not a move. An upload side
// must also be allowed to write there. The local root must be present and a folder, and it must
// still hold the database files the engine opened (the same device and inode): an unmounted or
// replaced root lists as an empty folder, and trusting that listing would read as "everything
// was deleted" (two-way) or copy everything again into the wrong place (copy).
// Failures: a verdict on a root is one of the shared sentinels of sync_errors.h; a failed
// look-up is returned as it came, marked as such, so the caller can try again later.
// Thread-safe: stateless functions; the adapters are used as their own contracts allow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "model/file_info.h"
#include "model/path.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::core {

// A file the engine holds open inside its local root, as it was when the engine opened it.
struct OpenFileId {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The identity of `path` now; none (with a warning) when it cannot be read, so that it is not
// checked later.
std::optional<OpenFileId> IdentifyOpenFile(const std::string& path, const util::Logger& log);

// The outcome of one root check.
struct RootVerdict {
  util::Error err;            // none: the root passed
  bool lookupFailed = false;  // `err` is a failed look-up, not a verdict on the root
  bool ok() const { return err.ok(); }
};

// Two paths name the same root: equal but for trailing slashes.
bool SameRootPath(const model::Path& a, const model::Path& b);

// The remote root `root` (path and id): ErrRemoteRootDeleted when the service no longer has it,
// ErrRemoteRootMoved when it has it at another path or under another id. On success `stack` and
// `verbose` (when given) receive what the service said of it.
RootVerdict CheckRemoteRoot(fs::RemoteFs& remote, const model::RemotePath& root,
                            const util::Logger& log, model::PathStack* stack = nullptr,
                            model::FileVerboseInfo* verbose = nullptr);

// The user may write into the remote root: ErrInsufficientRemotePermission otherwise.
RootVerdict CheckRemoteWritable(fs::RemoteFs& remote, const model::RemotePath& root,
                                const util::Logger& log);

// The local root is present, a folder, and still holds every file of `openFiles`:
// ErrLocalRootDeleted otherwise (for a failed look-up of the root too).
util::Error CheckLocalRoot(fs::LocalFs& local, const model::Path& root,
                           const std::vector<OpenFileId>& openFiles, const util::Logger& log);

}  // namespace syncagent::core
