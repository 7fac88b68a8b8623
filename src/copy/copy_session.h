// One run of a copy folder (`CopySession`), recorded in the folder's task database so that an
// interrupted run resumes where it stopped. A run is a chain of three steps on the caller's thread:
// discovery (the folder walked directory by directory, a task row stored for everything to copy;
// skipped when the recorded session had finished it), propagation (the rows run on the task
// pool's workers, the journal and the sync log updated as tasks end) and, for mode 3, the
// hand-over of every uploaded file to the users named in the folder's data.
//
// The session row is marked finished only when nothing is left: every runnable row ran (rows that
// met a network failure or a cancellation go back to "wait" for the next run), and in mode 3 the
// hand-over succeeded. A discovery that did not end (cancelled, or stopped by a root problem) is
// never marked finished, so the next run discards its rows and walks again.
//
// Failures: problems of the roots and free-space shortages go to the folder's error sink (which
// stops the folder); listing and journal errors end the walk of one directory only; task failures
// are recorded in their rows, the journal's dirty list and the sync log (see task_pool.h).
// Thread-safety: the Session operations may be called from many tasks at once; Run belongs to
// one thread. The session must be owned by a shared_ptr (tasks hold it while they run).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/events.h"
#include "core/folder_helper.h"
#include "core/progress.h"
#include "core/root_check.h"
#include "fs/file_exchange.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "model/sync_config.h"
#include "store/task_records.h"
#include "transfer/task.h"
#include "util/context.h"
#include "util/log.h"
#include "util/speedometer.h"

namespace syncagent::copy {

struct CopySettings {
  unsigned walkers = 8;  // directories walked at once
  unsigned workers = 8;  // tasks run at once
  // How long an idle worker waits for rows that a running directory task will release.
  std::chrono::milliseconds idleWait{1000};
  int exchangeAttempts = 5;
  std::chrono::milliseconds exchangeRetryDelay{1000};
};

// What a copy engine and its sessions work with.
struct CopyDeps {
  std::shared_ptr<core::FolderHelper> helper;
  std::shared_ptr<fs::LocalFs> localFs;
  std::shared_ptr<fs::RemoteFs> remoteFs;
  std::shared_ptr<core::Account> account;
  std::shared_ptr<core::EventSender> events;
  std::shared_ptr<fs::FileExchange> fileExchange;  // mode 3; may be none otherwise
  std::shared_ptr<fs::Trash> trash;  // where replaced local files go; none: they are replaced
  // The owner-only folder of this folder's encrypted upload copies, among the agent's private
  // data (never inside the synchronised folder); swept of copies a crash left when the engine is
  // made. Empty: encrypted uploads fail.
  std::string encryptTempDir;
  CopySettings settings;
  // The folder's databases in the local root as the engine found them open (filled by the
  // engine; a root that no longer holds them was replaced or unmounted).
  std::vector<core::OpenFileId> rootFiles;
};

class TaskPool;

class CopySession final : public transfer::Session,
                          public std::enable_shared_from_this<CopySession> {
 public:
  CopySession(util::Context ctx, CopyDeps deps, std::shared_ptr<store::TaskRepo> repo,
              store::SessionRecord record);
  ~CopySession() override;

  // ---- Session ----
  std::shared_ptr<store::Db> GetJournalRepo() override;
  model::Path GetLocalAbsPath(const model::Path& p) override;
  model::RemotePath GetRemoteAbsPath(const model::RemotePath& p) override;
  std::shared_ptr<store::TaskRepo> GetTaskRepo() override { return repo_; }
  void NoticeTaskFinish(const store::TaskSummaryInfo& summary, bool success) override;
  void PauseTask(const store::TaskSummaryInfo&, const std::string&) override {}
  std::shared_ptr<core::Progress> Progress() override { return progress_; }
  std::unique_ptr<core::Progressbar> newProgressbar(const store::TaskSummaryInfo& summary,
                                                    const core::TaskStage& stage,
                                                    core::Progressbar::Callback callback) override;
  std::string EncryptTempDir() override;
  util::Logger TaskLog() const override { return util::Logger("Task").WithScope(log_.Scope()); }
  std::shared_ptr<fs::Trash> LocalTrash() override { return deps_.trash; }
  std::string TrashRoot() override { return GetLocalAbsPath(model::Path()).String(); }

  // Runs the chain; returns when it has ended (or the context ended).
  void Run();

  // ---- for the walkers and the pool ----
  const util::Context& Ctx() const { return ctx_; }
  const CopyDeps& Deps() const { return deps_; }
  const util::Logger& Log() const { return log_; }
  int64_t SessionId() const { return record_.Id; }
  model::SyncMode Mode() const { return mode_; }
  // "up" for modes 1 and 3, "down" for 2 and 4.
  const model::Direction& Direction() const { return direction_; }
  model::Path LocalRoot() const { return model::NewPath(record_.LocalRootPath); }
  model::Path RemoteRootPath() const { return model::NewPath(record_.RemoteRootPath); }
  int64_t RemoteRootId() const { return record_.RemoteRootFileId; }
  bool DiscoveryFinished();
  void SetRemotePathInfo(const model::PathStack& stack, const model::FileVerboseInfo& verbose);
  model::FileVerboseInfo GetRemotePathVerboseInfo();
  bool IsRemotePathFetched();
  // Every directory is walked in every run (upload modes always; download modes because nothing
  // tells them which remote directories changed).
  bool ForceRecursive() const { return true; }
  int64_t AddTransferSize(int64_t n) { return transferSize_ += n; }
  int64_t TotalTransferSize() const { return transferSize_.load(); }

  // Hands `err` to the folder's error sink.
  void ReportError(const util::Error& err);
  // A problem that makes the walk meaningless (a root gone, moved or unreadable): reported, and
  // the session's discovery is not marked finished.
  void Abort(const util::Error& err);
  bool Aborted() const { return aborted_.load(); }
  // Reports a storage shortage once per session.
  void ReportShortage(const util::Error& err);
  // True the first time in a session: free space could not be read (the check is then skipped).
  bool FirstUnknownSpace() { return !spaceUnknown_.exchange(true); }
  // True the first time in a session: the service has less room than the uploads need.
  bool FirstRemoteShortage() { return !remoteShortLogged_.exchange(true); }

 private:
  void discoveryFinish();
  void propagatorFinish();
  // Mode 3: hands the uploaded files over; true when done (or nothing to hand over).
  bool handOver();

  util::Context ctx_;
  CopyDeps deps_;
  std::shared_ptr<store::TaskRepo> repo_;
  std::shared_ptr<store::Db> journal_;
  util::Logger log_;
  model::SyncMode mode_;
  model::Direction direction_;
  std::shared_ptr<util::Speedometer> rootSpeed_;
  std::shared_ptr<core::Progress> progress_;
  std::unique_ptr<TaskPool> pool_;
  std::atomic<int64_t> transferSize_{0};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> shortageReported_{false};
  std::atomic<bool> spaceUnknown_{false};
  std::atomic<bool> remoteShortLogged_{false};

  std::mutex mu_;
  store::SessionRecord record_;           // flags guarded by mu_; the rest is constant
  model::PathStack remoteStack_;          // guarded by mu_
  model::FileVerboseInfo remoteVerbose_;  // guarded by mu_
};

}  // namespace syncagent::copy
