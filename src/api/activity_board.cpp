/*
 * Turns the agent's events into running totals per local root and renders them as JSON. Observe
 * handles two kinds of event, folder status and sync-log rows, and ignores the rest; Json reads
 * the same map under the same mutex.
 */
#include "api/activity_board.h"

#include <sys/stat.h>

#include <variant>

#include "i18n/i18n.h"
#include "model/path.h"
#include "util/clock.h"

namespace syncagent::api {

namespace {

// Uses lstat, so a symbolic link gives -1 rather than its target's size.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace

ActivityBoard::ActivityBoard(std::function<int64_t()> now,
                             std::function<int64_t(const std::string&)> sizeOf)
    : now_(now ? std::move(now) : [] { return util::Clock::Default()->NowUnix(); }),
      sizeOf_(sizeOf ? std::move(sizeOf) : fileSize) {}

void ActivityBoard::Observe(const core::Event& event) {
  if (const auto* s = std::get_if<core::FolderStatusDetail>(&event.Detail)) {
    if (s->LocalRootPath.empty()) return;
    bool scanning = s->Status.FolderStatus == core::FolderStatus::Scanning;
    std::lock_guard lock(mu_);
    Activity& a = byRoot_[s->LocalRootPath];
    // Only the change counts: scanning, then idle at 1000, sets 1000, and a second idle at 1005
    // leaves it.
    if (a.scanning && !scanning) a.lastPassEnd = now_();
    a.scanning = scanning;
    return;
  }
  const auto* row = std::get_if<model::AutoBackupLog>(&event.Detail);
  if (row == nullptr || row->LocalRootPath.empty()) return;
  int64_t size = -1;
  bool moved =
      row->EventType == model::EventTypeUpload || row->EventType == model::EventTypeDownload;
  // Measured before the lock is taken, so a slow disk does not hold up Json.
  if (row->EventState && moved) {
    size = sizeOf_(model::NewPath(row->LocalRootPath).Append(model::NewPath(row->Path)).String());
  }
  std::lock_guard lock(mu_);
  Activity& a = byRoot_[row->LocalRootPath];
  if (!row->EventState) {
    ++a.errors;
    a.lastError = row->Msg;
    return;
  }
  ++a.files;
  // A missing file (-1) still counts as an entry but adds no bytes.
  if (size > 0) a.bytes += size;
}

nlohmann::ordered_json ActivityBoard::Json(const std::set<std::string>& roots) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::lock_guard lock(mu_);
  for (const auto& [root, a] : byRoot_) {
    if (!roots.count(root)) continue;
    out.push_back({{"LocalRootPath", root},
                   {"LastPassEnd", a.lastPassEnd},
                   {"Files", a.files},
                   {"Bytes", a.bytes},
                   {"Errors", a.errors},
                   {"LastError", i18n::TrMessage(a.lastError)}});
  }
  return out;
}

}  // namespace syncagent::api
