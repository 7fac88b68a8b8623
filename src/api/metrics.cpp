/*
 * Keeps running counts of sync activity and writes them, with a snapshot of the agent's present
 * state, as metrics text. Observe sorts each event by the type of its detail and updates the
 * counters; folder status events go on to folderStatus, which recognises a pass by the change into
 * and out of scanning. Render combines those counters with the values its caller passes in and
 * changes nothing. Both hold the same mutex throughout, so a scrape sees no half-applied event.
 */
#include "api/metrics.h"

#include <sstream>

#include "util/format.h"

namespace syncagent::api {

namespace {

// The kind of a failed sync-log row, and the direction of a successful one (empty: none).
const char* kindOf(model::EventType t) {
  // These words are the keys of errors_. Render goes through a fixed list of the same words, so a
  // kind added here must be added there too or its count is not written.
  switch (t) {
    case model::EventTypeCreateDir:
      return "create_dir";
    case model::EventTypeUpload:
      return "upload";
    case model::EventTypeDownload:
      return "download";
    case model::EventTypeRename:
      return "rename";
    case model::EventTypeDelete:
      return "delete";
    case model::EventTypeUpdate:
      return "update";
    default:
      return "other";
  }
}

// Builds the text in call order. A family call must come before the samples of that name, since
// the format expects the HELP and TYPE lines ahead of them.
class writer {
 public:
  void family(const std::string& name, const char* type, const char* help) {
    out_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  }
  template <class V>
  void sample(const std::string& name, const std::string& labels, V value) {
    out_ << name;
    if (!labels.empty()) out_ << "{" << labels << "}";
    out_ << " " << value << "\n";
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// The value is written as given, without escaping, so callers must keep to fixed words, status
// names and numbers.
std::string label(const char* key, const std::string& value) {
  return std::string(key) + "=\"" + value + "\"";
}

}  // namespace

// The keys are created with zero so that these series appear from the first scrape on, before
// anything has happened.
Metrics::Metrics(std::shared_ptr<const util::Clock> clock) : clock_(std::move(clock)) {
  passes_["ok"] = passes_["interrupted"] = 0;
  files_["up"] = files_["down"] = 0;
}

void Metrics::Observe(const core::Event& event) {
  std::lock_guard lock(mu_);
  if (auto* d = std::get_if<core::FolderStatusDetail>(&event.Detail)) {
    folderStatus(*d);
  } else if (auto* row = std::get_if<model::AutoBackupLog>(&event.Detail)) {
    // A failed row counts under its kind for files and directories alike. A successful one counts
    // only when it is an upload or download of a file, so a finished rename or a created directory
    // changes no counter.
    if (!row->EventState) {
      ++errors_[kindOf(row->EventType)];
    } else if (row->FileType == model::FileTypeFile && row->EventType == model::EventTypeUpload) {
      ++files_["up"];
    } else if (row->FileType == model::FileTypeFile && row->EventType == model::EventTypeDownload) {
      ++files_["down"];
    }
  } else if (auto* t = std::get_if<core::TaskEventDetail>(&event.Detail)) {
    if (t->Stage == core::TaskStage::Finish && t->FileType == model::FileTypeFile) {
      if (t->Direction == model::Direction::Up) ++transfersDone_[0];
      if (t->Direction == model::Direction::Down) ++transfersDone_[1];
    }
  }
}

// Must be called with mu_ held; Observe takes the lock. The folder's entry is created at its first
// status event.
void Metrics::folderStatus(const core::FolderStatusDetail& d) {
  folderState& f = folders_[d.LocalRootPath];
  // An event without an id keeps the id learnt earlier.
  if (d.Status.FolderId != 0) f.id = d.Status.FolderId;
  bool scanning = d.Status.FolderStatus == core::FolderStatus::Scanning;
  auto now = clock_->Now();
  // Only the change into scanning sets the start, so repeated scanning events do not restart the
  // time. Scanning at second 10, scanning again at 12 and listening at 15 make one pass of 5
  // seconds.
  if (scanning && !f.scanning) f.since = now;
  if (!scanning && f.scanning) {
    bool ok = d.Status.FolderStatus == core::FolderStatus::Listening;
    ++passes_[ok ? "ok" : "interrupted"];
    // Interrupted passes add to the duration and the count as well; only lastSuccess is kept for
    // successful ones.
    passSeconds_ += std::chrono::duration<double>(now - f.since).count();
    ++passCount_;
    if (ok) f.lastSuccess = std::chrono::system_clock::to_time_t(now);
  }
  // Stored last, because both tests above compare the new status with the previous one.
  f.scanning = scanning;
}

std::string Metrics::Render(const MetricsSnapshot& now) const {
  std::lock_guard lock(mu_);
  writer w;
  w.family("syncagent_logged_in", "gauge", "1 when the agent is logged in to the service.");
  w.sample("syncagent_logged_in", "", now.loggedIn ? 1 : 0);

  std::map<std::string, int> byStatus;
  // Statuses that no folder has are still written, as 0, so a series does not vanish when its last
  // folder changes status.
  for (auto s : {core::FolderStatus::Listening, core::FolderStatus::Scanning,
                 core::FolderStatus::Stopping, core::FolderStatus::Stopped,
                 core::FolderStatus::Destroying, core::FolderStatus::Destroyed}) {
    byStatus[std::string(core::ToString(s))] = 0;
  }
  for (const auto& f : now.folders) ++byStatus[std::string(core::ToString(f.FolderStatus))];
  w.family("syncagent_folders", "gauge", "Folders by status.");
  for (const auto& [s, n] : byStatus) w.sample("syncagent_folders", label("status", s), n);

  int64_t heldLocal = 0, heldRemote = 0;
  for (const auto& f : now.folders) {
    heldLocal += f.HeldLocalDeletes;
    heldRemote += f.HeldRemoteDeletes;
  }
  w.family("syncagent_held_deletions", "gauge",
           "Deletions the mass-deletion guard holds for the user's answer, by the side they would "
           "delete on.");
  w.sample("syncagent_held_deletions", label("side", "local"), heldLocal);
  w.sample("syncagent_held_deletions", label("side", "remote"), heldRemote);

  w.family("syncagent_files_synced_total", "counter",
           "Files synchronised by folders, by direction.");
  for (const auto& [d, n] : files_)
    w.sample("syncagent_files_synced_total", label("direction", d), n);
  w.family("syncagent_transfers_finished_total", "counter",
           "User-requested file transfers finished, by direction.");
  w.sample("syncagent_transfers_finished_total", label("direction", "up"), transfersDone_[0]);
  w.sample("syncagent_transfers_finished_total", label("direction", "down"), transfersDone_[1]);
  w.family("syncagent_transferred_bytes_total", "counter",
           "Bytes of file content sent and received, by direction.");
  w.sample("syncagent_transferred_bytes_total", label("direction", "up"), now.uploadedBytes);
  w.sample("syncagent_transferred_bytes_total", label("direction", "down"), now.downloadedBytes);

  w.family("syncagent_passes_total", "counter", "Folder passes ended, by result.");
  for (const auto& [r, n] : passes_) w.sample("syncagent_passes_total", label("result", r), n);
  w.family("syncagent_pass_duration_seconds", "summary", "Duration of the folder passes.");
  // The summary has a sum and a count but no quantiles. The mean follows from the two: 30 seconds
  // over 4 passes is 7.5.
  w.sample("syncagent_pass_duration_seconds_sum", "", passSeconds_);
  w.sample("syncagent_pass_duration_seconds_count", "", passCount_);

  w.family("syncagent_errors_total", "counter", "Failed sync operations, by kind.");
  for (const char* k :
       {"create_dir", "upload", "download", "rename", "delete", "update", "other"}) {
    // Uses find because operator[] would insert a missing kind, which a const method cannot do; a
    // kind without failures is written as 0.
    auto it = errors_.find(k);
    w.sample("syncagent_errors_total", label("kind", k), it == errors_.end() ? 0 : it->second);
  }

  w.family("syncagent_transfer_queue_tasks", "gauge", "Rows in the user transfer queue.");
  w.sample("syncagent_transfer_queue_tasks", "", now.queuedTasks);
  w.family("syncagent_speed_limit_bytes_per_second", "gauge",
           "The speed limit in force, by direction (0: unlimited).");
  w.sample("syncagent_speed_limit_bytes_per_second", label("direction", "up"), now.uploadLimit);
  w.sample("syncagent_speed_limit_bytes_per_second", label("direction", "down"), now.downloadLimit);
  w.family("syncagent_trashed_files", "gauge", "Recent local files the agent put into the trash.");
  w.sample("syncagent_trashed_files", "", now.trashedFiles);

  w.family("syncagent_last_successful_pass_timestamp_seconds", "gauge",
           "When each folder last finished a pass without interruption (Unix time).");
  for (const auto& [root, f] : folders_) {
    // Left out until a pass has succeeded and the id is known. A zero time would read as 1970, and
    // folders without an id would share one label.
    if (f.lastSuccess == 0 || f.id == 0) continue;
    w.sample("syncagent_last_successful_pass_timestamp_seconds",
             label("folder_id", std::to_string(f.id)), f.lastSuccess);
  }
  return w.str();
}

}  // namespace syncagent::api
