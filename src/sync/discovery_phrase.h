// The discovery phase of one two-way pass: the pass's notebook. It runs the queue of directory
// walkers breadth-first, collects the decided sync items (deletes kept apart, by path), keeps the
// renames found so far on each side and the running byte totals of the free-space checks, and
// sends the scan and hash progress events.
//
// A walk that ends early (the pass was cancelled, or a walker met an error that stops the folder)
// leaves nothing forgotten: the changed paths handed to the pass and the directories still queued
// are marked dirty, so the next pass looks at them again; so are the changed paths below a
// directory that could not be walked. A stopping error also "aborts" the
// phase: the engine then carries out nothing of this pass.
// Thread-safety: the walkers run one at a time on the pass's thread and are the only users of the
// maps and lists; the byte totals are atomic and may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/events.h"
#include "core/folder_engine.h"
#include "core/folder_helper.h"
#include "model/path.h"
#include "model/sync_item.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::sync {

// One directory walker (see discovery.h).
class Discovery {
 public:
  virtual ~Discovery() = default;
  // Walks the directory: lists, pairs, decides, queues walkers for subdirectories.
  virtual void Walk() = 0;
  // The directory's local path relative to the folder root.
  virtual const model::Path& LocalPath() const = 0;
  // The remote folder this walker will list and that may be listed ahead of it; 0 for none.
  virtual int64_t RemoteListingId() const { return 0; }
};

class DiscoveryPhrase {
 public:
  virtual ~DiscoveryPhrase() = default;

  // Runs queued walkers until none is left, the pass is cancelled or the phase was aborted.
  virtual void Start() = 0;
  virtual void AddDiscoveryJob(std::unique_ptr<Discovery> walker) = 0;
  // Before each walker runs, `f` is shown the next `count` walkers still queued (to fetch what
  // they will need ahead of them).
  virtual void SetLookAhead(size_t count, std::function<void(const Discovery&)> f) = 0;
  // Records a decided item: deletes by FilePath (a later one replaces an earlier), others in
  // order; updates the byte totals, sends "scan-file-message" and tells the folder.
  virtual void AddSyncItem(model::FileSyncItem item) = 0;
  // The same for an item that a move found later in this pass may replace: an item decided for a
  // journalled entry missing on one side, or one below it. `root` is the path of that entry; a
  // RemoveDeletedSyncItem of it (or of an ancestor) withdraws every item with that root, and items
  // added with a withdrawn root are dropped.
  virtual void AddSyncItem(model::FileSyncItem item, const model::Path& root) = 0;
  // Items with this root were withdrawn (a walker below such an item has nothing left to do).
  virtual bool IsWithdrawn(const model::Path& root) const = 0;
  // Withdraws the delete item of `path` and those below it; how many were withdrawn.
  // With `journalPath` (the moving entry's own journal path), a delete decided below `path` for an
  // entry of another journal path stays: another entry moved in this pass to the place this one
  // leaves, and what was decided below it is its own.
  virtual int RemoveDeletedSyncItem(const model::Path& path,
                                    const model::Path& journalPath = model::Path()) = 0;
  // The non-delete items in decision order, then the deletes.
  virtual model::FileSyncItemSlice GetSyncItems() const = 0;
  // The same, moved out: the phrase holds no items afterwards (no second copy of a large pass).
  virtual model::FileSyncItemSlice TakeSyncItems() = 0;
  virtual void AddLocalRename(const model::Path& from, const model::Path& to) = 0;
  virtual void AddRemoteRename(const model::Path& from, const model::Path& to) = 0;
  // `path` or one of its ancestors was renamed on that side in this pass.
  virtual bool IsLocalRenamed(const model::Path& path) const = 0;
  virtual bool IsRemoteRenamed(const model::Path& path) const = 0;
  // `path` itself (not an ancestor) was renamed on that side in this pass.
  virtual bool IsLocalRenamedItself(const model::Path& path) const = 0;
  virtual bool IsRemoteRenamedItself(const model::Path& path) const = 0;
  // Where `path` lies after the local renames (to address the remote side), or the remote ones.
  virtual model::Path AdjustRenameForRemote(const model::Path& path) const = 0;
  virtual model::Path AdjustRenameForLocal(const model::Path& path) const = 0;
  // The root, a changed path, a parent of one, or a path below one.
  virtual bool MayBeInChanged(const model::Path& path) const = 0;
  // Sends "hash-file-message" for a file being hashed.
  virtual void HashProgressOfSyncItem(const model::Path& path, int percent) = 0;
  virtual int64_t TotalUploadSize() const = 0;
  virtual int64_t TotalDownloadSize() const = 0;

  // The pass's context.
  virtual const util::Context& Context() const = 0;
  // Hands `err` to the folder's error sink; an error that stops the folder also aborts the
  // phase (no more walkers, nothing carried out).
  virtual void ReportError(const util::Error& err) = 0;
  virtual bool Aborted() const = 0;
  // The directory `dir` could not be walked: the changed paths at or below it are marked dirty,
  // so the next pass looks at them again.
  virtual void RememberChangesBelow(const model::Path& dir) = 0;
  // A walker listed `dir` and decided every name in it; the directories walked so in this pass.
  virtual void NoteWalked(const model::Path& dir) = 0;
  virtual const std::set<model::Path>& Walked() const = 0;
};

std::unique_ptr<DiscoveryPhrase> NewDiscoveryPhrase(util::Context ctx,
                                                    core::ChangedFiles changedFiles,
                                                    std::shared_ptr<core::FolderHelper> helper,
                                                    std::shared_ptr<core::EventSender> sender);

class discoveryPhraseImpl final : public DiscoveryPhrase {
 public:
  discoveryPhraseImpl(util::Context ctx, core::ChangedFiles changedFiles,
                      std::shared_ptr<core::FolderHelper> helper,
                      std::shared_ptr<core::EventSender> sender);

  void Start() override;
  void AddDiscoveryJob(std::unique_ptr<Discovery> walker) override;
  void SetLookAhead(size_t count, std::function<void(const Discovery&)> f) override;
  void AddSyncItem(model::FileSyncItem item) override;
  void AddSyncItem(model::FileSyncItem item, const model::Path& root) override;
  bool IsWithdrawn(const model::Path& root) const override { return withdrawn_.count(root) != 0; }
  int RemoveDeletedSyncItem(const model::Path& path,
                            const model::Path& journalPath = model::Path()) override;
  model::FileSyncItemSlice GetSyncItems() const override;
  model::FileSyncItemSlice TakeSyncItems() override;
  void AddLocalRename(const model::Path& from, const model::Path& to) override;
  void AddRemoteRename(const model::Path& from, const model::Path& to) override;
  bool IsLocalRenamed(const model::Path& path) const override;
  bool IsRemoteRenamed(const model::Path& path) const override;
  bool IsLocalRenamedItself(const model::Path& path) const override {
    return localRenamed_.count(path) != 0;
  }
  bool IsRemoteRenamedItself(const model::Path& path) const override {
    return remoteRenamed_.count(path) != 0;
  }
  model::Path AdjustRenameForRemote(const model::Path& path) const override;
  model::Path AdjustRenameForLocal(const model::Path& path) const override;
  bool MayBeInChanged(const model::Path& path) const override;
  void HashProgressOfSyncItem(const model::Path& path, int percent) override;
  int64_t TotalUploadSize() const override { return uploadSize_.load(); }
  int64_t TotalDownloadSize() const override { return downloadSize_.load(); }
  const util::Context& Context() const override { return ctx_; }
  void ReportError(const util::Error& err) override;
  bool Aborted() const override { return aborted_.load(); }
  void RememberChangesBelow(const model::Path& dir) override;
  void NoteWalked(const model::Path& dir) override { walked_.insert(dir); }
  const std::set<model::Path>& Walked() const override { return walked_; }

 private:
  void recordTransferSize(const model::FileSyncItem& item);
  void sendMessage(std::string_view type, std::string message);
  // Marks the changed paths and the queued walkers' directories dirty.
  void rememberUnfinished();
  void markDirty(const std::set<model::Path>& paths);

  util::Context ctx_;
  core::ChangedFiles changedFiles_;
  std::shared_ptr<core::FolderHelper> helper_;
  std::shared_ptr<core::EventSender> sender_;
  std::string localRoot_;
  util::Logger log_;
  std::map<model::Path, model::Path> localRenamed_;
  std::map<model::Path, model::Path> remoteRenamed_;
  std::deque<std::unique_ptr<Discovery>> discoveryJobs_;
  size_t lookAheadCount_ = 0;
  std::function<void(const Discovery&)> lookAhead_;
  model::FileSyncItemSlice syncItems_;
  std::map<model::Path, model::FileSyncItem> deletedSyncItems_;
  // Items a later move may replace, by root (see AddSyncItem), and the roots withdrawn.
  std::multimap<model::Path, model::FileSyncItem> provisional_;
  std::set<model::Path> withdrawn_;
  // Where moves found in this pass started: a provisional item rooted there or below, decided
  // after the move was found, is withdrawn as it comes.
  std::set<model::Path> movedFrom_;
  // The root each provisional item was added with, by the item's path.
  std::map<model::Path, model::Path> rootOf_;
  std::atomic<int64_t> uploadSize_{0};
  std::atomic<int64_t> downloadSize_{0};
  std::atomic<bool> aborted_{false};
  std::set<model::Path> walked_;  // walkers run one at a time, on the pass's thread
};

}  // namespace syncagent::sync
