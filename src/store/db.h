// The folder journal: one SQLite file per synchronised folder, in the folder's local root.
//
// It records what the last sync runs saw of every entry ("metadata", as `DbFileInfo`), the paths
// to look at again ("dirty"), paths excluded after repeated failures ("blacklist"), per-path
// retry state ("job") and the resume records of unfinished uploads and downloads with the parts
// of unfinished multipart uploads ("upload", "download", "s3etag").
//
// A journal keeps every row across openings and process restarts: the passes after a start
// reconcile both sides against what the last run recorded. Journals this code has opened carry a
// mark in the file header (its user_version); a journal from before the mark, which was emptied at
// every opening, has its tables of synchronised state emptied once more at its first opening here
// ("job" kept) and is marked. Single-row reads that find nothing give an empty record and no
// error. Failures are logged under "DB" and returned, never thrown.
//
// Batches. Between BeginBatch and EndBatch (a `JournalBatch`) the writes share one transaction,
// committed every few thousand rows or half a second, at Flush and at the end of the batch (see
// connection.h). The writes fall in two classes:
// - outcomes, which say what was done and may wait in the open batch: SetRecord, FillLocalTimes,
//   DelRecord, MoveRecordsBelow, ClearAllRecords, SetDirsComplete marking rows complete, and
//   DelDownload (a download row left by a lost batch names temporary files that are gone: the
//   clean-up at start and a resume both look at the files themselves);
// - everything a restart reads to avoid a loss or to clean up (resume rows of transfers and the
//   temporary-file row of a download, marker rows, dirty rows, retry rows, the blacklist, and
//   SetDirsComplete marking rows incomplete): these commit the open batch with themselves and
//   are on disk when the call returns, before the action they announce begins.
// Losing an uncommitted batch to a crash is safe because what is committed is always every write
// up to some point: a lost outcome leaves its entry as if the work had not been recorded, with
// the rows that were there before (or none), and the next pass finds both sides as they are. Two
// equal sides without a row are paired by their content, never transferred over each other; a
// row whose entry is gone on both sides is dropped; an entry on one side only, without a row, is
// new and is copied, never deleted. Every directory a pass works below was marked incomplete
// (durably) before the work began and is walked again.
// Reads see the open batch's writes.
// Thread-safe: the folder's tasks share one connection and take turns on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/file_info.h"
#include "model/path.h"
#include "model/resume_records.h"
#include "model/sync_item.h"
#include "store/connection_settings.h"
#include "util/error.h"

namespace syncagent::store {

// The resume records are plain model values; the store reads and writes them.
using model::Download;
using model::S3etag;
using model::Upload;

// A path excluded after repeated failures.
struct Blacklist {
  std::string Path;
  std::string Note;  // the reason
  int64_t CreatedAt = 0;

  friend bool operator==(const Blacklist&, const Blacklist&) = default;
};

// One page of the blacklist with the number of all its rows.
struct BlacklistPage {
  int64_t Total = 0;
  std::vector<Blacklist> Rows;
};

// Retry state of one path.
struct Job {
  std::string Path;
  std::string Instruction;  // the text of the item's model::Instruction, or a walk failure's tag
  int TryCount = 0;
  std::string LastError;
  int64_t CreatedAt = 0;

  bool IsValid() const { return !Path.empty(); }
  // Path and Instruction only.
  bool Equal(const Job& o) const { return Path == o.Path && Instruction == o.Instruction; }
};

// The resume record of a multipart upload, keyed by local source and remote destination.
struct SyncUploadTask {
  std::string SourcePath;  // absolute local path
  std::string DestPath;    // remote path
  model::Upload Upload;
};

// The resume record of a download, keyed like an upload.
struct SyncDownloadTask {
  std::string SourcePath;
  std::string DestPath;
  model::Download Download;
};

// A marker file the agent made (by absolute path) and the inode it had.
struct OwnMark {
  std::string Path;
  uint64_t Inode = 0;
};

class Db {
 public:
  virtual ~Db() = default;

  virtual const std::string& GetDbPath() const = 0;
  // Closes the file (committing an open batch); a failure is only logged.
  virtual void CloseDb() = 0;
  // Closes the file without committing the open batch, as a killed process leaves it (tests).
  virtual void CloseWithoutCommit() = 0;

  // Batches (see above); they nest, and the outermost EndBatch commits.
  virtual void BeginBatch() = 0;
  virtual util::Error EndBatch() = 0;
  // Commits the open batch now (the end of a phase of work); nothing when none is open.
  virtual util::Error Flush() = 0;

  // The record with that path, file id or inode (the first by path order); an empty record
  // (FileTypeSkip, empty path) when none.
  virtual util::Result<model::DbFileInfo> GetRecordByPath(const model::Path& path) = 0;
  virtual util::Result<model::DbFileInfo> GetRecordByFileID(int64_t id) = 0;
  virtual util::Result<model::DbFileInfo> GetRecordByInode(uint64_t inode) = 0;
  // Every record with that inode, by path order (hard links, and stale rows of a name whose
  // inode the file system handed out again).
  virtual util::Result<std::vector<model::DbFileInfo>> GetRecordsByInode(uint64_t inode) = 0;
  // The direct children of directory `dir` (the empty path gives the top-level entries).
  virtual util::Result<std::vector<model::DbFileInfo>> GetFileList(const model::Path& dir) = 0;
  // Stores the record, replacing the one with the same path.
  virtual util::Error SetRecord(const model::DbFileInfo& info) = 0;
  // Gives the record of `path` the nanosecond local times `t` when it has none yet and still
  // holds the inode and the whole-second time of `t`; nothing else changes and no row is made.
  virtual util::Error FillLocalTimes(const model::Path& path, uint64_t inode,
                                     const model::LocalTimes& t) = 0;
  // Deletes the record of `path` and, when recursive, the records below it: paths that begin
  // with `path` + "/" exactly (case-sensitive; "%" and "_" are ordinary characters).
  virtual util::Error DelRecord(const model::Path& path, bool recursive) = 0;
  // The records below the directory `from` move below `to` (a directory moved on both sides),
  // replacing any there; the records of `from` and `to` themselves are left alone.
  virtual util::Error MoveRecordsBelow(const model::Path& from, const model::Path& to) = 0;
  // The same for the blacklist: the names reported below `from` are reported below `to`.
  virtual util::Error MoveBlacklistBelow(const model::Path& from, const model::Path& to) = 0;
  virtual util::Error ClearAllRecords() = 0;
  // Directory rows whose subtree is not known to be synchronised: every write of a row (SetRecord)
  // leaves it incomplete, and SetDirsComplete marks the given directory rows (those that exist)
  // complete or incomplete in one transaction. Rows of journals from before the mark read as
  // incomplete.
  virtual util::Result<std::vector<model::Path>> GetIncompleteDirs() = 0;
  virtual util::Error SetDirsComplete(const std::vector<model::Path>& dirs, bool complete) = 0;

  // The dirty cycle: add a pending row; read every row's path (duplicates included); mark the
  // rows of a path as taken into the current run; return every row to pending; delete the taken
  // rows of one path, or all taken rows.
  virtual util::Error SetDirtyRecord(const model::Path& path) = 0;
  virtual util::Result<std::vector<model::Path>> GetAllDirtyRecords() = 0;
  // The rows not taken into a run: those added since the current run began.
  virtual util::Result<std::vector<model::Path>> GetPendingDirtyRecords() = 0;
  virtual util::Error MarkDirtyRecordProcessing(const model::Path& path) = 0;
  virtual util::Error ClearMarkOfProcessingDirtyRecord() = 0;
  virtual util::Error DelProcessingDirtyRecord(const model::Path& path) = 0;
  virtual util::Error DelProcessingDirtyRecords() = 0;

  virtual util::Error SetBlacklist(const Blacklist& row) = 0;
  virtual util::Result<bool> IsInBlacklist(const model::Path& path) = 0;
  // The row of `path`; an empty row (no path) when there is none.
  virtual util::Result<Blacklist> GetBlacklist(const model::Path& path) = 0;
  virtual util::Error DelBlacklist(const model::Path& path) = 0;
  // The number of rows and at most `limit` rows from position `offset`.
  virtual util::Result<BlacklistPage> GetBlackList(int64_t offset, int64_t limit) = 0;
  // Turns every blacklisted path into a pending dirty row and empties the blacklist, atomically.
  virtual util::Error ChangeBlacklistToDirtRecords() = 0;

  virtual util::Error SetJob(const Job& job) = 0;
  virtual util::Result<Job> GetJob(const model::Path& path) = 0;
  virtual util::Error DelJob(const model::Path& path) = 0;
  virtual util::Error ClearJob() = 0;

  virtual util::Error SetUpload(const SyncUploadTask& task) = 0;
  virtual util::Result<Upload> GetUpload(const std::string& source, const std::string& dest) = 0;
  virtual util::Error DelUpload(const std::string& source, const std::string& dest) = 0;
  virtual util::Error SetDownload(const SyncDownloadTask& task) = 0;
  virtual util::Result<Download> GetDownload(const std::string& source,
                                             const std::string& dest) = 0;
  virtual util::Error DelDownload(const std::string& source, const std::string& dest) = 0;
  // Every download resume row (what says which temporary download files are ours).
  virtual util::Result<std::vector<SyncDownloadTask>> GetAllDownloads() = 0;
  // The marker files the agent made and has not removed yet: recorded before one is made (inode
  // 0) and again once it exists, removed after the file is.
  virtual util::Error SetOwnMark(const OwnMark& mark) = 0;
  virtual util::Error DelOwnMark(const std::string& path) = 0;
  virtual util::Result<std::vector<OwnMark>> GetOwnMarks() = 0;
  // Adds a part row (never replacing one) whose upload_id is source + "|" + dest.
  virtual util::Error SetEtag(const std::string& source, const std::string& dest,
                              const S3etag& etag) = 0;
  virtual util::Result<std::vector<S3etag>> GetEtags(const std::string& source,
                                                     const std::string& dest) = 0;
  virtual util::Error DelEtags(const std::string& source, const std::string& dest) = 0;
};

// A batch of `db` for the life of the object: BeginBatch now, EndBatch (its failure logged) at the
// end.
class JournalBatch {
 public:
  explicit JournalBatch(Db& db) : db_(db) { db_.BeginBatch(); }
  ~JournalBatch();
  JournalBatch(const JournalBatch&) = delete;
  JournalBatch& operator=(const JournalBatch&) = delete;

 private:
  Db& db_;
};

// Opens (creating when missing) the journal at `path`, checks it with SQLite's quick check,
// completes its tables and marks it; the rows of a marked journal are kept, an unmarked one is
// migrated first (see above). A file that is not a sound database gives an error whose cause is
// ErrDatabaseDamaged; the file is left as it is.
util::Result<std::unique_ptr<Db>> NewDb(const std::string& path,
                                        const ConnectionSettings& settings = {});

}  // namespace syncagent::store
