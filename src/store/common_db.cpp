#include "store/common_db.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "store/schema.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::store {
namespace {

const util::Logger log("CommonDB");

// migrateLegacy tests for and drops the table through this constant, but its INSERT ... SELECT
// spells the name out. Both have to stay the same, or one table would be copied and another
// dropped.
const char* const kLegacyTable = "AUTO_BACKUP_PARAM";
const char* const kTransferConcurrentKey = "transfer_concurrent";

std::vector<TableSchema> commonTables() {
  std::string t(kText), b(kBigint), i(kInteger), bo(kBool), id(kAutoId);
  TableSchema log{"AUTO_BACKUP_LOG",
                  {{"id", id},
                   {"local_path", t},
                   {"remote_path", t},
                   {"remote_root_path", t},
                   {"event_type", i},
                   {"event_stat", i},
                   {"created_at", b},
                   {"sync_mode", i},
                   {"msg", t},
                   {"local_root_path", t}}};
  TableSchema exclude{"AUTOBACKUP_EXCLUDE",
                      {{"id", id},
                       {"local_root_path", t},
                       {"local_exclude_path", t},
                       {"remote_root_path", t},
                       {"remote_exclude_path", t},
                       {"created_at", b}}};
  TableSchema folder{"folder_config",
                     {{"id", id},
                      {"local_root_path", t + " UNIQUE"},
                      {"remote_root_path", t},
                      {"remote_path_id", b},
                      {"sync_mode", i},
                      {"backup_state", i},
                      {"cron", t},
                      {"msg", t},
                      {"extra_data", t},
                      {"file_encrypt", bo},
                      {"auto_backup", bo},
                      {"created_at", b}}};
  TableSchema setting{
      "setting",
      {{"key", t + " PRIMARY KEY"}, {"value", t}, {"create_time", b}, {"update_time", b}}};
  return {log, exclude, folder, setting};
}

// An error whose text is `format` filled with `args` and the cause; logged under "CommonDB".
template <class... A>
util::Error failed(util::FormatAt format, const util::Error& cause, const A&... args) {
  util::Error err = util::Error::WithCause(util::Format(format.format, args..., cause), cause);
  log.Errorf(format, args..., cause);
  return err;
}

// Runs `fn`; a failure inside becomes `failed(format, ...)`, so that a multi-step transaction
// reports the step that broke.
template <class F>
void step(const char* format, F&& fn) {
  try {
    fn();
  } catch (const Abort&) {
    // An Abort already carries a finished error; passing it on unchanged keeps the text from being
    // wrapped and logged twice.
    throw;
  } catch (...) {
    // CurrentExceptionError rethrows the active exception to learn its type, so it has to be
    // called inside this handler. The new throw ends the whole callback: later steps do not run,
    // and a surrounding transaction is rolled back.
    throw Abort{failed(format, CurrentExceptionError())};
  }
}

void insertExcludes(Sql& sql, const std::string& localRoot, const std::string& remoteRoot,
                    const std::vector<model::Path>& paths) {
  for (const model::Path& p : paths) {
    sql.Exec(
        "INSERT INTO AUTOBACKUP_EXCLUDE (local_root_path,local_exclude_path,remote_root_path,"
        "remote_exclude_path,created_at) VALUES (?,?,?,?,?)",
        localRoot, p.String(), remoteRoot, p.String(), util::Clock::Default()->NowUnix());
  }
}

// Columns are read by position, so the indexes 0 to 11 have to follow the SELECT list in
// GetSyncConfigs. ExcludePaths is not set here; readExcludes fills it.
model::SyncConfig readFolder(SQLite::Statement& st) {
  model::SyncConfig c;
  c.FolderId = st.getColumn(0).getInt64();
  c.LocalPath = model::NewPath(st.getColumn(1).getString());
  c.RemotePath =
      model::RemotePath(model::NewPath(st.getColumn(2).getString()), st.getColumn(3).getInt64(), 0);
  int64_t mode = st.getColumn(4).getInt64();
  c.SyncMode =
      model::IsValidSyncMode(mode) ? static_cast<model::SyncMode>(mode) : model::SyncModeDual;
  int64_t state = st.getColumn(5).getInt64();
  // Only the states 2 and 5 load as paused. A folder taken over by migrateLegacy has state 0 and
  // loads as active, as do 1, 3 and 4.
  c.Paused = state == backupStatePaused || state == backupStateError;
  c.Scheduler = st.getColumn(6).getString();
  c.Msg = st.getColumn(7).getString();
  c.ExtraData = st.getColumn(8).getString();
  c.FileEncrypt = st.getColumn(9).getInt() != 0;
  c.AutoBackup = st.getColumn(10).getInt() != 0;
  c.CreateTime = st.getColumn(11).getInt64();
  return c;
}

// Parses an unsigned decimal of at most 32 bits, the whole text.
util::Result<uint32_t> parseUint32(const std::string& text) {
  uint32_t v = 0;
  // No blanks are skipped and no sign is accepted for an unsigned type, so " 8", "+8" and "-1" are
  // invalid syntax. "12x" yields 12 but stops before the end of the text and is refused below;
  // 4294967296 is out of range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return util::Error(util::Format("parsing %q: value out of range", text));
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return util::Error(util::Format("parsing %q: invalid syntax", text));
  }
  return v;
}

class commonDbImpl : public CommonDb {
 public:
  explicit commonDbImpl(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  const std::string& GetDbPath() const override { return conn_->Path(); }

  void CloseDb() override {
    if (util::Error err = conn_->Close(); !err.ok()) {
      log.Warningf("关闭数据库 '%v' 出错: %v", conn_->Path(), err);
    }
  }

  util::Result<std::vector<model::SyncConfig>> GetSyncConfigs() override {
    std::vector<model::SyncConfig> configs;
    util::Error err = conn_->Run([&](Sql& sql) {
      // The root texts exactly as stored, with roots[i] belonging to configs[i]. Excludes are
      // looked up by these rather than by LocalPath, whose text went through NewPath and might
      // differ from the stored one.
      std::vector<std::string> roots;
      step("查询同步配置表出错: %v", [&] {
        configs = sql.All<model::SyncConfig>(
            "SELECT id,local_root_path,remote_root_path,remote_path_id,sync_mode,backup_state,"
            "cron,msg,extra_data,file_encrypt,auto_backup,created_at FROM folder_config "
            "ORDER BY id",
            [&](SQLite::Statement& st) {
              roots.push_back(st.getColumn(1).getString());
              return readFolder(st);
            });
      });
      for (size_t i = 0; i < configs.size(); ++i) readExcludes(sql, roots[i], configs[i]);
    });
    if (!err.ok()) return err;
    return configs;
  }

  util::Result<int64_t> SetSyncConfig(const model::SyncConfig& c) override {
    int64_t id = 0;
    const std::string localRoot = c.LocalPath.String();
    const std::string remoteRoot = c.RemotePath.AsPath().String();
    util::Error err = conn_->RunInTransaction([&](Sql& sql) {
      step("保存同步配置表出错: %v", [&] {
        sql.Exec(
            "INSERT INTO folder_config (local_root_path,remote_root_path,remote_path_id,"
            "sync_mode,backup_state,cron,msg,extra_data,file_encrypt,auto_backup,created_at) "
            "VALUES (?,?,?,?,?,?,?,?,?,?,?)",
            localRoot, remoteRoot, c.RemotePath.FileID, model::Int(c.SyncMode),
            static_cast<int>(backupStateBackupping), c.Scheduler, c.Msg, c.ExtraData, c.FileEncrypt,
            c.AutoBackup, util::Clock::Default()->NowUnix());
        id = sql.LastInsertId();
      });
      step("保存同步配置的排除目录表出错: %v",
           [&] { insertExcludes(sql, localRoot, remoteRoot, c.ExcludePaths); });
    });
    if (!err.ok()) return err;
    return id;
  }

  // Matching no row is no error, so removing an unknown folder succeeds. The shared transaction
  // keeps excludes from outliving their folder and attaching themselves to a later one with the
  // same root.
  util::Error DelSyncConfig(const model::Path& localRoot) override {
    return conn_->RunInTransaction([&](Sql& sql) {
      step("删除同步配置出错: %v", [&] {
        sql.Exec("DELETE FROM folder_config WHERE local_root_path=?", localRoot.String());
      });
      step("删除同步配置排除目录出错: %v", [&] {
        sql.Exec("DELETE FROM AUTOBACKUP_EXCLUDE WHERE local_root_path=?", localRoot.String());
      });
    });
  }

  // If an insert fails, the rollback brings the previous list back. An empty list of paths just
  // clears the excludes. folder_config is not consulted, so the root need not belong to a stored
  // folder.
  util::Error ResetExcludePath(const model::Path& localRoot, const model::Path& remoteRoot,
                               const std::vector<model::Path>& paths) override {
    util::Error err = conn_->RunInTransaction([&](Sql& sql) {
      step("删除同步配置的排除目录表出错: %v", [&] {
        sql.Exec("DELETE FROM AUTOBACKUP_EXCLUDE WHERE local_root_path=?", localRoot.String());
      });
      step("保存同步配置的排除目录表出错: %v",
           [&] { insertExcludes(sql, localRoot.String(), remoteRoot.String(), paths); });
    });
    // Only the commit itself can fail outside the two steps.
    if (!err.ok() && err.Cause().ok()) return failed("删除同步配置的排除目录表出错: %v", err);
    return err;
  }

  util::Error SetExcludePaths(const model::Path& localRoot,
                              const model::Path& excludePath) override {
    util::Error err = conn_->Run([&](Sql& sql) {
      sql.Exec(
          "INSERT INTO AUTOBACKUP_EXCLUDE (local_root_path,local_exclude_path,remote_root_path,"
          "remote_exclude_path,created_at) VALUES (?,?,'','',0)",
          localRoot.String(), excludePath.String());
    });
    if (!err.ok()) return failed("创建同步配置排除目录表出错: %v", err);
    return {};
  }

  util::Error ChangeSyncStatus(const model::Path& localRoot, const std::string& status,
                               const std::string& msg) override {
    // "scanning" stores 1, which readFolder loads as active; a status such as "stopped" stores 2
    // and loads as paused. A root without a folder updates no row and still returns success.
    int state =
        (status == "scanning" || status == "listening") ? backupStateBackupping : backupStatePaused;
    util::Error err = conn_->Run([&](Sql& sql) {
      sql.Exec("UPDATE folder_config SET backup_state=?, msg=? WHERE local_root_path=?", state, msg,
               localRoot.String());
    });
    if (!err.ok()) {
      return failed("保持同步新的状态出错: local_root_path: %v, error: %v", err, localRoot);
    }
    return {};
  }

  util::Error SetSyncLog(model::AutoBackupLog& log) override {
    util::Error err = conn_->Run([&](Sql& sql) {
      sql.Exec(
          "INSERT INTO AUTO_BACKUP_LOG (local_path,remote_path,remote_root_path,event_type,"
          "event_stat,created_at,sync_mode,msg,local_root_path) VALUES (?,?,'',?,?,?,?,?,?)",
          log.Path, log.Path, static_cast<int>(log.EventType), log.EventState ? 1 : 0,
          util::Clock::Default()->NowUnix(), log.SyncMode, log.Msg, log.LocalRootPath);
      log.ID = sql.LastInsertId();
    });
    if (!err.ok()) return failed("数据库插入数据失败: %v", err);
    return {};
  }

  util::Result<std::vector<model::AutoBackupLog>> GetSyncLogs(int64_t offset, int64_t size,
                                                              int syncMode) override {
    std::vector<model::AutoBackupLog> rows;
    util::Error err = conn_->Run([&](Sql& sql) {
      rows = sql.All<model::AutoBackupLog>(
          "SELECT id,local_path,event_type,event_stat,created_at,sync_mode,msg,"
          "IFNULL(local_root_path,'') FROM "
          "AUTO_BACKUP_LOG WHERE sync_mode=? ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
          [](SQLite::Statement& st) {
            model::AutoBackupLog l;
            l.ID = st.getColumn(0).getInt64();
            l.Path = st.getColumn(1).getString();
            l.EventType = static_cast<model::EventType>(st.getColumn(2).getInt());
            l.EventState = st.getColumn(3).getInt() > 0;
            l.CreatedAt = st.getColumn(4).getInt64();
            l.SyncMode = st.getColumn(5).getInt();
            l.Msg = st.getColumn(6).getString();
            l.LocalRootPath = st.getColumn(7).getString();
            return l;
          },
          syncMode, size, offset);
    });
    if (!err.ok()) return failed("查询同步日志出错: %v", err);
    return rows;
  }

  util::Error ClearSyncLogs(int syncMode) override {
    util::Error err = conn_->Run(
        [&](Sql& sql) { sql.Exec("DELETE FROM AUTO_BACKUP_LOG WHERE sync_mode=?", syncMode); });
    if (!err.ok()) return failed("清除同步日志失败: %v", err);
    return {};
  }

  util::Result<uint32_t> GetTransferConcurrent() override {
    std::optional<std::string> value;
    util::Error err = conn_->Run([&](Sql& sql) {
      value = sql.First<std::string>(
          "SELECT value FROM setting WHERE key=?",
          [](SQLite::Statement& st) { return st.getColumn(0).getString(); },
          kTransferConcurrentKey);
    });
    if (!err.ok()) return failed("查询数据库失败: %v", err);
    // A missing row and a stored "0" give the same result, so the caller cannot tell them apart.
    if (!value) return 0u;
    return parseUint32(*value);
  }

  util::Error SetTransferConcurrent(uint32_t n) override {
    int64_t t = util::Clock::Default()->NowUnix();
    util::Error err = conn_->Run([&](Sql& sql) {
      sql.Exec(
          "INSERT OR REPLACE INTO setting (key,value,create_time,update_time) VALUES (?,?,?,?)",
          kTransferConcurrentKey, std::to_string(n), t, t);
    });
    if (!err.ok()) return failed("数据库插入数据失败: %v", err);
    return {};
  }

  util::Result<std::optional<std::string>> GetSetting(const std::string& key) override {
    std::optional<std::string> value;
    util::Error err = conn_->Run([&](Sql& sql) {
      value = sql.First<std::string>(
          "SELECT value FROM setting WHERE key=?",
          [](SQLite::Statement& st) { return st.getColumn(0).getString(); }, key);
    });
    if (!err.ok()) return failed("查询数据库失败: %v", err);
    return value;
  }

  util::Error SetSetting(const std::string& key, const std::string& value) override {
    int64_t t = util::Clock::Default()->NowUnix();
    util::Error err = conn_->Run([&](Sql& sql) {
      sql.Exec(
          "INSERT INTO setting (key,value,create_time,update_time) VALUES (?,?,?,?) "
          "ON CONFLICT(key) DO UPDATE SET value=excluded.value,update_time=excluded.update_time",
          key, value, t, t);
    });
    if (!err.ok()) return failed("数据库插入数据失败: %v", err);
    return {};
  }

 private:
  // Works on the caller's Sql, because a second Run inside the callback would wait for its own
  // lock. It has its own try block since step can put only the cause into a message, and this one
  // also names the root.
  static void readExcludes(Sql& sql, const std::string& storedRoot, model::SyncConfig& c) {
    try {
      c.ExcludePaths = sql.All<model::Path>(
          "SELECT local_exclude_path FROM AUTOBACKUP_EXCLUDE WHERE local_root_path=? ORDER BY id",
          [](SQLite::Statement& st) { return model::NewPath(st.getColumn(0).getString()); },
          storedRoot);
    } catch (...) {
      throw Abort{failed("查询排除目录失败: localRootPath: %v, error: %v", CurrentExceptionError(),
                         storedRoot)};
    }
  }

  std::unique_ptr<Connection> conn_;
};

// Moves the folders of the legacy table into folder_config and drops it.
util::Error migrateLegacy(Connection& conn) {
  bool legacy = false;
  if (util::Error err = conn.Run([&](Sql& sql) { legacy = HasTable(sql, kLegacyTable); });
      !err.ok()) {
    return err;
  }
  if (!legacy) return {};
  util::Error err = conn.RunInTransaction([](Sql& sql) {
    sql.Exec("DELETE FROM folder_config");
    sql.Exec(
        "INSERT INTO folder_config (local_root_path,remote_root_path,remote_path_id,sync_mode,"
        "backup_state,cron,msg,extra_data,file_encrypt,auto_backup,created_at) "
        "SELECT local_path,remote_path,ifnull(remote_path_id,0),ifnull(sync_mode,0),0,'',"
        "ifnull(msg,''),'',0,0,ifnull(backup_create_time,0) FROM AUTO_BACKUP_PARAM ORDER BY rowid");
  });
  if (!err.ok()) {
    log.Errorf("failed to migrate: %v", err);
    return err;
  }
  err = conn.Run([](Sql& sql) { DropTable(sql, kLegacyTable); });
  if (!err.ok()) {
    log.Errorf("failed to drop AutoBackupConfig: %v", err);
    return err;
  }
  return {};
}

}  // namespace

util::Result<std::unique_ptr<CommonDb>> NewCommonDb(const std::string& path,
                                                    const ConnectionSettings& settings) {
  auto conn = Connection::Open(path, settings);
  if (!conn.ok()) {
    log.Errorf("打开数据库失败: path: %v, error: %v", path, conn.error());
    return conn.error();
  }
  util::Error err = (*conn)->Run([](Sql& sql) {
    for (const TableSchema& t : commonTables()) EnsureTable(sql, t);
  });
  if (err.ok()) err = migrateLegacy(**conn);
  if (!err.ok()) {
    log.Errorf("初始化数据库失败: %v", err);
    (*conn)->Close();
    return err;
  }
  return std::unique_ptr<CommonDb>(new commonDbImpl(std::move(*conn)));
}

util::Error MigrantDb(const std::string& oldPath, const std::string& newPath) {
  namespace fs = std::filesystem;
  for (const std::string& p : {oldPath, newPath}) {
    std::error_code ec;
    bool exists = fs::exists(fs::path(p), ec);
    if (ec) {
      log.Errorf("failed to stat db file '%v': %v", p, ec.message());
      return util::Error(util::Format("stat %v: %v", p, ec.message()));
    }
    // Nothing to move, or the new place is already taken.
    if (!exists && p == oldPath) return {};
    if (exists && p == newPath) return {};
  }
  // Open the old file as it is: no journal mode is changed on a file that may stay behind.
  auto conn = Connection::Open(oldPath, ConnectionSettings{.journalMode = "", .synchronous = ""});
  if (!conn.ok()) {
    log.Errorf("打开数据库失败: path: %v, error: %v", oldPath, conn.error());
    return conn.error();
  }
  bool legacy = false;
  util::Error err = (*conn)->Run([&](Sql& sql) { legacy = HasTable(sql, kLegacyTable); });
  if (!err.ok()) {
    (*conn)->Close();
    return err;
  }
  if (legacy) {
    log.Infof("db has old table 'AutoBackupConfig', ignore migrant");
    (*conn)->Close();
    return {};
  }
  if (err = (*conn)->Close(); !err.ok()) {
    log.Errorf("failed to close db'%v': %v", oldPath, err);
    return err;
  }
  std::error_code ec;
  fs::rename(oldPath, newPath, ec);
  if (ec) {
    log.Errorf("failed to rename db file '%v' -> '%v': %v", oldPath, newPath, ec.message());
    return util::Error(util::Format("rename %v %v: %v", oldPath, newPath, ec.message()));
  }
  return {};
}

}  // namespace syncagent::store
