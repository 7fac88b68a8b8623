// The partial files of download tasks. A download writes beside its target under a hidden name of
// its own (stable across runs of the task, so that an interrupted download resumes there) and
// keeps what arrived when the network or a stop cuts it short, next to a progress record. These
// helpers name that file and remove it, with the adapter's temporary file, once the task is given
// up, so that no partial file stays in the user's folder.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fs/local_fs.h"
#include "model/path.h"
#include "store/task_repo.h"
#include "util/log.h"

namespace syncagent::transfer {

// The partial file of download task `id` to `target`: short whatever the target's name.
model::Path downloadPartPath(const model::Path& target, int64_t id);

// Removes what download task `id` to `target` may have left beside it. Nothing there is fine.
void removeDownloadLeftovers(fs::LocalFs& localFs, const model::Path& target, int64_t id);

// removeDownloadLeftovers for every row of `repo` with a download progress record, its path made
// absolute by `absPath`. Rows and records stay: the caller deletes them next.
void removeRecordedDownloads(fs::LocalFs& localFs, store::TaskRepo& repo,
                             const std::function<model::Path(const model::Path&)>& absPath,
                             const util::Logger& log);

}  // namespace syncagent::transfer
