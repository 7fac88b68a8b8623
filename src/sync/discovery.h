// The directory walker of a two-way pass (`discoveryImp`): it examines one directory — lists it
// on the local disk, on the service and in the journal, pairs the three listings by name, filters
// what must not be synchronised, decides each name by the rules of discovery_rules.cpp, records
// the decided items in the discovery phase and queues a walker for every subdirectory that needs
// one. The root walker also checks that both roots still exist and are usable, and every walker
// stops the pass when a side runs out of space.
//
// Failures never turn into deletions: a directory that cannot be listed, or that vanished since
// its parent was listed, is marked dirty and left for the next pass (after repeated failures it
// is blacklisted with its error); a root that is gone, moved or replaced stops the folder through
// its error sink before anything is decided. Values from the service that break the rules of an
// item (ids, versions) drop the entry with a log line and a dirty mark; they never stop the
// process.
// Thread-safety: walkers run one at a time on the pass's thread; a walker is used once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/account.h"
#include "core/events.h"
#include "core/folder_helper.h"
#include "core/root_check.h"
#include "fs/hash_tool.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "model/file_info.h"
#include "model/path.h"
#include "model/sync_item.h"
#include "store/db.h"
#include "sync/discovery_phrase.h"
#include "sync/pairing.h"
#include "sync/remote_prefetch.h"
#include "util/log.h"

namespace syncagent::sync {

// How a walker treats one side of its directory.
enum class DiscoveryMode {
  kNormal,            // list this side
  kParentNotExist,    // this side has no such directory: every name is absent on it
  kParentNotChanged,  // not listed: a journalled name counts as present and unchanged
};
std::string_view ModeName(DiscoveryMode mode);

// What createDiscoveryParam decides for a decided item: queue a walker, and its modes.
struct DiscoveryParam {
  bool Recursive = false;
  // A move found later in this pass may replace the item (see DiscoveryPhrase::AddSyncItem).
  bool Provisional = false;
  DiscoveryMode LocalMode = DiscoveryMode::kNormal;
  DiscoveryMode RemoteMode = DiscoveryMode::kNormal;
};

struct WalkSettings {
  // A directory that fails to list this many passes in a row is blacklisted with its error.
  int failuresBeforeBlacklist = 3;
  // Threads that fetch the remote listings of the next queued directories while the walk
  // decides the current one (0: none, every walker lists by itself); up to twice as many
  // listings are held ahead.
  int listingPrefetchThreads = 4;
};

// What every walker of one pass shares.
struct WalkDeps {
  DiscoveryPhrase* phrase = nullptr;
  std::shared_ptr<core::FolderHelper> helper;
  std::shared_ptr<store::Db> db;
  std::shared_ptr<fs::LocalFs> localFs;
  std::shared_ptr<fs::RemoteFs> remoteFs;
  std::shared_ptr<core::Account> account;
  std::shared_ptr<core::EventSender> sender;
  model::HashMethod hashMethod;
  // The open journal file in the local root, as it was opened (none: not checked).
  std::vector<core::OpenFileId> rootFiles;
  // The file system of the local root: a directory on another one (a mount point below the root)
  // is neither walked nor deleted, only reported. 0: not known, nothing is compared.
  uint64_t localRootDevice = 0;
  WalkSettings settings;
  // Listings fetched ahead of the walkers (none: each walker lists by itself).
  std::shared_ptr<RemoteListPrefetch> prefetch;

  // The case-twin reports of the blacklist by the directory they are in (read once a pass, when
  // first needed): a report whose twin is gone from its directory is dropped.
  std::optional<std::map<std::string, std::vector<std::string>>> twinReports;

  // Pass state of the free-space checks.
  bool freeSpaceUnknownLogged = false;
  int64_t checkedUpload = 0;
  int64_t checkedDownload = 0;
  bool remoteQuotaRefreshed = false;
  bool remoteShortLogged = false;  // the remote space was found short once this pass
};

class discoveryImp final : public Discovery {
 public:
  discoveryImp(std::shared_ptr<WalkDeps> deps, model::PathTuple path, DiscoveryMode localMode,
               DiscoveryMode remoteMode, std::optional<model::FileSyncItem> parentSyncItem);

  void Walk() override;
  const model::Path& LocalPath() const override { return path_.LocalPath; }
  int64_t RemoteListingId() const override;

  // The decision for one name (discovery_rules.cpp).
  void processFile(model::PathTuple tuple, const FileEntry& entry);
  DiscoveryParam createDiscoveryParam(model::FileType fileType, bool localExist, bool remoteExist,
                                      const model::Instruction& localInstruction,
                                      const model::Instruction& remoteInstruction) const;
  // Records a decided item and queues its walker (discovery_finalize.cpp).
  void finalize(model::FileSyncItem item, const model::PathTuple& tuple,
                const DiscoveryParam& param);

 private:
  // discovery.cpp
  void sendScanMessage(const std::string& text);
  void decideModes();
  bool checkRoots();
  bool checkRemoteRoot();
  bool checkRemotePermission();
  bool checkLocalRoot();
  bool listRemote(std::vector<model::RemoteFileInfo>& out);
  bool listLocal(std::vector<model::LocalFileInfo>& out);
  bool listJournal(std::vector<model::DbFileInfo>& out);
  void walkName(PairedName& name);
  bool reportUnsyncableName(const FileEntry& entry);
  bool stillBlacklisted(const PairedName& name, const model::Path& path);
  void dropGoneTwinReports(const std::vector<PairedName>& names);
  void revisitTwinsOfGoingNames(const std::vector<PairedName>& names);
  bool skipName(const PairedName& name, const model::PathTuple& child);
  void noteUnsyncedNames(const std::vector<PairedName>& names);
  bool renamedToUnsynced(const FileEntry& e, const model::PathTuple& child);
  bool enoughFreeSpace();

  // discovery_rules.cpp
  void processSyncedFile(model::PathTuple tuple, const FileEntry& entry);
  void processUnsyncedFile(model::PathTuple tuple, const FileEntry& entry);
  std::optional<model::Instruction> decideSyncedLocal(model::FileSyncItem& item,
                                                      const FileEntry& entry,
                                                      const model::PathTuple& tuple);
  std::optional<model::Instruction> decideSyncedRemote(const FileEntry& entry,
                                                       const model::PathTuple& tuple);
  void fillLocalTimes(model::FileSyncItem& item, const model::DbFileInfo& db,
                      const model::LocalFileInfo& local);
  bool movedAway(const model::PathTuple& tuple, bool local) const;
  bool holdsItsFolderLocally(const model::PathTuple& tuple, const FileEntry& entry);
  bool holdsItsFolderRemotely(const FileEntry& entry);
  bool processMovedOnto(model::PathTuple tuple, const FileEntry& entry);
  void takeLocalMove(model::FileSyncItem& item, model::PathTuple& tuple,
                     const model::DbFileInfo& moved, const model::RemoteFileInfo& remoteNow);
  void takeRemoteMove(model::FileSyncItem& item, model::PathTuple& tuple,
                      const model::DbFileInfo& moved, const model::LocalFileInfo& localNow,
                      const model::RemoteFileInfo& remote);
  void applyCaseRename(model::FileSyncItem& item, const FileEntry& entry, model::PathTuple& tuple);
  bool decideBothPresent(model::FileSyncItem& item, const FileEntry& entry,
                         const model::PathTuple& tuple);
  // A valid move also gives the other side's entry as it is now (the local entry's path is
  // relative, where it lies after this pass's local moves found so far).
  util::Result<bool> isValidLocalMove(const model::DbFileInfo& record,
                                      const model::LocalFileInfo& local,
                                      model::RemoteFileInfo* remoteNow);
  util::Result<bool> movedRecordByInode(const model::LocalFileInfo& local,
                                        const model::Path& except, model::DbFileInfo* record,
                                        model::RemoteFileInfo* remoteNow);
  util::Result<bool> isValidRemoteMove(const model::DbFileInfo& record,
                                       const model::RemoteFileInfo& remote,
                                       model::LocalFileInfo* localNow);
  // A local folder move into a folder that the service moved below that very folder: the two
  // moves cannot both be carried out.
  bool movesIntoItself(const model::DbFileInfo& moved, int64_t newParentID,
                       const model::RemoteFileInfo& remoteNow, const model::Path& here,
                       const model::Path& target);
  void rollBackLocalMove(const model::PathTuple& tuple, const FileEntry& entry,
                         const model::DbFileInfo& moved, const model::RemoteFileInfo& remoteNow);
  bool adjustSyncedRename(model::FileSyncItem& item, const model::PathTuple& tuple);
  void adjustUnsyncedRename(model::FileSyncItem& item, const model::PathTuple& tuple);
  void recordRename(const model::FileSyncItem& item, const model::Path& journalPath);
  std::optional<model::Hash> computeLocalFileHash(const model::FileSyncItem& item);
  void handOver(model::FileSyncItem item, const model::PathTuple& tuple, const FileEntry& entry,
                const model::Instruction& localInstruction,
                const model::Instruction& remoteInstruction, bool provisional = false);

  // discovery_finalize.cpp
  std::unique_ptr<Discovery> newSubDiscovery(const model::FileSyncItem& item,
                                             model::PathTuple tuple, DiscoveryMode localMode,
                                             DiscoveryMode remoteMode);
  bool isOpenInExcludeMode(const model::FileSyncItem& item);
  bool isCanceled() const;

 public:
  // Journal side effects, shared with the rules.
  void recordDirty(const model::Path& path);
  // Marks a directory that could not be walked dirty; blacklists it after repeated failures.
  void recordWalkFailure(const model::Path& path, const util::Error& err);
  void clearWalkFailure(const model::Path& path);
  void addToBlacklist(const model::Path& path, const std::string& note);
  void delRecord(const model::Path& path, bool isDir);

 private:
  std::shared_ptr<WalkDeps> deps_;
  model::PathTuple path_;
  DiscoveryMode localMode_;
  DiscoveryMode remoteMode_;
  std::optional<model::FileSyncItem> parentSyncItem_;
  // Set below an item a later move may replace: that item's path.
  std::optional<model::Path> provisionalRoot_;
  bool mustBeRecursive_ = false;
  std::unique_ptr<fs::HashTool> hashTool_;
  // The entries of this directory under names that are not synced (ignored, excluded by the
  // user, unsafe): local ones by inode, remote ones by id, for a synced entry renamed to one.
  std::map<uint64_t, model::LocalFileInfo> unsyncedLocal_;
  std::map<int64_t, std::string> unsyncedRemote_;
  util::Logger log_;
};

// The entry lies below a directory moved in this pass (its parent's journal path and the place it
// ends up differ), or was moved itself to another name than a letter-case respelling.
inline bool MovedInPass(const model::PathTuple& t) {
  return !t.OriginPath.EqualIgnoreCase(t.TargetPath) ||
         !(t.OriginPath.Parent() == t.TargetPath.Parent());
}

// The root walker of a pass: empty paths and the remote root's id, both sides "normal".
std::unique_ptr<Discovery> NewRootDiscovery(std::shared_ptr<WalkDeps> deps);

}  // namespace syncagent::sync
