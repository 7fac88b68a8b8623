/*
 * Derives the partial path of a download from its target and task id alone, so the removal helpers
 * can compute again which files to delete without having stored their names.
 */
#include "transfer/download_partial.h"

#include "fs/own_files.h"

namespace syncagent::transfer {

model::Path downloadPartPath(const model::Path& target, int64_t id) {
  return target.Parent().NewChild(fs::DownloadPartName(id, target.GetFileName().String()));
}

void removeDownloadLeftovers(fs::LocalFs& localFs, const model::Path& target, int64_t id) {
  // An empty path names no target folder, so there is nothing to derive.
  if (target.IsEmpty()) return;
  const model::Path part = downloadPartPath(target, id);
  localFs.Remove(model::NewPath(fs::DownloadTempPath(part.String())));
  localFs.Remove(part);
}

void removeRecordedDownloads(fs::LocalFs& localFs, store::TaskRepo& repo,
                             const std::function<model::Path(const model::Path&)>& absPath,
                             const util::Logger& log) {
  auto rows = repo.GetRecordedDownloads();
  if (!rows.ok()) {
    // Without the rows no path is known, so nothing is removed.
    log.Errorf("failed to query downloads with progress: %v", rows.error());
    return;
  }
  for (const auto& row : *rows) {
    if (row.Path.empty()) continue;
    removeDownloadLeftovers(localFs, absPath(model::NewPath(row.Path)), row.Id);
  }
}

}  // namespace syncagent::transfer
