/*
 * Keeps the queue of transfer tasks as a tree of rows in one SQLite file, with the copy sessions
 * and the upload and download resume records beside it. GetOneTask hands out a waiting row once
 * its parent directory has succeeded, and TaskSuccess or TaskFail ends it. Changes that may make
 * finished rows deletable are noted in memory, and TryDeleteTask later prunes upwards from those
 * notes. NewTaskRepo opens, checks and completes the file before a repository exists. Lookups of a
 * single record that find nothing give a default record, not an error.
 */
#include "store/task_repo.h"

#include <mutex>
#include <unordered_set>

#include "model/path.h"
#include "store/resume_tables.h"
#include "store/schema.h"
#include "store/task_prune.h"
#include "util/log.h"

namespace syncagent::store {
namespace {

const util::Logger log("TaskRepo");

std::vector<TableSchema> repoTables() {
  std::string t(kText), b(kBigint), i(kInteger), bo(kBool), id(kAutoId);
  TableSchema task{"task",
                   {{"id", id},
                    {"parent_id", b},
                    {"session_id", b},
                    {"path", t},
                    {"name", t},
                    {"size", b},
                    {"file_type", i},
                    {"hash", t},
                    {"inode", b},
                    {"local_mod_time", b},
                    {"file_id", b},
                    {"version_id", b},
                    {"remote_mod_time", b},
                    {"encrypt", bo},
                    {"key_id", t},
                    {"encryption_key", t},
                    {"instruction", t},
                    {"direction", t},
                    {"auto_rename", bo},
                    {"status", t},
                    {"msg", t},
                    // The local modification and change times in nanoseconds beside
                    // local_mod_time (whole seconds); 0 in older rows.
                    {"local_mtime_ns", "bigint NOT NULL DEFAULT 0"},
                    {"local_ctime_ns", "bigint NOT NULL DEFAULT 0"}}};
  TableSchema session{"sync_session",
                      {{"id", id},
                       {"folder_id", b},
                       {"local_root_path", t},
                       {"remote_root_path", t},
                       {"remote_root_file_id", b},
                       {"discovery_finish", bo},
                       {"propagate_finish", bo},
                       {"create_time", b}}};
  // As the primary key, task_id allows one resume record per task, so INSERT OR REPLACE in
  // SetUpload and SetDownload overwrites the earlier record instead of adding a second.
  TableSchema upload{"upload_task", {{"task_id", id}}};
  for (auto& c : UploadColumns()) upload.columns.push_back(c);
  TableSchema download{"download_task", {{"task_id", id}}};
  for (auto& c : DownloadColumns()) download.columns.push_back(c);
  return {task, session, upload, download, S3etagTable()};
}

// The task columns after id, in the order of `readTask` and `bindTask`.
constexpr const char* kTaskColumns =
    "id,parent_id,session_id,path,name,size,file_type,hash,inode,local_mod_time,file_id,"
    "version_id,remote_mod_time,encrypt,key_id,encryption_key,instruction,direction,auto_rename,"
    "status,msg,local_mtime_ns,local_ctime_ns";
const std::string kSelectTask = std::string("SELECT ") + kTaskColumns + " FROM task ";

// One waiting row whose parent row is a finished directory. CROSS JOIN keeps the order: the
// finished directories first (by status and type, so that finished files kept while pruning
// waits are not visited), then their waiting children (by parent and status). Only directories
// have children.
const std::string kSelectChild = [] {
  // Both sides of the join are the task table, so a bare "id" would be ambiguous: "id,parent_id"
  // becomes "c.id,c.parent_id", in the positions readTask expects. On the last name find returns
  // npos, end becomes the text's size, and start = size + 1 ends the loop.
  std::string cols;
  std::string all = kTaskColumns;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    if (!cols.empty()) cols += ",";
    cols += "c." + all.substr(start, end - start);
    start = end + 1;
  }
  return "SELECT " + cols +
         " FROM task AS p CROSS JOIN task AS c ON c.parent_id=p.id AND c.status='wait'"
         " WHERE p.status='success' AND p.file_type=1 LIMIT 1";
}();

// Reads by position: column n here is parameter n + 1 in bindTask, because SQLite counts result
// columns from 0 and parameters from 1. The path is column 3 and parameter 4.
Task readTask(SQLite::Statement& st) {
  Task t;
  t.Id = st.getColumn(0).getInt64();
  t.ParentId = st.getColumn(1).getInt64();
  t.SessionId = st.getColumn(2).getInt64();
  t.Path = st.getColumn(3).getString();
  t.Name = st.getColumn(4).getString();
  t.Size = st.getColumn(5).getInt64();
  t.FileType = static_cast<model::FileType>(st.getColumn(6).getInt());
  t.Hash = st.getColumn(7).getString();
  // SQLite integers are signed, so an inode above 2^63 - 1 is stored as a negative number and this
  // cast restores it: 2^64 - 1 is kept as -1.
  t.Inode = static_cast<uint64_t>(st.getColumn(8).getInt64());
  t.LocalModTime = st.getColumn(9).getInt64();
  t.FileID = st.getColumn(10).getInt64();
  t.VersionID = st.getColumn(11).getInt64();
  t.RemoteModTime = st.getColumn(12).getInt64();
  t.Encrypt = st.getColumn(13).getInt() != 0;
  t.KeyId = st.getColumn(14).getString();
  t.EncryptionKey = st.getColumn(15).getString();
  // A text this program never writes reads as none; a row with an unreadable instruction also
  // reads without a direction, which every task consumer rejects, so that it fails its task.
  auto instruction = model::ParseInstruction(st.getColumn(16).getString());
  t.Instruction = instruction.value_or(model::Instruction::None);
  t.Direction =
      instruction
          ? model::ParseDirection(st.getColumn(17).getString()).value_or(model::Direction::None)
          : model::Direction::None;
  t.AutoRename = st.getColumn(18).getInt() != 0;
  t.Status = st.getColumn(19).getString();
  t.Msg = st.getColumn(20).getString();
  t.LocalModTimeNs = st.getColumn(21).getInt64();
  t.LocalChangeTimeNs = st.getColumn(22).getInt64();
  return t;
}

void bindTask(SQLite::Statement& st, const Task& t) {
  if (t.Id != 0) {
    st.bind(1, t.Id);
  } else {
    st.bind(1);  // NULL: the database assigns the id
  }
  st.bind(2, t.ParentId);
  st.bind(3, t.SessionId);
  st.bind(4, t.Path);
  st.bind(5, t.Name);
  st.bind(6, t.Size);
  // The enum's number is stored, and kSelectChild and GetTaskIds compare it with the literals 1
  // and 0, so these values must not change.
  st.bind(7, static_cast<int>(t.FileType));
  st.bind(8, t.Hash);
  st.bind(9, static_cast<int64_t>(t.Inode));
  st.bind(10, t.LocalModTime);
  st.bind(11, t.FileID);
  st.bind(12, t.VersionID);
  st.bind(13, t.RemoteModTime);
  st.bind(14, t.Encrypt ? 1 : 0);
  st.bind(15, t.KeyId);
  st.bind(16, t.EncryptionKey);
  st.bind(17, std::string(model::ToString(t.Instruction)));
  st.bind(18, std::string(model::ToString(t.Direction)));
  st.bind(19, t.AutoRename ? 1 : 0);
  st.bind(20, t.Status);
  st.bind(21, t.Msg);
  st.bind(22, t.LocalModTimeNs);
  st.bind(23, t.LocalChangeTimeNs);
}

SessionRecord readSession(SQLite::Statement& st) {
  SessionRecord s;
  s.Id = st.getColumn(0).getInt64();
  s.FolderId = st.getColumn(1).getInt64();
  s.LocalRootPath = st.getColumn(2).getString();
  s.RemoteRootPath = st.getColumn(3).getString();
  s.RemoteRootFileId = st.getColumn(4).getInt64();
  s.DiscoveryFinish = st.getColumn(5).getInt() != 0;
  s.PropagateFinish = st.getColumn(6).getInt() != 0;
  s.CreateTime = st.getColumn(7).getInt64();
  return s;
}

// One connection serves all calls; touchMu_ guards only the notes for pruning. It is never held
// while a statement runs, so it cannot form a lock cycle with the connection's own lock.
class taskRepoImpl : public TaskRepo {
 public:
  explicit taskRepoImpl(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  // With an id, INSERT OR REPLACE drops the row that had it and writes this one. A new row that
  // waits or runs needs no note for pruning, since it can only keep its ancestors, while one
  // inserted as finished may be deletable at once.
  util::Result<Task> CreateTask(const Task& task) override {
    Task out = task;
    util::Error err = conn_->Run([&](Sql& sql) {
      SQLite::Statement& st =
          sql.Prepare(std::string("INSERT OR REPLACE INTO task (") + kTaskColumns +
                      ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
      bindTask(st, task);
      st.exec();
      out.Id = sql.LastInsertId();
    });
    if (!err.ok()) return err;
    if (task.Id != 0) {
      pruneAll();  // a replaced row may have left another parent
    } else if (task.Status == TaskStatusSuccess) {
      touch(out.Id);
    }
    return out;
  }

  util::Result<Task> GetTaskById(int64_t id) override {
    return firstTask(kSelectTask + "WHERE id=?", id);
  }

  // Paths are not unique in the table; the row with the lowest id is taken.
  util::Result<Task> GetTask(const std::string& path) override {
    return firstTask(kSelectTask + "WHERE path=? ORDER BY id LIMIT 1", path);
  }

  util::Result<Task> GetNearestParent(const std::string& path) override {
    model::Path p = model::NewPath(path).Parent();
    while (true) {
      util::Result<Task> row = GetTask(p.String());
      if (!row.ok() || row->IsValid()) return row;
      // Tested after the lookup, so that the root row, stored with an empty path, is tried before
      // the walk gives up.
      if (p.IsEmpty()) return Task{};
      model::Path up = p.Parent();
      if (up == p) return Task{};  // a path that is its own parent has no ancestor left
      p = up;
    }
  }

  util::Result<std::vector<Task>> GetChildrenTasks(int64_t id) override {
    std::vector<Task> rows;
    util::Error err = conn_->Run([&](Sql& sql) {
      rows = sql.All<Task>(kSelectTask + "WHERE parent_id=? ORDER BY id", readTask, id);
    });
    if (!err.ok()) return err;
    return rows;
  }

  // Picking the row and marking it "running" share one transaction, so two workers cannot take the
  // same row. An invalid Task comes back both when nothing is ready and when the database failed;
  // only the log tells them apart.
  Task GetOneTask() override {
    Task task;
    util::Error err = conn_->RunInTransaction([&](Sql& sql) {
      // Driven from the finished directories (few: pruning removes them once their subtree is
      // done) to their waiting children, so that a take costs the same however many rows wait
      // below directories that are not finished yet.
      auto row = sql.First<Task>(kSelectChild, readTask);
      if (!row) return;
      sql.Exec("UPDATE task SET status=? WHERE id=?", TaskStatusRunning, row->Id);
      task = *row;
      task.Status = TaskStatusRunning;
    });
    if (!err.ok()) {
      log.Warningf("failed to take a task: %v", err);
      // The local task may already be filled when the commit fails; an empty one is returned so
      // that nobody runs a row that was not marked as taken.
      return Task{};
    }
    return task;
  }

  // Clears the text of an earlier failure and stores DestFileId as it is, 0 included. For a
  // directory the new status is what lets kSelectChild find its waiting children.
  util::Error TaskSuccess(int64_t id, const TaskExtraInfo& extra) override {
    util::Error err = exec("UPDATE task SET status=?, file_id=?, msg='' WHERE id=?",
                           TaskStatusSuccess, extra.DestFileId, id);
    if (err.ok()) touch(id);
    return err;
  }

  // The children of a failed directory stay "wait" and are not taken, because kSelectChild asks
  // for a parent with status "success".
  util::Error TaskFail(int64_t id, const util::Error& e) override {
    util::Error err =
        exec("UPDATE task SET status=?, msg=? WHERE id=?", TaskStatusFail, e.String(), id);
    if (err.ok()) touch(id);  // a failed row no longer keeps its ancestors
    return err;
  }

  util::Error ClearRunningStatusOfAllTask() override {
    return exec("UPDATE task SET status=? WHERE status=?", TaskStatusWait, TaskStatusRunning);
  }

  // Does not look at the present status, so a failed or finished row goes back to "wait" too. If
  // pruning has removed a failed row's parent by then, GetOrphanTasks lists the row and GetOneTask
  // does not find it.
  util::Error ClearRunningStatusOfTaskById(int64_t id) override {
    return exec("UPDATE task SET status=? WHERE id=?", TaskStatusWait, id);
  }

  // Pruning keeps one rule: a "success" row goes once nothing below it, at any depth, waits or
  // runs. Only rows on the way up from a row that changed since the last prune can have become
  // deletable, so after the first (whole-table) prune each call walks just those ancestor chains:
  // its cost follows the number of changed rows and the depth of the tree, not the queue length.
  util::Result<int64_t> TryDeleteTask() override {
    std::unordered_set<int64_t> ids;
    bool all = false;
    {
      // The notes are taken and the set emptied in one step, so an id touched while the
      // transaction runs lands in the fresh set and waits for the next prune. Clearing the set
      // after the deletes would lose it.
      std::lock_guard<std::mutex> lock(touchMu_);
      all = pruneAll_;
      pruneAll_ = false;
      ids.swap(touched_);
    }
    int64_t n = 0;
    util::Error err = conn_->RunInTransaction([&](Sql& sql) {
      if (all) {
        n = pruneWholeTable(sql);
        return;
      }
      // Say directory 1 holds directory 2, which holds file 3, all finished, and 3 is noted: the
      // walk deletes 3, 2 and 1, and n is 3. With a waiting row 4 under 1 it stops at 1 and n is
      // 2. The order of ids does not matter: if 2 holds files 3 and 5, both noted, the first walk
      // stops at 2 and the second removes it.
      for (int64_t id : ids) n += pruneUpFrom(sql, id);
    });
    if (!err.ok()) {
      // Nothing was deleted: the same rows are examined again next time.
      std::lock_guard<std::mutex> lock(touchMu_);
      // Merged rather than assigned, because other threads may have added notes since the swap.
      pruneAll_ = pruneAll_ || all;
      touched_.insert(ids.begin(), ids.end());
      return err;
    }
    return n;
  }

  // Deletes this row only; children that wait or run become orphans. The parent is read first and
  // noted in place of the row, since a walk starting at a deleted id ends at once. For an unknown
  // id parent is 0 and nothing is noted.
  util::Error DeleteTaskById(int64_t id) override {
    int64_t parent = 0;
    util::Error err = conn_->RunInTransaction([&](Sql& sql) {
      parent = sql.Int("SELECT parent_id FROM task WHERE id=?", 0, id);
      sql.Exec("DELETE FROM task WHERE id=?", id);
    });
    if (err.ok() && parent != 0) touch(parent);
    return err;
  }

  // For "a/b" the recursive range runs from "a/b/" up to but not including "a/b0", so "a/b/c" goes
  // while "a/b.txt" and "a/bc" stay. Parents are collected before each DELETE, while the rows
  // still name them. Some are deleted themselves; their walk in the next prune finds no row and
  // ends.
  util::Error DeleteTask(const std::string& path, bool recursive) override {
    std::vector<int64_t> parents;
    util::Error err = conn_->RunInTransaction([&](Sql& sql) {
      auto parentIds = [](SQLite::Statement& st) { return st.getColumn(0).getInt64(); };
      if (recursive) {
        ChildRange r = ChildRangeOf(path);
        parents = sql.All<int64_t>("SELECT DISTINCT parent_id FROM task WHERE path>=? AND path<?",
                                   parentIds, r.low, r.high);
        sql.Exec("DELETE FROM task WHERE path>=? AND path<?", r.low, r.high);
      }
      for (int64_t p :
           sql.All<int64_t>("SELECT DISTINCT parent_id FROM task WHERE path=?", parentIds, path)) {
        parents.push_back(p);
      }
      sql.Exec("DELETE FROM task WHERE path=?", path);
    });
    if (!err.ok()) {
      log.Errorf("数据库操作失败: %v", err);
      return err;
    }
    for (int64_t p : parents) {
      if (p != 0) touch(p);
    }
    return err;
  }

  util::Error DeleteAllTask() override {
    util::Error err = conn_->RunInTransaction([](Sql& sql) {
      sql.Exec("DELETE FROM task");
      // The resume records belong to the rows: nothing can resume once they are gone.
      sql.Exec("DELETE FROM upload_task");
      sql.Exec("DELETE FROM s3etag");
      sql.Exec("DELETE FROM download_task");
    });
    if (err.ok()) {
      std::lock_guard<std::mutex> lock(touchMu_);
      touched_.clear();
    }
    return err;
  }

  // Lists busy rows that no parent row can release. A waiting one, say with parent_id 7 when no
  // row 7 exists, is out of GetOneTask's reach. Rows below a failed parent do not count, because
  // that parent still exists.
  util::Result<std::vector<Task>> GetOrphanTasks() override {
    std::vector<Task> rows;
    util::Error err = conn_->Run([&](Sql& sql) {
      rows = sql.All<Task>(kSelectTask +
                               "WHERE status IN ('wait','running') AND (parent_id=0 OR NOT EXISTS "
                               "(SELECT 1 FROM task AS p WHERE p.id=task.parent_id)) ORDER BY id",
                           readTask);
    });
    if (!err.ok()) return err;
    return rows;
  }

  util::Result<std::vector<Task>> GetRecordedDownloads() override {
    std::vector<Task> rows;
    util::Error err = conn_->Run([&](Sql& sql) {
      rows = sql.All<Task>(
          kSelectTask + "WHERE id IN (SELECT task_id FROM download_task) ORDER BY id", readTask);
    });
    if (!err.ok()) return err;
    return rows;
  }

  int64_t GetTaskCount() override {
    int64_t n = 0;
    util::Error err = conn_->Run([&](Sql& sql) { n = sql.Int("SELECT count(*) FROM task", 0); });
    // A failed query gives 0 as well, so 0 does not prove that the queue is empty.
    return !err.ok() ? 0 : n;
  }

  // Returns file_id values, not row ids, and only for finished files that pruning has not removed
  // yet.
  util::Result<std::vector<int64_t>> GetTaskIds() override {
    std::vector<int64_t> ids;
    util::Error err = conn_->Run([&](Sql& sql) {
      ids = sql.All<int64_t>(
          "SELECT file_id FROM task WHERE file_type=0 AND status=? ORDER BY id",
          [](SQLite::Statement& st) { return st.getColumn(0).getInt64(); }, TaskStatusSuccess);
    });
    if (!err.ok()) return err;
    return ids;
  }

  // Covers tasks outside a copy session, failed ones included. The comparison status=? yields 1
  // for "running" and 0 otherwise, so DESC puts running rows first: waiting row 4, running 5 and
  // failed 6 come as 5, 4, 6.
  util::Result<TaskPage> ListPendingTasks(int64_t offset, int64_t limit) override {
    TaskPage page;
    util::Error err = conn_->Run([&](Sql& sql) {
      page.Total = sql.Int("SELECT count(*) FROM task WHERE session_id=0 AND status<>?", 0,
                           TaskStatusSuccess);
      page.Rows = sql.All<Task>(kSelectTask +
                                    "WHERE session_id=0 AND status<>? ORDER BY status=? DESC, "
                                    "id LIMIT ? OFFSET ?",
                                readTask, TaskStatusSuccess, TaskStatusRunning, limit, offset);
    });
    if (!err.ok()) return err;
    return page;
  }

  util::Result<SessionRecord> NewSession(const SessionRecord& record) override {
    SessionRecord out = record;
    util::Error err = conn_->Run([&](Sql& sql) {
      const std::string cols =
          "folder_id,local_root_path,remote_root_path,remote_root_file_id,discovery_finish,"
          "propagate_finish,create_time";
      if (record.Id != 0) {
        sql.Exec("INSERT OR REPLACE INTO sync_session (id," + cols + ") VALUES (?,?,?,?,?,?,?,?)",
                 record.Id, record.FolderId, record.LocalRootPath, record.RemoteRootPath,
                 record.RemoteRootFileId, record.DiscoveryFinish, record.PropagateFinish,
                 record.CreateTime);
      } else {
        sql.Exec("INSERT INTO sync_session (" + cols + ") VALUES (?,?,?,?,?,?,?)", record.FolderId,
                 record.LocalRootPath, record.RemoteRootPath, record.RemoteRootFileId,
                 record.DiscoveryFinish, record.PropagateFinish, record.CreateTime);
      }
      out.Id = sql.LastInsertId();
    });
    if (!err.ok()) return err;
    return out;
  }

  // Takes the highest id of the folder, which is the newest as long as the database assigns the
  // ids. The session may already be finished, so the caller has to test IsFinished.
  util::Result<SessionRecord> RestoreLastSession(int64_t folderId) override {
    std::optional<SessionRecord> row;
    util::Error err = conn_->Run([&](Sql& sql) {
      row = sql.First<SessionRecord>(
          "SELECT id,folder_id,local_root_path,remote_root_path,remote_root_file_id,"
          "discovery_finish,propagate_finish,create_time FROM sync_session WHERE folder_id=? "
          "ORDER BY id DESC LIMIT 1",
          readSession, folderId);
    });
    if (!err.ok()) return err;
    return row.value_or(SessionRecord{});
  }

  util::Error FinishDiscovery(int64_t id) override {
    return exec("UPDATE sync_session SET discovery_finish=1 WHERE id=?", id);
  }
  util::Error FinishPropagator(int64_t id) override {
    return exec("UPDATE sync_session SET propagate_finish=1 WHERE id=?", id);
  }
  util::Error FinishSession(int64_t id) override {
    return exec("UPDATE sync_session SET discovery_finish=1, propagate_finish=1 WHERE id=?", id);
  }

  util::Error SetUpload(const UploadTask& u) override {
    util::Error err = conn_->Run([&](Sql& sql) {
      SQLite::Statement& st =
          sql.Prepare(std::string("INSERT OR REPLACE INTO upload_task (task_id,") +
                      kUploadColumnList + ") VALUES (?," + kUploadPlaceholders + ")");
      bindKey(st, u.TaskId);
      // Parameter 1 is the key, so the record's columns start at 2. GetUpload does not select
      // task_id and therefore reads from column 0.
      BindUpload(st, 2, u.Upload);
      st.exec();
    });
    if (!err.ok()) log.Errorf("数据库插入上传请求出错: %v", err);
    return err;
  }

  util::Result<Upload> GetUpload(int64_t taskId) override {
    std::optional<Upload> row;
    util::Error err = conn_->Run([&](Sql& sql) {
      row = sql.First<Upload>(
          std::string("SELECT ") + kUploadColumnList + " FROM upload_task WHERE task_id=?",
          [](SQLite::Statement& st) { return ReadUpload(st, 0); }, taskId);
    });
    if (!err.ok()) {
      log.Errorf("查询数据库失败: %v", err);
      return err;
    }
    return row.value_or(Upload{});
  }

  // Removes the record only; the uploaded parts are separate rows that need DelEtags.
  util::Error DelUpload(int64_t taskId) override {
    util::Error err = exec("DELETE FROM upload_task WHERE task_id=?", taskId);
    if (!err.ok()) log.Errorf("删除上传数据记录出错: task_id:%v, err: %v", taskId, err);
    return err;
  }

  // The s3etag rows are found by a text UploadId. Here that text is the task id in decimal, "42"
  // for task 42, replacing what the caller put in; GetEtags and DelEtags must build it the same
  // way.
  util::Error SetEtag(int64_t taskId, const S3etag& etag) override {
    S3etag row = etag;
    row.UploadId = std::to_string(taskId);
    util::Error err = conn_->Run([&](Sql& sql) { InsertEtag(sql, row); });
    if (!err.ok()) log.Errorf("数据库插入已上传的S3分块信息出错: %v", err);
    return err;
  }

  util::Result<std::vector<S3etag>> GetEtags(int64_t taskId) override {
    std::vector<S3etag> rows;
    util::Error err =
        conn_->Run([&](Sql& sql) { rows = SelectEtags(sql, std::to_string(taskId)); });
    if (!err.ok()) {
      log.Errorf("查询数据库失败: %v", err);
      return err;
    }
    return rows;
  }

  util::Error DelEtags(int64_t taskId) override {
    util::Error err = conn_->Run([&](Sql& sql) { DeleteEtags(sql, std::to_string(taskId)); });
    if (!err.ok()) log.Errorf("删除上传数据记录里的S3 etag出错: task_id:%v, err:%v", taskId, err);
    return err;
  }

  // Repeated progress updates of a task replace one another, and the stored row is what makes
  // GetRecordedDownloads list the task.
  util::Error SetDownload(const DownloadTask& d) override {
    util::Error err = conn_->Run([&](Sql& sql) {
      SQLite::Statement& st =
          sql.Prepare(std::string("INSERT OR REPLACE INTO download_task (task_id,") +
                      kDownloadColumnList + ") VALUES (?," + kDownloadPlaceholders + ")");
      bindKey(st, d.TaskId);
      BindDownload(st, 2, d.Download);
      st.exec();
    });
    if (!err.ok()) log.Errorf("数据库插入下载请求出错: %v", err);
    return err;
  }

  util::Result<Download> GetDownload(int64_t taskId) override {
    std::optional<Download> row;
    util::Error err = conn_->Run([&](Sql& sql) {
      row = sql.First<Download>(
          std::string("SELECT ") + kDownloadColumnList + " FROM download_task WHERE task_id=?",
          [](SQLite::Statement& st) { return ReadDownload(st, 0); }, taskId);
    });
    if (!err.ok()) {
      log.Errorf("查询数据库失败: %v", err);
      return err;
    }
    return row.value_or(Download{});
  }

  util::Error DelDownload(int64_t taskId) override {
    util::Error err = exec("DELETE FROM download_task WHERE task_id=?", taskId);
    if (!err.ok()) log.Errorf("删除下载数据记录出错: task_id: %v, err: %v", taskId, err);
    return err;
  }

  const std::string& GetDbPath() const override { return conn_->Path(); }

  void CloseDb() override {
    if (util::Error err = conn_->Close(); !err.ok()) {
      log.Warningf("关闭数据库 '%v' 出错: %v", conn_->Path(), err);
    }
  }

 private:
  // Call it after the change is committed. Noted earlier, the id could be used up by a prune that
  // still sees the row as "running" and stops there, and the finished row would stay until another
  // change leads a walk to it.
  void touch(int64_t id) {
    std::lock_guard<std::mutex> lock(touchMu_);
    touched_.insert(id);
  }
  void pruneAll() {
    std::lock_guard<std::mutex> lock(touchMu_);
    pruneAll_ = true;
  }

  // A zero key lets the database assign one.
  static void bindKey(SQLite::Statement& st, int64_t key) {
    if (key != 0) {
      st.bind(1, key);
    } else {
      st.bind(1);
    }
  }

  // Success means that the statement ran, not that a row matched.
  template <class... A>
  util::Error exec(const std::string& sqlText, const A&... args) {
    return conn_->Run([&](Sql& sql) { sql.Exec(sqlText, args...); });
  }

  template <class... A>
  util::Result<Task> firstTask(const std::string& sqlText, const A&... args) {
    std::optional<Task> row;
    util::Error err =
        conn_->Run([&](Sql& sql) { row = sql.First<Task>(sqlText, readTask, args...); });
    if (!err.ok()) return err;
    return row.value_or(Task{});
  }

  std::unique_ptr<Connection> conn_;
  std::mutex touchMu_;
  std::unordered_set<int64_t> touched_;  // guarded by touchMu_; rows changed since the last prune
  // Starts true because changes made before this object existed were not noted, and because
  // pruneUpFrom is correct only when every finished row that is left has a busy descendant, which
  // the whole-table pass establishes.
  bool pruneAll_ = true;                 // guarded by touchMu_; the next prune takes the table
};

}  // namespace

// The repository is built only after the file was opened, checked and completed; a failure in
// either later step closes the connection before the error is returned.
util::Result<std::unique_ptr<TaskRepo>> NewTaskRepo(const std::string& dbPath,
                                                    const ConnectionSettings& settings) {
  auto conn = Connection::Open(dbPath, settings);
  if (!conn.ok()) {
    log.Errorf("打开数据库失败: path: %v, error: %v", dbPath, conn.error());
    return AsDamage(conn.error());
  }
  // Comes before the schema changes, so that the migration does not write to a file that fails the
  // check.
  if (util::Error err = QuickCheck(**conn); !err.ok()) {
    (*conn)->Close();
    log.Errorf("数据库检查失败: path: %v, error: %v", dbPath, err);
    return err;
  }
  // On this platform a file is hidden by its name (a folder's task file begins with a dot); there
  // is no attribute to set.
  util::Error err = (*conn)->Run([](Sql& sql) {
    // Tables come before the indexes, which may name columns an older file gains only here. Each
    // step can be repeated, so opening again after a failure partway does what is left.
    for (const TableSchema& t : repoTables()) EnsureTable(sql, t);
    // Lookups by status, parent and path run for every task taken, pruned or deleted; without
    // these indexes each of them scans the whole table, and a queue of n tasks costs n² row
    // visits. Indexes add no table or column.
    sql.Db().exec("CREATE INDEX IF NOT EXISTS idx_task_parent_id ON task (parent_id)");
    sql.Db().exec("CREATE INDEX IF NOT EXISTS idx_task_path ON task (path)");
    sql.Db().exec("CREATE INDEX IF NOT EXISTS idx_task_status ON task (status)");
    // Serves the child side of kSelectChild and the child tests in keepsRow; the index after it
    // serves the parent side.
    sql.Db().exec("CREATE INDEX IF NOT EXISTS idx_task_parent_status ON task (parent_id, status)");
    sql.Db().exec("CREATE INDEX IF NOT EXISTS idx_task_status_type ON task (status, file_type)");
  });
  if (!err.ok()) {
    (*conn)->Close();
    return util::Error::Wrap("failed to migrate db", AsDamage(err));
  }
  return std::unique_ptr<TaskRepo>(new taskRepoImpl(std::move(*conn)));
}

}  // namespace syncagent::store
