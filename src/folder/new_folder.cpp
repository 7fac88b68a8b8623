// NewFolder: assembles a folder from its configuration and the holder, undoing every step when a
// later one fails.
#include <nlohmann/json.hpp>
#include <utility>

#include "core/holder.h"
#include "folder/folder_impl.h"
#include "fs/db_files.h"
#include "fs/own_files.h"
#include "store/common_db.h"
#include "store/db.h"
#include "store/task_repo.h"
#include "util/clock.h"
#include "util/format.h"

namespace syncagent::folder {

namespace {

// The logger of the folder being made, scoped with its local root as the folder's own is.
util::Logger folderLog(const model::SyncConfig& config) {
  return util::Logger("folder").WithScope(config.LocalPath.String());
}

// The timer of a folder: every 20 s for two-way folders, the schedule text for copy folders.
util::Result<std::unique_ptr<core::scheduleTimerImpl>> makeScheduler(
    const model::SyncConfig& config, const FolderSettings& settings) {
  const util::Logger log = folderLog(config);
  if (config.SyncMode == model::SyncModeDual) {
    return core::NewScheduler(settings.twoWayInterval, {}, {}, settings.scheduler);
  }
  auto spec = core::parseScheduler(config.Scheduler);
  if (!spec.ok()) {
    log.Errorf("failed to parse scheduler: %v", spec.error());
    return spec.error();
  }
  if (spec->Interval.count() == 0) {
    log.Warningf("备份模式下,备份间隔未设置,默认改为30分钟");
    spec->Interval = std::chrono::minutes(30);
  }
  if (spec->End.IsEmpty()) spec->End = core::hourMinute{23, 59};
  if (spec->Start.Equal(spec->End)) {
    log.Errorf("时间区间的开始和结束不能相同");
    return util::Error("时间区间的开始和结束不能相同");
  }
  return core::NewScheduler(spec->Interval, spec->Start, spec->End, settings.scheduler);
}

// Mode 3 hands finished files to other users: its extra data must name them.
util::Error checkExtraData(const model::SyncConfig& config) {
  if (config.SyncMode != model::SyncModeDailyUp) return {};
  const util::Logger log = folderLog(config);
  std::string tag;
  std::vector<int64_t> rivals;
  try {
    auto j = nlohmann::json::parse(config.ExtraData);
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "not an object", &j);
    if (j.contains("business_tag")) tag = j.at("business_tag").get<std::string>();
    if (j.contains("rivalId")) rivals = j.at("rivalId").get<std::vector<int64_t>>();
  } catch (const nlohmann::json::exception&) {
    std::string text = util::Format("解析ExtraData失败: raw: %v", config.ExtraData);
    log.Errorf("%v", text);
    return util::Error(text);
  }
  if (tag.empty() || rivals.empty()) {
    std::string text = util::Format("business tag 或者 rivalId为空: raw: %v", config.ExtraData);
    log.Errorf("%v", text);
    return util::Error(text);
  }
  return {};
}

// What NewFolder has opened so far, released again when a later step fails.
struct Undo {
  std::shared_ptr<store::Db> db;
  std::shared_ptr<store::TaskRepo> taskRepo;
  std::shared_ptr<fs::LocalFs> localFs;
  model::Path journal;
  util::Logger log{"folder"};
  bool journalIsNew = false;
  bool armed = true;

  ~Undo() {
    if (!armed) return;
    if (taskRepo) taskRepo->CloseDb();
    if (db) db->CloseDb();
    // A journal made by this call goes again; one that holds an earlier history stays.
    if (journalIsNew) {
      if (util::Error err = fs::RemoveDatabaseFiles(journal.String()); !err.ok()) {
        log.Errorf("failed to delete db file: %v", err);
      }
    }
  }
};

// Opens the database at `path` with `open`. A damaged one is moved aside (kept for diagnosis) and
// a new one made in its place; `noticeKey` (a catalogue key whose %v is the name it was moved to)
// tells the user, in `notices`.
template <class Open>
auto openOrSetAside(const model::Path& path, Open open, const char* noticeKey,
                    const util::Logger& log, std::vector<std::string>& notices) {
  auto db = open(path.String());
  if (db.ok() || !db.error().Is(store::ErrDatabaseDamaged)) return db;
  auto aside = fs::MoveDatabaseAside(path.String(), util::Clock::Default()->NowUnix());
  if (!aside.ok()) {
    log.Errorf("数据库已损坏, 无法移开: %v: %v", path, aside.error());
    return db;
  }
  log.Errorf("数据库已损坏, 已移到 %v 并重新建立: %v", *aside, db.error());
  notices.push_back(util::Format(noticeKey, model::NewPath(*aside).GetFileName()));
  return open(path.String());
}

// The journal: a rebuilt one makes the first pass run as one without a journal (nothing is
// deleted, differing files are both kept).
util::Result<std::unique_ptr<store::Db>> openJournal(const model::Path& path,
                                                     const util::Logger& log,
                                                     std::vector<std::string>& notices) {
  return openOrSetAside(
      path, [](const std::string& p) { return store::NewDb(p); },
      "同步数据库已损坏, 已移到 %v 并重新建立", log, notices);
}

// The task database: a rebuilt one only loses unfinished work (a copy folder's run starts anew,
// transfers begin again from their first byte).
util::Result<std::unique_ptr<store::TaskRepo>> openTaskDb(const model::Path& path,
                                                          const util::Logger& log,
                                                          std::vector<std::string>& notices) {
  return openOrSetAside(
      path, [](const std::string& p) { return store::NewTaskRepo(p); },
      "任务数据库已损坏, 已移到 %v 并重新建立", log, notices);
}

}  // namespace

util::Result<std::shared_ptr<Folder>> NewFolder(const model::SyncConfig& config,
                                                std::shared_ptr<core::Holder> holder,
                                                FolderCallbacks callbacks,
                                                FolderSettings settings) {
  auto account = holder->Account();
  std::string uid = account->GetUID();
  const util::Logger log = folderLog(config);
  Undo undo;
  undo.log = log;
  undo.localFs = holder->LocalFs();
  undo.journal = config.LocalPath.NewChild(fs::JournalFileName(uid));
  if (config.RemoveOldDb) {
    if (util::Error err = fs::RemoveDatabaseFiles(undo.journal.String()); !err.ok()) {
      log.Errorf("删除原来的同步数据库出错: %v", err);
      return err;
    }
  }
  auto exists = undo.localFs->FileExist(undo.journal);
  undo.journalIsNew = exists.ok() && !*exists;
  std::vector<std::string> notices;
  auto db = openJournal(undo.journal, log, notices);
  if (!db.ok()) {
    log.Errorf("打开数据库出错: %v", db.error());
    return db.error();
  }
  undo.db = std::shared_ptr<store::Db>(std::move(*db));
  auto commonDb = holder->CommonDb();
  if (!commonDb.ok()) {
    log.Errorf("打开数据库出错: %v", commonDb.error());
    return commonDb.error();
  }
  model::Path taskDbFile = config.LocalPath.NewChild(fs::TaskDbFileName(uid));
  auto taskRepo = openTaskDb(taskDbFile, log, notices);
  if (!taskRepo.ok()) {
    log.Errorf("打开数据库失败: %v", taskRepo.error());
    return taskRepo.error();
  }
  undo.taskRepo = std::shared_ptr<store::TaskRepo>(std::move(*taskRepo));
  auto helper =
      std::make_shared<folderHelperImpl>(config, undo.db, undo.taskRepo, *commonDb, taskDbFile);
  auto scheduler = makeScheduler(config, settings);
  if (!scheduler.ok()) return scheduler.error();
  if (util::Error err = checkExtraData(config); !err.ok()) return err;

  FolderParts parts{config,
                    holder,
                    undo.localFs,
                    undo.db,
                    undo.taskRepo,
                    helper,
                    std::move(*scheduler),
                    holder->EventWriter(),
                    holder->GetNetworkChecker(),
                    std::move(notices)};
  auto folder =
      std::make_shared<folderImpl>(std::move(parts), std::move(callbacks), std::move(settings));
  if (util::Error err = folder->init(); !err.ok()) return err;
  undo.armed = false;
  return std::shared_ptr<Folder>(std::move(folder));
}

}  // namespace syncagent::folder
