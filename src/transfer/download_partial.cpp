/*
 * Names the hidden partial file of a download and deletes it, for one task or for the rows a
 * repository returns as having recorded progress. Naming and deletion share one function, so a
 * later run finds the same file from target and id alone.
 */
#include "transfer/download_partial.h"

#include "fs/remote_fs.h"
#include "platform/file.h"
#include "sdk/crypto.h"
#include "util/format.h"

namespace syncagent::transfer {

std::string downloadPartPath(const model::Path& target, int64_t id) {
  // Eight hex digits of the name's hash keep the length bounded however long the target's name is.
  std::string tag = sdk::Md5Hex(target.GetFileName().String()).substr(0, 8);
  return target.Parent().NewChild(util::Format(".syncagent-%d-%s.part", id, tag)).String();
}

void removeDownloadLeftovers(const model::Path& target, int64_t id) {
  if (target.IsEmpty()) return;
  const std::string part = downloadPartPath(target, id);
  platform::RemoveAll(fs::DownloadTempPath(part));
  platform::RemoveAll(part);
}

void removeRecordedDownloads(store::TaskRepo& repo,
                             const std::function<model::Path(const model::Path&)>& absPath,
                             const util::Logger& log) {
  auto rows = repo.GetRecordedDownloads();
  if (!rows.ok()) {
    log.Errorf("failed to query downloads with progress: %v", rows.error());
    return;
  }
  for (const auto& row : *rows) {
    if (row.Path.empty()) continue;
    removeDownloadLeftovers(absPath(model::NewPath(row.Path)), row.Id);
  }
}

}  // namespace syncagent::transfer
