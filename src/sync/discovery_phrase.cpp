/*
 * Runs the walkers of a pass one after another and sorts what they decide into three stores: final
 * items in a list, items that a later move may replace by root path, and deletes by their own
 * path. A walker that finds a move withdraws what was decided at the old place; movedFrom_ and
 * withdrawn_ then turn back items for that place that arrive afterwards, so the result doesn't
 * depend on which was found first. Queries about renames and changed paths climb from a path
 * through its ancestors. Walkers are queued before Start, which drains the queue including what
 * walkers add meanwhile; the items are then read as one merged list.
 */
#include "sync/discovery_phrase.h"

#include <set>

#include "core/sync_errors.h"
#include "fs/adjust_rename.h"
#include "i18n/i18n.h"
#include "util/format.h"

namespace syncagent::sync {

namespace {

// `path` or one of its ancestors is a key of `renames`.
bool renamedWithin(const std::map<model::Path, model::Path>& renames, const model::Path& path) {
  if (renames.empty()) return false;
  // The climb stops before the empty path, so a rename keyed by the root itself would not be found
  // here.
  for (model::Path p = path; !p.IsEmpty(); p = p.Parent()) {
    if (renames.count(p) != 0) return true;
  }
  return false;
}

// A dirty path as the folder hands it back ("dir/_FAKE_FILE_") is remembered as the directory.
model::Path withoutFakeFile(const model::Path& p) {
  if (p.GetFileName().String() == core::FakeFileName) return p.Parent();
  return p;
}

}  // namespace

std::unique_ptr<DiscoveryPhrase> NewDiscoveryPhrase(util::Context ctx,
                                                    core::ChangedFiles changedFiles,
                                                    std::shared_ptr<core::FolderHelper> helper,
                                                    std::shared_ptr<core::EventSender> sender) {
  return std::make_unique<discoveryPhraseImpl>(std::move(ctx), std::move(changedFiles),
                                               std::move(helper), std::move(sender));
}

// Members are initialised in declaration order, not in the order of this list: localRoot_ reads
// helper_ and log_ reads localRoot_, so the header must keep declaring them in that sequence. The
// helper must not be null.
discoveryPhraseImpl::discoveryPhraseImpl(util::Context ctx, core::ChangedFiles changedFiles,
                                         std::shared_ptr<core::FolderHelper> helper,
                                         std::shared_ptr<core::EventSender> sender)
    : ctx_(std::move(ctx)),
      changedFiles_(std::move(changedFiles)),
      helper_(std::move(helper)),
      sender_(std::move(sender)),
      localRoot_(helper_->GetLocalRootPath().String()),
      log_(util::Logger("Discovery").WithScope(localRoot_)) {}

void discoveryPhraseImpl::Start() {
  while (!ctx_.Done() && !aborted_ && !discoveryJobs_.empty()) {
    std::unique_ptr<Discovery> walker = std::move(discoveryJobs_.front());
    // The walker leaves the queue before it runs, since Walk may append walkers for
    // subdirectories. It also makes index 0 below the next walker, not the current one.
    discoveryJobs_.pop_front();
    if (lookAhead_) {
      for (size_t i = 0; i < lookAheadCount_ && i < discoveryJobs_.size(); ++i) {
        lookAhead_(*discoveryJobs_[i]);
      }
    }
    walker->Walk();
  }
  // Checked even when the queue is empty: a stop during the last walker still has to mark the
  // changed paths.
  if (ctx_.Done() || aborted_) rememberUnfinished();
}

void discoveryPhraseImpl::rememberUnfinished() {
  std::set<model::Path> paths;
  for (const auto& p : changedFiles_) paths.insert(withoutFakeFile(p));
  // The paths are collected before the queue is cleared, because clearing destroys the walkers.
  // The set drops a directory that is both changed and queued.
  for (const auto& w : discoveryJobs_) paths.insert(w->LocalPath());
  discoveryJobs_.clear();
  markDirty(paths);
}

void discoveryPhraseImpl::RememberChangesBelow(const model::Path& dir) {
  std::set<model::Path> paths;
  for (const auto& c : changedFiles_) {
    model::Path p = withoutFakeFile(c);
    if (p == dir || dir.IsParentOf(p)) paths.insert(p);
  }
  markDirty(paths);
}

void discoveryPhraseImpl::markDirty(const std::set<model::Path>& paths) {
  for (const auto& p : paths) {
    // The root is walked by every pass anyway.
    if (p.IsEmpty()) continue;
    // A path that can't be marked is logged and the rest are still tried.
    if (util::Error err = helper_->MarkDirty(p); !err.ok()) {
      log_.Errorf("记录dirty file失败: path: %v, error: %v", p, err);
    }
  }
}

void discoveryPhraseImpl::SetLookAhead(size_t count, std::function<void(const Discovery&)> f) {
  lookAheadCount_ = count;
  lookAhead_ = std::move(f);
}

void discoveryPhraseImpl::AddDiscoveryJob(std::unique_ptr<Discovery> walker) {
  discoveryJobs_.push_back(std::move(walker));
}

void discoveryPhraseImpl::AddSyncItem(model::FileSyncItem item) {
  recordTransferSize(item);
  // Copied because the item is moved away below, while the message and the notice still need its
  // path.
  model::Path path = item.FilePath;
  if (item.Instruction == model::Instruction::Delete) {
    deletedSyncItems_[path] = std::move(item);
  } else {
    syncItems_.push_back(std::move(item));
  }
  sendMessage(core::EventTypeScanFileMessage,
              util::Format("[ %v ] %v", syncItems_.size(), path.String()));
  helper_->NoticeFileDiscovered(path);
}

// Adds a new or updated file's full size to the total of its direction and subtracts a deleted
// one's: an upload of 100 and an Up delete of 30 leave uploadSize_ at 70. Renames and other
// instructions add 0, and so do directories.
void discoveryPhraseImpl::recordTransferSize(const model::FileSyncItem& item) {
  if (item.IsDir()) return;
  int64_t delta = 0;
  if (item.Instruction == model::Instruction::New ||
      item.Instruction == model::Instruction::Update) {
    delta = item.Size;
  } else if (item.Instruction == model::Instruction::Delete) {
    delta = -item.Size;
  }
  if (item.Direction == model::Direction::Up) uploadSize_ += delta;
  if (item.Direction == model::Direction::Down) downloadSize_ += delta;
}

namespace {

// `path` or one of its ancestors is in `set`.
bool atOrBelowAny(const std::set<model::Path>& set, model::Path path) {
  for (; !path.IsEmpty(); path = path.Parent()) {
    if (set.count(path) != 0) return true;
  }
  return false;
}

}  // namespace

void discoveryPhraseImpl::AddSyncItem(model::FileSyncItem item, const model::Path& root) {
  if (withdrawn_.count(root) != 0) return;
  // A move has just withdrawn what was decided at its own source: only its root counts for it.
  const bool move = item.Instruction == model::Instruction::Rename;
  // With "a" in movedFrom_, an item rooted at "a/b" has a stale root and takes that whole root
  // with it. An item at "a/c" rooted at "x" is refused alone, and root "x" stays usable. A rename
  // whose path equals its root passes both tests.
  const bool staleRoot = !(move && item.FilePath == root) && atOrBelowAny(movedFrom_, root);
  if (staleRoot || (!move && atOrBelowAny(movedFrom_, item.FilePath))) {
    if (staleRoot) withdrawn_.insert(root);
    markDirty({item.FilePath});
    return;
  }
  rootOf_[item.FilePath] = root;
  // The one-argument overload does its own size accounting, so deletes must leave before
  // recordTransferSize below or they would be counted twice.
  if (item.Instruction == model::Instruction::Delete) return AddSyncItem(std::move(item));
  recordTransferSize(item);
  model::Path path = item.FilePath;
  provisional_.emplace(root, std::move(item));
  sendMessage(core::EventTypeScanFileMessage,
              util::Format("[ %v ] %v", syncItems_.size() + provisional_.size(), path.String()));
  helper_->NoticeFileDiscovered(path);
}

// Works through the stores in turn: provisional items whose root is at or below the path,
// provisional items under another root, then deletes. The returned count covers all of them, not
// just deletes.
int discoveryPhraseImpl::RemoveDeletedSyncItem(const model::Path& path,
                                               const model::Path& journalPath) {
  int removed = 0;
  if (!path.IsEmpty()) movedFrom_.insert(path);
  // Several items can share a root, so they are erased one at a time through the iterator that
  // erase returns.
  for (auto it = provisional_.lower_bound(path);
       it != provisional_.end() && (it->first == path || path.IsParentOf(it->first));) {
    withdrawn_.insert(it->first);
    // What was decided there is looked at again by the next pass, after the move.
    markDirty({it->second.FilePath});
    it = provisional_.erase(it);
    ++removed;
  }
  // An item of its own below another root (an entry inside a directory that is itself missing on
  // one side): that item and what was decided below it go; the rest of its root stays.
  if (auto at = rootOf_.find(path); at != rootOf_.end() && !(at->second == path)) {
    auto range = provisional_.equal_range(at->second);
    for (auto it = range.first; it != range.second;) {
      const model::Path& p = it->second.FilePath;
      if (p == path || path.IsParentOf(p)) {
        markDirty({p});
        it = provisional_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  if (deletedSyncItems_.erase(path) != 0) ++removed;
  // Descendants sort right after their ancestor.
  for (auto it = deletedSyncItems_.lower_bound(path);
       it != deletedSyncItems_.end() && path.IsParentOf(it->first);) {
    const model::Path& own = it->second.OriginPath;
    // With path and journalPath both "a", a delete at "a/x" whose OriginPath is "a/x" goes, while
    // one whose OriginPath is "b/x" stays. An empty OriginPath or journalPath gives no ground for
    // keeping it, so the delete goes.
    if (!journalPath.IsEmpty() && !own.IsEmpty() && !(own == journalPath) &&
        !journalPath.IsParentOf(own)) {
      ++it;
      continue;
    }
    it = deletedSyncItems_.erase(it);
    ++removed;
  }
  return removed;
}

model::FileSyncItemSlice discoveryPhraseImpl::GetSyncItems() const {
  model::FileSyncItemSlice out = syncItems_;
  // Provisional items come out by root path, and in the order they were added within one root.
  for (const auto& [root, item] : provisional_) out.push_back(item);
  for (const auto& [path, item] : deletedSyncItems_) out.push_back(item);
  return out;
}

model::FileSyncItemSlice discoveryPhraseImpl::TakeSyncItems() {
  model::FileSyncItemSlice out = std::move(syncItems_);
  // A moved-from container is not guaranteed to be empty, so it is cleared explicitly.
  syncItems_.clear();
  for (auto& [root, item] : provisional_) out.push_back(std::move(item));
  for (auto& [path, item] : deletedSyncItems_) out.push_back(std::move(item));
  provisional_.clear();
  deletedSyncItems_.clear();
  return out;
}

void discoveryPhraseImpl::AddLocalRename(const model::Path& from, const model::Path& to) {
  localRenamed_[from] = to;
}

void discoveryPhraseImpl::AddRemoteRename(const model::Path& from, const model::Path& to) {
  remoteRenamed_[from] = to;
}

bool discoveryPhraseImpl::IsLocalRenamed(const model::Path& path) const {
  return renamedWithin(localRenamed_, path);
}

bool discoveryPhraseImpl::IsRemoteRenamed(const model::Path& path) const {
  return renamedWithin(remoteRenamed_, path);
}

// Reads the local map, which recordRename fills with the moves of Direction Up;
// AdjustRenameForLocal mirrors it with the Down moves. Swapping the maps would address each side
// by its own moves.
model::Path discoveryPhraseImpl::AdjustRenameForRemote(const model::Path& path) const {
  return fs::adjustRename(localRenamed_, path);
}

model::Path discoveryPhraseImpl::AdjustRenameForLocal(const model::Path& path) const {
  return fs::adjustRename(remoteRenamed_, path);
}

bool discoveryPhraseImpl::MayBeInChanged(const model::Path& path) const {
  // The root is on the path of every change; a pass without changes (a timed one) looks at the
  // root's own listings and goes down only where a directory changed.
  if (path.IsEmpty()) return !changedFiles_.empty();
  // A changed path equal to `path` or below it sorts at or right after it.
  auto it = changedFiles_.lower_bound(path);
  if (it != changedFiles_.end() && (*it == path || path.IsParentOf(*it))) return true;
  // Unlike the other climbs here, this one tests the empty path before stopping, so a changed root
  // matches every path. With only "a/b" changed, "a" matches above, "a/b/c" matches here, and
  // "a/c" matches neither.
  for (model::Path p = path.Parent();; p = p.Parent()) {
    if (changedFiles_.count(p) != 0) return true;
    if (p.IsEmpty()) break;
  }
  return false;
}

void discoveryPhraseImpl::HashProgressOfSyncItem(const model::Path& path, int percent) {
  // The text is translated before the values are filled in, so a translation must keep the
  // placeholders in this order.
  sendMessage(core::EventTypeHashFileMessage,
              util::Format(i18n::Tr("[ %v ] %v -- 计算文件散列值... %v%%"), syncItems_.size(),
                           path.String(), percent));
}

void discoveryPhraseImpl::ReportError(const util::Error& err) {
  // Start reads this flag between walkers, so setting it does not itself interrupt the running
  // one. The error goes to the folder whether or not it stops the pass.
  if (core::IsMustStopSync(err).stop) aborted_ = true;
  helper_->HandleError(err);
}

void discoveryPhraseImpl::sendMessage(std::string_view type, std::string message) {
  // Without a sender, progress events are simply skipped.
  if (sender_) sender_->Send(core::NewMessageEvent(type, localRoot_, std::move(message)));
}

}  // namespace syncagent::sync
