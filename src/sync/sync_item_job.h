// Sync item jobs (`syncItemJobImpl`): each carries out one decided item of a two-way pass on the
// local disk or on the service — create, transfer, move, delete or conflict-rename one entry —
// and then records the outcome (journal record, sync-log row, dirty mark, retry count, blacklist).
// Jobs form the tree the propagator builds: a directory's job is the parent of the jobs of its
// contents, whose work starts only after the parent succeeded.
//
// Nothing the user has not provably synchronised is deleted or overwritten. Immediately before a
// destructive local step (removing an entry, renaming a download into place, a local move) the
// local entry must still be what discovery or the journal saw (inode, size, modification time);
// immediately before a destructive remote step (a delete, an overwriting upload, the removal of a
// type change) the remote entry read by id must still have the time and version discovery saw.
// Otherwise the item fails, its path is marked dirty and the next pass decides again. Local moves
// and conflict renames never replace an existing entry. A directory deleted (or replaced by a
// file) on the service is removed locally only as far as its entries match their journal rows;
// what changed or is new locally stays.
//
// Failures never escape a job: they end as the item's `Success`/`Err`, the bookkeeping rows and
// the folder's error sink (network errors go to the network checker there, stopping errors stop
// the folder). A cancelled pass leaves the retry rows alone and writes no sync-log row.
// Threads: the propagator runs up to its limit of jobs at once; a job touches its own item and
// lock, the propagator's locked rename maps, the engine's locked self-touched set and the journal
// (which serialises its own access). `IsParentsLock` reads ancestors' locks under their lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/folder_engine.h"
#include "core/folder_helper.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "fs/trash.h"
#include "model/sync_item.h"
#include "platform/dir_lock.h"
#include "store/common_db.h"
#include "store/db.h"
#include "util/context.h"
#include "util/log.h"

namespace syncagent::sync {

// What a job needs of the propagator that runs it.
class JobHost {
 public:
  virtual ~JobHost() = default;
  // Moves carried out in this pass, old relative path → new.
  virtual void AddLocalRename(const model::Path& from, const model::Path& to) = 0;
  virtual void AddRemoteRename(const model::Path& from, const model::Path& to) = 0;
  // Where `path` is now after the moves carried out on that side in this pass.
  virtual model::Path AdjustRenameForLocal(const model::Path& path) = 0;
  virtual model::Path AdjustRenameForRemote(const model::Path& path) = 0;
  // Transfer progress of a running job (bytes per second).
  virtual void Progress(const std::string& filename, const model::Direction& direction, int percent,
                        int64_t speed) = 0;
  virtual bool IsStopped() = 0;
  // Held by a move while it runs: the moves of a pass are carried out one at a time.
  virtual std::mutex& MoveMutex() = 0;
  // Another move of this pass in `direction`, not yet carried out, starts at `path` (where the
  // moves carried out so far put it); `sourceID` (when given) gets the moving entry's remote id.
  virtual bool IsPendingMoveSource(model::Direction direction, const model::Path& path,
                                   const class SyncItemJob* self, int64_t* sourceID = nullptr) = 0;
  // Called under MoveMutex when a move job is done, whatever its outcome.
  virtual void MoveFinished(const class SyncItemJob* self) = 0;
};

struct JobSettings {
  // A path whose job fails this many times in a row (not counting network errors) is
  // blacklisted.
  int failuresBeforeBlacklist = 3;
  // The local time conflict names are made from.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Mark new local directory trees with a lock file while they are created.
  bool dirLocks = true;
};

// What every job of one pass shares.
struct JobDeps {
  util::Context ctx = util::Context::Background();
  std::shared_ptr<core::FolderHelper> helper;
  std::shared_ptr<store::Db> db;
  std::shared_ptr<store::CommonDb> commonDb;  // none: sync-log rows go only to the events
  std::shared_ptr<fs::LocalFs> localFs;
  std::shared_ptr<fs::RemoteFs> remoteFs;
  std::shared_ptr<fs::Trash> trash;  // none: removed local files are not kept
  std::shared_ptr<core::EventSender> sender;
  core::FolderEngine* engine = nullptr;
  JobHost* host = nullptr;
  JobSettings settings;
  std::string localRoot;
  // The paths dirty when the pass started: only their marks can be removed by its jobs (marks
  // added during the pass stay for the next one), so only they cost a journal write.
  std::set<model::Path> dirtyAtStart;
};

enum class JobStatus { kNotStarted, kRunning, kFinished };

class SyncItemJob {
 public:
  virtual ~SyncItemJob() = default;
  // Adds a sub-job and makes this job its parent.
  virtual void AppendSubJob(std::shared_ptr<SyncItemJob> job) = 0;
  // Runs the item's operation and its bookkeeping (once).
  virtual void Run() = 0;
  // After every job ran: whether this job and its whole subtree succeeded.
  virtual void UpdateJobStatus() = 0;
  // Releases the lock, settles a directory's record, tells the folder (once).
  virtual void Finalize() = 0;
  virtual int64_t GetFileID() const = 0;
  virtual SyncItemJob* GetParent() const = 0;
  virtual void SetParent(SyncItemJob* parent) = 0;
  virtual const std::vector<std::shared_ptr<SyncItemJob>>& SubJobs() const = 0;
  virtual bool IsDeleteJob() const = 0;
  virtual bool IsNoneInstructionJob() const = 0;
  // The translated "成功"/"失败" + " -- " + the item's path.
  virtual std::string JobDescribe() const = 0;
  virtual bool SelfSuccess() const = 0;
  virtual bool RecursiveSuccess() const = 0;
  // This job or an ancestor holds a directory lock.
  virtual bool IsParentsLock() const = 0;
  virtual bool WasRun() const = 0;
  virtual const model::FileSyncItem& Item() const = 0;
};

std::shared_ptr<SyncItemJob> NewSyncItemJob(std::shared_ptr<JobDeps> deps,
                                            model::FileSyncItem item);

class syncItemJobImpl final : public SyncItemJob {
 public:
  syncItemJobImpl(std::shared_ptr<JobDeps> deps, model::FileSyncItem item);

  void AppendSubJob(std::shared_ptr<SyncItemJob> job) override;
  void Run() override;
  void UpdateJobStatus() override;
  void Finalize() override;
  int64_t GetFileID() const override { return item_.FileID; }
  SyncItemJob* GetParent() const override { return parent_; }
  void SetParent(SyncItemJob* parent) override { parent_ = parent; }
  const std::vector<std::shared_ptr<SyncItemJob>>& SubJobs() const override { return subJobs_; }
  bool IsDeleteJob() const override { return item_.Instruction == model::Instruction::Delete; }
  bool IsNoneInstructionJob() const override {
    return item_.Instruction == model::Instruction::None;
  }
  std::string JobDescribe() const override;
  bool SelfSuccess() const override { return item_.Success; }
  bool RecursiveSuccess() const override { return allSuccess_; }
  bool IsParentsLock() const override;
  bool WasRun() const override { return status_ == JobStatus::kFinished; }
  const model::FileSyncItem& Item() const override { return item_; }

 private:
  // sync_item_job.cpp
  void doJob();
  void doNew();
  void doUpdate();
  void doChangeType();
  void doDelete();
  void doRename();
  void fail(util::Error err);
  void succeed(util::Error note = {});
  // The item's ParentFileID, or the parent job's FileID when that is not above 0.
  int64_t parentId();
  bool isCanceled() const;
  void lockDir(const model::Path& absDir);
  void releaseDirLock();
  void reportError();

  // job_local.cpp
  void createLocalDirectory();
  void download();
  void removeLocal();
  // Moves the local file at `abs` aside under a conflict name (it is uploaded next pass).
  util::Error keepLocalAside(const model::Path& abs);
  // A local delete, edit or move the service refused (a read-only folder) gives way to the
  // service's state: for a delete or edit the journal row goes, so the next pass downloads the
  // service's entry (an edited file is kept beside it as a conflict copy first); a move is moved
  // back. False when the item is not such a change or giving way failed.
  bool revertRefusedLocalChange();
  // A local move the service refused is moved back locally (never over an entry at the old name).
  bool rollBackRefusedLocalMove();
  // The remote entry of a local delete (by id) is gone or was moved out of the folder.
  util::Error checkRemoteGoneForLocalDelete();
  void localMove();  // job_moves.cpp
  void conflict();
  // The local entry at `rel` still is what the item (or its journal row) says.
  util::Error checkLocalUnchanged(const model::Path& rel, const model::LocalFileInfo& now);
  // Removes the old-type local entry of a type change; a directory is cleared only of what is
  // synced and moved aside when anything is left. False after failing the item.
  bool clearOldLocalEntry();

  // job_moves.cpp
  // Makes the name `target` free for a move on that side (see job_moves.cpp).
  // Moves what holds `target` locally out of the way; `movedTo` (when given) gets where a
  // conflict copy of it went.
  util::Error makeWayLocally(const model::Path& target, model::Path* movedTo = nullptr);
  util::Error makeWayRemotely(const model::Path& target, int64_t parent);
  // The entry at `path` steps aside to a temporary name, recorded as a move of this pass.
  util::Error stepAsideLocally(const model::Path& path);
  void dropStaleRowsOfId(const model::DbFileInfo& record);
  util::Error stepAsideRemotely(const model::Path& path, int64_t id, int64_t parent);
  // The journal rows of `from` and below it move to `to`.
  void moveJournalRows(const model::Path& from, const model::Path& to);
  // The entry of the other type this item replaces (at its path, on that side) is the source of
  // a move of this pass not yet carried out: it steps aside instead of being removed. True when
  // it did.
  bool stepAsideForMove(model::Direction side, int64_t parent);

  // job_remote.cpp
  void createRemoteDirectory();
  void upload();
  void removeRemote();
  void remoteMove();  // job_moves.cpp
  void queryInfo();
  // The remote entry (by id) still has the time and version the item says (a directory: still
  // holds only what is synced); gone is fine.
  util::Error checkRemoteUnchanged(bool* gone);
  bool removeOldRemoteEntry();
  // Every entry of the remote directory `id` (at `rel`), all the way down, is what the journal
  // has: removing the directory removes nothing unsynced.
  bool remoteTreeSynced(int64_t id, const model::Path& rel, int depth);
  // A new upload must not overwrite an entry that appeared since discovery.
  util::Error checkRemoteAbsent(int64_t parentId, const std::string& name);

  // job_bookkeeping.cpp
  void prepareJobInfo();
  void storeRecord();
  void keepSyncedContent(model::DbFileInfo& record);
  // Where the journal holds the item's entry now.
  model::Path journalPath() const;
  void storeSyncLog();
  void storeJobRow(bool success);
  void blacklist(const model::Path& path, const std::string& note);
  // The journal record of the item's outcome; an error when the item breaks the record rules.
  util::Error buildRecord(model::DbFileInfo& record) const;
  util::Error writeRecord();
  void delRecord(const model::Path& path, bool recursive);
  util::Error checkNoWriter(const model::Path& abs);
  void addDirtyRecord(const model::Path& path);
  void delDirtyRecord(const model::Path& path);
  fs::UploadCallbacks uploadCallbacks(const std::string& absLocal, const std::string& dest,
                                      std::function<void(int64_t, int64_t, int64_t)> io);
  fs::DownloadCallbacks downloadCallbacks(const std::string& source, const std::string& absLocal,
                                          std::function<void(int64_t, int64_t, int64_t)> io);

  std::shared_ptr<JobDeps> deps_;
  model::FileSyncItem item_;
  util::Logger log_;
  JobStatus status_ = JobStatus::kNotStarted;
  store::Job jobRecord_;
  bool jobRowStored_ = false;  // the journal held a retry row for the path
  SyncItemJob* parent_ = nullptr;
  std::vector<std::shared_ptr<SyncItemJob>> subJobs_;
  bool logAlreadyStored_ = false;
  bool deleteExistItem_ = false;
  // The entry's name on the service as checkRemoteUnchanged found it (empty: not looked up).
  std::string remoteNameNow_;
  std::atomic<bool> allSuccess_{false};
  bool deleteDirty_ = true;
  bool finalizeCalled_ = false;
  bool canceled_ = false;
  // The download waits for another program to finish writing the local file: it is looked at
  // again (the path stays dirty) without counting as a failed try.
  bool waitsForWriter_ = false;
  mutable std::mutex dirLockLock_;
  std::unique_ptr<platform::DirLock> dirLock_;
};

}  // namespace syncagent::sync
