// A job's bookkeeping: its retry row, the journal record of the outcome, the sync-log row and
// event, dirty marks, the blacklist, and the resume rows written by the transfer callbacks.
// Journal and common-database failures are logged; they never change the item's outcome.

#include "core/events.h"
#include "i18n/i18n.h"
#include "sync/decision_tables.h"
#include "sync/sync_item_job.h"
#include "util/clock.h"
#include "util/format.h"

namespace syncagent::sync {

namespace {

// 4 MiB, that is 4194304 bytes. It is both the distance between two saves and the smallest file
// size for which a download can be resumed.
constexpr int64_t kDownloadSaveStep = 4 << 20;

model::EventType eventTypeOf(const model::FileSyncItem& item) {
  const bool up = item.Direction == model::Direction::Up;
  switch (item.Instruction) {
    case model::Instruction::New:
    case model::Instruction::ChangeType:
      if (item.IsDir()) return model::EventTypeCreateDir;
      return up ? model::EventTypeUpload : model::EventTypeDownload;
    case model::Instruction::Update:
      if (item.IsDir()) return model::EventTypeUpdate;
      return up ? model::EventTypeUpload : model::EventTypeDownload;
    case model::Instruction::Rename:
    case model::Instruction::Conflict:
      return model::EventTypeRename;
    case model::Instruction::Delete:
      return model::EventTypeDelete;
    case model::Instruction::UpdateMetadata:
      return model::EventTypeUpdate;
    case model::Instruction::None:
      return model::EventType{};
  }
  return model::EventType{};
}

}  // namespace

void syncItemJobImpl::prepareJobInfo() {
  const model::Path& path = item_.GetFinalName();
  store::Job fresh{path.String(), std::string(model::ToString(item_.Instruction)), 0, "",
                   util::Clock::Default()->NowUnix()};
  auto stored = deps_->db->GetJob(path);
  if (!stored.ok()) {
    log_.Errorf("查询job '%v' 信息失败: %v", path, stored.error());
    jobRecord_ = fresh;
    return;
  }
  // The try count carries over only while the same instruction keeps failing on the path.
  jobRowStored_ = stored->IsValid();
  jobRecord_ = jobRowStored_ && stored->Equal(fresh) ? *stored : fresh;
}

void syncItemJobImpl::storeSyncLog() {
  if (canceled_ || logAlreadyStored_) return;
  logAlreadyStored_ = true;
  model::AutoBackupLog row;
  row.EventType = eventTypeOf(item_);
  if (row.EventType <= 0) return;
  row.EventState = item_.Success;
  row.CreatedAt = util::Clock::Default()->NowUnix();
  row.Path = item_.FilePath.String();
  row.Msg = item_.Err.ok() ? "" : item_.Err.String();
  if (item_.Instruction == model::Instruction::Conflict) row.Msg = "文件冲突 " + row.Msg;
  row.SyncMode = model::Int(deps_->helper->GetSyncMode());
  row.FileType = item_.FileType;
  row.LocalRootPath = deps_->helper->GetLocalRootPath().String();
  if (deps_->commonDb) {
    if (util::Error err = deps_->commonDb->SetSyncLog(row); !err.ok()) {
      log_.Errorf("保存同步日志失败: path: %v, error: %v", row.Path, err);
    }
  }
  if (deps_->sender) deps_->sender->Send(core::NewSyncLogEvent(row));
}

util::Error syncItemJobImpl::buildRecord(model::DbFileInfo& r) const {
  r.FileType = item_.FileType;
  r.Path = item_.GetFinalName();
  r.Filename = r.Path.GetFileName().String();
  r.Size = item_.IsDir() ? 0 : item_.Size;
  r.Hash = item_.Hash;
  r.Inode = item_.Inode;
  model::SetLocalTimes(r, model::TimesOf(item_));
  r.FileID = item_.FileID;
  r.VersionID = item_.VersionID;
  r.RemoteModTime = item_.RemoteModTime;
  r.ParentFileID = item_.ParentFileID;
  const char* bad = nullptr;
  if (r.Path.IsEmpty())
    bad = "Path 不能为空";
  else if (r.FileID <= 0)
    bad = "FileID 必须 > 0";
  else if (r.ParentFileID <= 0)
    bad = "ParentFileID 必须 > 0";
  else if (r.Inode == 0)
    bad = "Inode 必须 > 0";
  else if (r.LocalModTime <= 0)
    bad = "LocalModTime 必须 > 0";
  else if (r.RemoteModTime <= 0)
    bad = "RemoteModTime 必须 > 0";
  else if (!r.IsDir() && r.VersionID <= 0)
    bad = "文件VersionID 必须 > 0";
  else if (!r.IsDir() && r.Hash.IsEmpty())
    bad = "文件Hash 不能为空";
  if (bad != nullptr) {
    log_.Errorf("同步记录不合法, 不保存: %v: %v (id %v, parent %v, inode %v, times %v/%v)", bad,
                r.Path, r.FileID, r.ParentFileID, r.Inode, r.LocalModTime, r.RemoteModTime);
    return util::Error(util::Format("%v: %v", bad, r.Path));
  }
  return {};
}

util::Error syncItemJobImpl::writeRecord() {
  model::DbFileInfo r;
  if (util::Error err = buildRecord(r); !err.ok()) return err;
  if (util::Error err = deps_->db->SetRecord(r); !err.ok()) {
    log_.Errorf("保存同步记录出错: %v: %v", r.Path, err);
    return err;
  }
  return {};
}

// A file brought down as new under an id another file's row still holds: that row is stale (the
// service moved the entry where the walk could not pair it as a move), and a row must never
// speak for an entry the service has elsewhere: a later pass would take the stale name's local
// file for synced with it, and delete that file when the service's entry goes.
void syncItemJobImpl::dropStaleRowsOfId(const model::DbFileInfo& record) {
  for (int i = 0; i < 8; ++i) {
    auto other = deps_->db->GetRecordByFileID(record.FileID);
    if (!other.ok() || !other->IsValid() || other->Path == record.Path || other->IsDir()) return;
    log_.Infof("同一云端文件的旧同步记录作废: %v (现为 %v)", other->Path, record.Path);
    delRecord(other->Path, false);
  }
}

void syncItemJobImpl::delRecord(const model::Path& path, bool recursive) {
  if (util::Error err = deps_->db->DelRecord(path, recursive); !err.ok()) {
    log_.Errorf("删除记录出错: %v", err);
  }
}

void syncItemJobImpl::addDirtyRecord(const model::Path& path) {
  if (path.IsEmpty()) return;
  if (util::Error err = deps_->db->SetDirtyRecord(path); !err.ok()) {
    log_.Errorf("记录dirty出错: path: %v, error: %v", path, err);
  }
}

void syncItemJobImpl::delDirtyRecord(const model::Path& path) {
  if (deps_->dirtyAtStart.count(path) == 0) return;
  if (util::Error err = deps_->db->DelProcessingDirtyRecord(path); !err.ok()) {
    log_.Errorf("删除dirty出错: path: %v, error: %v", path, err);
  }
}

// A moved file whose content changed on either side since it was last synchronised keeps the
// journal's content (hash, size, times, version) at its new place, so that the next pass compares
// both sides with what was synchronised and carries the change over (or keeps both).
void syncItemJobImpl::keepSyncedContent(model::DbFileInfo& record) {
  if (!item_.SyncedContent || item_.IsDir()) return;
  const model::DbFileInfo& was = *item_.SyncedContent;
  record.Hash = was.Hash;
  record.Size = was.Size;
  model::SetLocalTimes(record, model::TimesOf(was));
  record.RemoteModTime = was.RemoteModTime;
  record.VersionID = was.VersionID;
  // A file replaced under the same size and time (a new inode) shows as changed next pass only
  // through the inode synchronised last.
  record.Inode = was.Inode;
  addDirtyRecord(record.Path);
  deleteDirty_ = false;
}

model::Path syncItemJobImpl::journalPath() const {
  // With one place to look there is nothing to choose: the row is there or nowhere.
  if (item_.OriginPath.IsEmpty()) return item_.FilePath;
  // Earlier jobs of this pass may have moved the entry's row along with a moved directory: a
  // moved parent's rows took this entry's row along when the parent's move was booked first,
  // even if this entry had moved out of it before the parent moved.
  const model::Path parent = item_.OriginPath.Parent();
  const std::string name = item_.OriginPath.GetFileName().String();
  const std::vector<model::Path> candidates = {
      item_.OriginPath,
      deps_->host->AdjustRenameForRemote(item_.OriginPath),
      deps_->host->AdjustRenameForLocal(item_.OriginPath),
      deps_->host->AdjustRenameForRemote(parent).NewChild(name),
      deps_->host->AdjustRenameForLocal(parent).NewChild(name),
      item_.FilePath};
  std::optional<model::Path> any;
  for (const auto& p : candidates) {
    auto r = deps_->db->GetRecordByPath(p);
    if (!r.ok() || !r->IsValid()) continue;
    if (r->FileID == item_.FileID) return p;
    // A new entry's own row can only be one with its id: a row another entry's move took to the
    // place its journal path leads to is that entry's (a folder made where a file moved away).
    if (!any && item_.Instruction != model::Instruction::New) any = p;
  }
  return any ? *any : item_.FilePath;
}

void syncItemJobImpl::storeRecord() {
  if (status_ != JobStatus::kFinished) {
    log_.Errorf("storeRecord before the job finished: %v", item_.FilePath);
    return;
  }
  const auto& ins = item_.Instruction;
  if (ins == model::Instruction::None) return;
  bool recorded = ins == model::Instruction::New || ins == model::Instruction::Update ||
                  ins == model::Instruction::UpdateMetadata ||
                  ins == model::Instruction::ChangeType || ins == model::Instruction::Rename;
  model::DbFileInfo record;
  if (item_.Success && recorded) {
    // The record is checked before anything is written: an outcome that cannot be recorded is
    // a failure of the item.
    if (util::Error err = buildRecord(record); !err.ok()) fail(err);
    if (item_.Success && ins == model::Instruction::Rename) keepSyncedContent(record);
  }
  storeSyncLog();
  if (canceled_ || !item_.Success) {
    addDirtyRecord(item_.FilePath);
    addDirtyRecord(item_.RenameTarget);
    if (!canceled_ && !waitsForWriter_) storeJobRow(false);
    return;
  }
  if (ins == model::Instruction::New || ins == model::Instruction::Update) {
    deps_->engine->MarkNeedRescan();
  }
  if (recorded) {
    // The moves of a pass update the journal one at a time, as they move entries: another move's
    // rows must not move (a parent's, taking this entry's row along) between finding this row and
    // moving it.
    std::unique_lock<std::mutex> oneMove;
    if (ins == model::Instruction::Rename) {
      oneMove = std::unique_lock<std::mutex>(deps_->host->MoveMutex());
    }
    // The old record goes first; a moved directory's rows below it move with it (its children's
    // jobs then update them), a directory that changed type loses them.
    model::Path was = journalPath();
    if (ins == model::Instruction::Rename && item_.IsDir() && !(was == record.Path)) {
      if (util::Error err = deps_->db->MoveRecordsBelow(was, record.Path); !err.ok()) {
        log_.Errorf("移动同步记录出错: %v -> %v: %v", was, record.Path, err);
      }
      // What is reported below it (a case twin, say) moved with it and is reported there.
      if (util::Error err = deps_->db->MoveBlacklistBelow(was, record.Path); !err.ok()) {
        log_.Errorf("移动黑名单出错: %v -> %v: %v", was, record.Path, err);
      }
      delRecord(was, false);
    } else if (ins == model::Instruction::ChangeType || !(was == record.Path)) {
      // A record at the same path is replaced by the new one anyway.
      delRecord(was, ins == model::Instruction::ChangeType);
    }
    // A new file where the journal still had a directory (moved away on one side, replaced on
    // the other): the rows below it are stale, and would be found again by inode or id.
    if (ins == model::Instruction::New && !item_.IsDir()) {
      delRecord(record.Path, true);
      dropStaleRowsOfId(record);
    }
    if (util::Error err = deps_->db->SetRecord(record); !err.ok()) {
      log_.Errorf("保存同步记录出错: %v: %v", record.Path, err);
    }
  } else if (ins == model::Instruction::Delete) {
    delRecord(journalPath(), item_.IsDir());
  } else if (ins == model::Instruction::Conflict) {
    // Both copies are unsynced now: the next pass transfers each of them.
    delRecord(journalPath(), true);
    addDirtyRecord(item_.FilePath);
  }
  if (deleteDirty_ && ins != model::Instruction::Conflict) delDirtyRecord(item_.FilePath);
  storeJobRow(true);
}

void syncItemJobImpl::blacklist(const model::Path& path, const std::string& note) {
  if (path.IsEmpty()) return;
  store::Blacklist row{path.String(), note, util::Clock::Default()->NowUnix()};
  if (util::Error err = deps_->db->SetBlacklist(row); !err.ok()) {
    log_.Errorf("增加黑名单 '%v' 失败: %v", path, err);
    return;
  }
  log_.Warningf("加入黑名单: %v, 原因: %v", path, note);
}

void syncItemJobImpl::storeJobRow(bool success) {
  model::Path key = model::NewPath(jobRecord_.Path);
  if (success) {
    // Without a retry row the path has not failed before, and a blacklisted path is never
    // decided: there is nothing to remove.
    if (!jobRowStored_) return;
    if (util::Error err = deps_->db->DelJob(key); !err.ok()) {
      log_.Errorf("删除任务记录 '%v' 失败: %v", key, err);
    }
    if (util::Error err = deps_->db->DelBlacklist(key); !err.ok()) {
      log_.Errorf("删除黑名单记录 '%v' 失败: %v", key, err);
    }
    return;
  }
  jobRecord_.TryCount++;
  jobRecord_.LastError = item_.Err.String();
  bool permission = fs::IsNoPermissionError(item_.Err);
  bool network = fs::IsNetworkError(item_.Err);
  if (permission && revertRefusedLocalChange()) {
    if (util::Error err = deps_->db->DelJob(key); !err.ok()) {
      log_.Errorf("删除任务记录 '%v' 失败: %v", key, err);
    }
    return;
  }
  if (permission || (!network && jobRecord_.TryCount >= deps_->settings.failuresBeforeBlacklist)) {
    if (util::Error err = deps_->db->DelJob(key); !err.ok()) {
      log_.Errorf("删除任务记录 '%v' 失败: %v", key, err);
    }
    blacklist(key, jobRecord_.LastError);
    // A refused move leaves both names alone: the source is never deleted for it.
    if (item_.Instruction == model::Instruction::Rename && !(item_.FilePath == key)) {
      blacklist(item_.FilePath, jobRecord_.LastError);
    }
    return;
  }
  if (util::Error err = deps_->db->SetJob(jobRecord_); !err.ok()) {
    log_.Errorf("保存任务记录 '%v' 失败: %v", key, err);
  }
}

fs::UploadCallbacks syncItemJobImpl::uploadCallbacks(
    const std::string& absLocal, const std::string& dest,
    std::function<void(int64_t, int64_t, int64_t)> io) {
  fs::UploadCallbacks cbs;
  cbs.callbackIO = std::move(io);
  auto db = deps_->db;
  std::string digest = item_.Hash.Digest();
  int64_t size = item_.Size;
  cbs.s3Storage.resumeLast = [db, absLocal, dest]() -> util::Result<fs::UploadResume> {
    auto upload = db->GetUpload(absLocal, dest);
    if (!upload.ok()) return upload.error();
    auto etags = db->GetEtags(absLocal, dest);
    if (!etags.ok()) return etags.error();
    return fs::UploadResume{*upload, *etags};
  };
  cbs.s3Storage.callbackCreate = [db, absLocal, dest, digest, size](
                                     const std::string& uploadId, const std::string& objectKey,
                                     const std::string& bucket, const std::string& endpoint) {
    store::SyncUploadTask task;
    task.SourcePath = absLocal;
    task.DestPath = dest;
    int64_t now = util::Clock::Default()->NowUnix();
    task.Upload = model::Upload{digest, uploadId, endpoint, bucket, objectKey, size, 0, now, now};
    return db->SetUpload(task);
  };
  cbs.s3Storage.callbackBlockFinish = [db, absLocal, dest](const std::string& uploadId,
                                                           int64_t block, const std::string& etag) {
    model::S3etag row;
    row.S3UploadId = uploadId;
    row.MultipartIndex = block;
    row.Etag = etag;
    row.CreatedAt = util::Clock::Default()->NowUnix();
    return db->SetEtag(absLocal, dest, row);
  };
  cbs.s3Storage.callbackComplete = [this, db, absLocal, dest](const std::string&) {
    if (util::Error err = db->DelUpload(absLocal, dest); !err.ok()) {
      log_.Errorf("删除上传记录失败: absLocalPath=%v, destPath=%v, err: %v", absLocal, dest, err);
      return err;
    }
    if (util::Error err = db->DelEtags(absLocal, dest); !err.ok()) {
      log_.Errorf("删除上传etag记录失败: absLocalPath=%v, destPath=%v, err: %v", absLocal, dest,
                  err);
      return err;
    }
    return util::Error();
  };
  return cbs;
}

fs::DownloadCallbacks syncItemJobImpl::downloadCallbacks(
    const std::string& source, const std::string& absLocal,
    std::function<void(int64_t, int64_t, int64_t)> io) {
  fs::DownloadCallbacks cbs;
  cbs.callbackIO = std::move(io);
  cbs.expectHash = item_.Hash;  // the service's digest, taken with the remote side's facts
  auto db = deps_->db;
  std::string digest = item_.Hash.Digest();
  int64_t size = item_.Size;
  // A row is written before the temporary file is made (of 0 bytes: it says the file is ours, so
  // one left by a crash is taken over, never left behind), and progress every few MiB. A partial
  // download continues only for the same content; otherwise it starts again in the same file.
  auto saved = std::make_shared<int64_t>(0);
  cbs.resumeLast = [db, source, absLocal, digest, size, saved]() -> util::Result<model::Download> {
    auto last = db->GetDownload(source, absLocal);
    if (!last.ok()) return last.error();
    if (!last->IsValid()) return model::Download{};
    if (digest.empty() || last->Hash != digest || last->FileSize != size) {
      model::Download ours = *last;  // another content's progress: the file is ours all the same
      ours.FinishSize = 0;
      return ours;
    }
    *saved = last->FinishSize;
    return *last;
  };
  cbs.claimTemp = [db, source, absLocal, digest, size]() {
    store::SyncDownloadTask task;
    task.SourcePath = source;
    task.DestPath = absLocal;
    int64_t now = util::Clock::Default()->NowUnix();
    task.Download = model::Download{digest.empty() ? "-" : digest, size, 0, now, now};
    return db->SetDownload(task);
  };
  cbs.callbackBlockFinish = [db, source, absLocal, digest, size, saved](int64_t finished) {
    if (finished - *saved < kDownloadSaveStep) return util::Error();
    *saved = finished;
    store::SyncDownloadTask task;
    task.SourcePath = source;
    task.DestPath = absLocal;
    int64_t now = util::Clock::Default()->NowUnix();
    task.Download = model::Download{digest, size, finished, now, now};
    util::Error err = db->SetDownload(task);
    if (!err.ok()) {
      return util::Error::WithCause(util::Format(i18n::Tr("保持下载进度失败: %v"), err), err);
    }
    return util::Error();
  };
  // The row outlives the download's own temporary file: the finished file waits under a
  // temporary name of its own until the job puts it in place, and the job removes the row then.
  return cbs;
}

}  // namespace syncagent::sync
