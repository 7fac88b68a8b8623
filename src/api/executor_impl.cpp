// The executor: the log-in state behind the control API.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>

#include "api/activity_board.h"
#include "api/conflicts.h"
#include "api/executor.h"
#include "api/local_dirs.h"
#include "api/transfer_list.h"
#include "api/upkeep.h"
#include "core/account.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "i18n/i18n.h"
#include "sdk/api.h"
#include "store/common_db.h"
#include "util/clock.h"
#include "util/format.h"

namespace syncagent::api {

using util::Error;
using util::Format;

namespace {

using Json = nlohmann::ordered_json;

// How long listing one remote folder for the web interface may take.
constexpr std::chrono::seconds kRemoteListTimeout{60};

// The components of one log-in; commands work on a copy taken under the state lock.
struct Components {
  std::shared_ptr<core::Holder> holder;
  std::shared_ptr<folder::FolderManager> folders;
  std::shared_ptr<transfer::FileTransfer> transfer;
};

Error coded(Error err, int code) { return NewCodedError(std::move(err), code); }
// The text is translated before the argument is filled in, so the catalogue is looked up by the
// fixed text with its "%v", never by a text that already holds a path.
Error trCoded(std::string_view text, const std::string& arg, int code) {
  return coded(Error(Format(i18n::Tr(text), arg)), code);
}

// An empty page gives "Items" as null, not as an empty list, while "TotalCount" is still the
// number the store reported.
Json blacklistJson(const store::BlacklistPage& page) {
  Json items = Json::array();
  for (const auto& row : page.Rows) {
    items.push_back(Json{
        {"Path", row.Path}, {"Note", i18n::TrMessage(row.Note)}, {"CreatedAt", row.CreatedAt}});
  }
  return Json{{"TotalCount", page.Total}, {"Items", page.Rows.empty() ? Json() : items}};
}

// Two locks guard the log-in. lifeMu_ serialises the slow changes (log-in, log-out, starting and
// stopping transfers); stateMu_ is held just long enough to copy or swap the members. Where both
// are needed, lifeMu_ is taken first, and taking them the other way round could deadlock. Commands
// work on copied shared pointers, so a component stays alive until the last command using it
// returns, even when a new log-in has replaced it meanwhile.
class executorImpl : public Executor {
 public:
  executorImpl(util::Logger logger, ExecutorSettings settings)
      : log_(std::move(logger)), settings_(std::move(settings)) {}

  ~executorImpl() override {
    // This call takes and releases lifeMu_ itself, so it has to come before the lock below: the
    // mutex is not recursive. Folders stop first, then the transfers, and the holder both were
    // built on closes last.
    WaitToStop();
    std::lock_guard<std::mutex> life(lifeMu_);
    Components c = take();
    if (c.transfer) c.transfer->Stop();
    if (c.holder) c.holder->Close();
  }

  // Control runs from the cleaned endpoint through stopping the old folders, building and checking
  // the new holder, and swapping out the old transfer controller, to the new controller and folder
  // manager. What a failure leaves behind depends on the step: before the swap the old holder and
  // controller stay, though the old folders are already stopped; after it the new holder stays.
  Error Init(const InitInput& given) override {
    auto endpoint = ScrutinizeEndpoint(given.Endpoint);
    if (!endpoint.ok()) {
      return trCoded("endpoint格式错误: %v", given.Endpoint, codeBadParameter);
    }
    InitInput input = given;
    input.Endpoint = *endpoint;

    std::lock_guard<std::mutex> life(lifeMu_);
    // Folders are set only at the end of a complete log-in and are taken away by a log-out. After
    // a log-out or a failed attempt the same input therefore runs the whole log-in again instead
    // of returning early.
    if (snapshot().folders) {
      // The user name and the password count too: a log-in as another user must take effect.
      if (sameLogIn(input)) return {};
      log_.Errorf("folder-manager已存在,先关闭该同步");
      // The variant without locking is needed here, since Init already holds lifeMu_ and
      // WaitToStop would lock it a second time.
      waitToStopLocked();
      log_.Errorf("folder-manager已关闭");
    }
    if (!input.Lang.empty()) i18n::SetDefaultLang(input.Lang);

    // The new holder replaces the old one only once its account is known, so a failed
    // re-initialisation leaves the previous log-in's holder (and its user id) in place.
    core::HolderConfig config{input.Endpoint,   input.ClientUUID, input.Username,
                              input.Password,   input.AccessKey,  input.SecretKey,
                              input.AppVersion, input.ProjectName};
    auto holder = core::NewHolder(config, settings_.holder);
    if (!holder.ok()) {
      log_.Errorf("初始化失败: %v", holder.error());
      return coded(holder.error(), codeBadParameter);
    }
    std::shared_ptr<core::Holder> h = *holder;
    h->SetLanguage(input.Lang);
    if (Error err = h->Account()->Init(); !err.ok()) {
      log_.Errorf("用户初始化失败: %v", err);
      // Only the new holder is closed; c_ has not been touched yet and still has the previous one.
      h->Close();
      return trCoded("用户初始化失败: %v", err.String(), codeOtherError);
    }
    upkeep_.OnLogIn(h);

    // Two transfer controllers never run at once: the old one stops before the new one exists.
    Components old = take();
    if (old.transfer) old.transfer->Stop();
    // Drops this function's reference before the holder closes; a command that copied the pointer
    // earlier may still keep the object alive.
    old.transfer.reset();
    if (old.holder) old.holder->Close();
    setHolder(h);

    // The exchange lets just the first log-in that gets this far start the forwarding; the flag is
    // never reset, so a later log-in, or a repeat after a failure below, does not start a second
    // reader.
    if (!forwarding_.exchange(true) && settings_.startEventForwarding) {
      settings_.startEventForwarding(h->EventReader());
    }
    auto transfer = transfer::NewFileTransfer(h, settings_.transfer);
    if (!transfer.ok()) {
      util::DefaultLogger().Errorf("创建FileTransfer失败: %v", transfer.error());
      return coded(transfer.error(), codeOtherError);
    }
    auto made = folder::NewFolderManager(h, nullptr, settings_.folders);
    // An error can come together with a manager, so whatever was made is stopped as well;
    // stopManager accepts null. The stopped controller is still stored: when an earlier log-in had
    // set inited_, transfer commands can reach it, and the next Init takes it out and stops it
    // before making another.
    if (!made.err.ok()) {
      (*transfer)->Stop();
      stopManager(made.manager);
      util::DefaultLogger().Errorf("创建FolderManager失败: %v", made.err);
      std::lock_guard<std::mutex> lock(stateMu_);
      c_.transfer = *transfer;
      return coded(made.err, codeOtherError);
    }
    util::DefaultLogger().Infof("FolderManager ... created");
    (*transfer)->Start();
    // Controller, folders, input and flag are stored under one lock: a command that finds the
    // folders also finds inited_ set and the matching controller.
    std::lock_guard<std::mutex> lock(stateMu_);
    c_.transfer = *transfer;
    c_.folders = made.manager;
    initData_ = input;
    inited_ = true;
    return {};
  }

  util::Result<std::string> Ping() override {
    auto c = snapshot();
    if (!c.folders) return NotInitError();
    return c.folders->Status();
  }

  void WaitToStop() override {
    std::lock_guard<std::mutex> life(lifeMu_);
    waitToStopLocked();
  }

  // Takes stateMu_ only. WaitToStop may hold lifeMu_ for as long as stopBound, and waiting for
  // that lock would defeat closing the databases during a stop. In that time the manager is no
  // longer in c_ but in stopping_, hence the fallback.
  void CloseDatabases() override {
    std::shared_ptr<folder::FolderManager> folders;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      folders = c_.folders ? c_.folders : stopping_;
    }
    if (folders) folders->CloseDatabases();
  }

  void SetLang(const std::string& tag) override {
    if (!tag.empty()) i18n::SetDefaultLang(tag);
    if (auto h = snapshot().holder) h->SetLanguage(tag);
  }

  // Kept for the next log-in too: the desktop interface may send the limits before it logs in.
  // They are a one-entry timetable.
  Error SetSpeedLimit(uint64_t upload, uint64_t download) override {
    upkeep_.SetFixedLimits(upload, download);
    return {};
  }

  RunningParts Running() override {
    auto c = snapshot();
    return {c.holder, c.folders, c.transfer};
  }
  std::string BandwidthTimetable() override { return upkeep_.Timetable(); }
  Error SetBandwidthTimetable(const std::string& json) override {
    // Parsed here just so that a bad timetable gets code 10002. The parsed table is dropped and
    // the text itself is passed on; an error from storing it keeps its own form.
    auto table = transfer::Timetable::Parse(json);
    if (!table.ok()) return coded(table.error(), codeBadParameter);
    return upkeep_.SetTimetable(json);
  }
  Json TrashState() override { return upkeep_.TrashState(); }
  Error SetTrashEnabled(bool on) override { return upkeep_.SetTrashEnabled(on); }

  util::Result<Json> CreateFolder(const CreateFolderInput& in) override;

  Error DestroyFolder(const std::string& path) override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    if (Error err = c->folders->DestroyFolder(model::NewPath(path)); !err.ok()) {
      log_.Errorf("关闭同步异常: localRootPath: %v, error: %v", path, err);
      // The manager's error goes back unchanged, so it is reported with code 10100 unless it
      // already carries a code of its own.
      return err;
    }
    return {};
  }

  util::Result<Json> StartFolder(const std::string& path) override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    if (Error err = c->folders->StartFolder(model::NewPath(path), true); !err.ok()) {
      log_.Errorf("开启同步异常: localRootPath: %v, error: %v", path, err);
      return err;
    }
    // The reply is read through the same copy of the components that carried out the command, so
    // it comes from the same folder manager even when a new log-in has happened meanwhile.
    return folderInfo(*c, path);
  }

  util::Result<Json> ResolveHeldDeletions(const std::string& path, bool confirm) override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    if (Error err = c->folders->ResolveHeldDeletions(model::NewPath(path), confirm); !err.ok()) {
      log_.Errorf("处理被拦截的删除异常: localRootPath: %v, error: %v", path, err);
      return err;
    }
    return folderInfo(*c, path);
  }

  util::Result<Json> StopFolder(const std::string& path) override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    if (Error err = c->folders->StopFolder(model::NewPath(path), true, "手动停止", false, true);
        !err.ok()) {
      log_.Errorf("关闭同步异常: localRootPath: %v, error: %v", path, err);
      return err;
    }
    return folderInfo(*c, path);
  }

  util::Result<Json> AddExcludePath(const std::string& root,
                                    const std::vector<std::string>& paths) override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    if (Error err = c->folders->AddFolderExcludePath(model::NewPath(root), toPaths(paths));
        !err.ok()) {
      return err;
    }
    return folderInfo(*c, root);
  }

  util::Result<Json> DelExcludePath(const std::string& root,
                                    const std::vector<std::string>& paths) override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    if (Error err = c->folders->DelFolderExcludePath(model::NewPath(root), toPaths(paths));
        !err.ok()) {
      return err;
    }
    return folderInfo(*c, root);
  }

  util::Result<Json> ListBlacklist(const std::string& root, int64_t offset,
                                   int64_t limit) override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    auto page = c->folders->ListFolderBlacklist(model::NewPath(root), offset, limit);
    if (!page.ok()) return page.error();
    return blacklistJson(*page);
  }

  util::Result<Json> FolderList(const std::vector<int64_t>& modes) override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    Json out = Json::array();
    for (const auto& info : c->folders->FoldersStatus()) {
      // An empty list of modes matches no folder and gives an empty list, not all folders.
      for (int64_t m : modes) {
        if (static_cast<int64_t>(info.SyncMode) == m) out.push_back(core::ToJson(info));
      }
    }
    return out;
  }

  util::Result<Json> SyncLogList(int64_t offset, int64_t limit, int64_t mode) override {
    auto db = commonDb();
    if (!db.ok()) return db.error();
    auto rows = (*db)->GetSyncLogs(offset, limit, static_cast<int>(mode));
    if (!rows.ok()) return rows.error();
    // No rows answer null, unlike FolderList, which answers an empty list.
    if (rows->empty()) return Json();
    Json out = Json::array();
    for (const auto& row : *rows) out.push_back(core::ToJson(row));
    return out;
  }

  Error ClearSyncLog(int64_t mode) override {
    auto db = commonDb();
    if (!db.ok()) return db.error();
    // Checked before the cast to int, so an out-of-range number cannot be cut down to a valid mode
    // and clear the wrong log. The log-in is checked earlier still: without one, even a bad mode
    // answers code 10000.
    if (!model::IsValidSyncMode(mode)) {
      return trCoded("参数错误: %v", Format("SyncMode %v", mode), codeBadParameter);
    }
    return (*db)->ClearSyncLogs(static_cast<int>(mode));
  }

  util::Result<Json> ListRemoteFolder(int64_t folderId) override {
    std::shared_ptr<core::Holder> h;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      // Asks for the holder and not for the folders, which is why browsing the drive keeps working
      // after a log-out.
      if (!inited_ || !c_.holder) return NotInitError();
      h = c_.holder;
    }
    if (folderId < 0) {
      return trCoded("参数错误: %v", Format("FileId %v", folderId), codeBadParameter);
    }
    auto remote = h->RemoteFs();
    // These values are already the answer for the drive root: id 0 gives "/" and parent 0 without
    // asking the service for the folder's details.
    Json out{{"FileId", folderId}, {"Path", "/"}, {"ParentId", 0}};
    if (folderId > 0) {
      auto info = remote->GetFileInfo(folderId);
      if (!info.ok()) {
        log_.Errorf("获取文件(id:%v)信息失败: %v", folderId, info.error());
        return Error(Format(i18n::Tr("获取文件信息出错: %v"), info.error()));
      }
      if (!info->IsDir()) {
        return trCoded("参数错误: %v", Format("FileId %v", folderId), codeBadParameter);
      }
      // Assigning to keys that exist keeps their places in the ordered JSON, so the reply has the
      // same key order for the root and for other folders.
      out["Path"] = model::NewPath("/").Append(info->Path).String();
      out["ParentId"] = info->ParentFileID;
    }
    auto list = remote->List(util::Context::Background().WithTimeout(kRemoteListTimeout), folderId,
                             nullptr);
    if (!list.ok()) {
      log_.Errorf("列出云端目录(id:%v)失败: %v", folderId, list.error());
      return list.error();
    }
    Json items = Json::array();
    for (const auto& f : *list) {
      items.push_back(Json{{"FileId", f.FileID},
                           {"Name", f.Filename},
                           {"FileType", static_cast<int>(f.FileType)},
                           {"Size", f.Size},
                           {"ModTime", f.ModTime}});
    }
    out["Items"] = std::move(items);
    return out;
  }

  Error StartFileTransfer() override {
    // Held across the check and the call, so the controller cannot be swapped by a log-in in
    // between and an old one started again beside the new. The price is that this call waits while
    // a log-in or log-out is under way.
    std::lock_guard<std::mutex> life(lifeMu_);
    auto t = transferCheck();
    if (!t.ok()) return t.error();
    (*t)->Start();
    return {};
  }
  Error StopFileTransfer() override {
    std::lock_guard<std::mutex> life(lifeMu_);
    auto t = transferCheck();
    if (!t.ok()) return t.error();
    (*t)->Stop();
    return {};
  }
  Error CancelAllFileTransferTask() override {
    auto t = transferCheck();
    if (!t.ok()) return t.error();
    (*t)->CancelAllTask();
    return {};
  }
  Error CancelTransferTask(int64_t taskId) override {
    auto t = transferCheck();
    if (!t.ok()) return t.error();
    (*t)->CancelTask(taskId);
    return {};
  }
  Error ProcessTransferRequest(const TransferRequest& request) override {
    auto t = transferCheck();
    if (!t.ok()) return t.error();
    transfer::TransferRequest req;
    req.Direction = request.Direction;
    req.Encrypt = request.Encrypt;
    req.Dest.DirPath = request.Dest.DirPath;
    req.Dest.FileId = request.Dest.FileId;
    for (const auto& item : request.Items) {
      // The values are filled in by position, so their order has to follow the fields of the
      // transfer layer's item type; a field added to the request has to be copied here by hand.
      req.Items.push_back({item.Path, item.FileId, item.AutoRename, item.NewName});
    }
    return (*t)->ProcessTransferRequest(req);
  }
  Error ResetConcurrent(uint64_t concurrent) override {
    auto t = transferCheck();
    if (!t.ok()) return t.error();
    // Accepts 1 to 1024. The bound also keeps the cast below exact: with a 32-bit unsigned,
    // 4294967297 would otherwise turn into 1.
    if (concurrent == 0 || concurrent > 1024) {
      return trCoded("参数错误: %v", Format("concurrent %v", concurrent), codeBadParameter);
    }
    return (*t)->ResetConcurrent(static_cast<unsigned>(concurrent));
  }

  // The limits in force now (the fixed limits, or the timetable's entry of the hour).
  util::Result<Json> SpeedLimits() override {
    transfer::BandwidthLimits now = upkeep_.LimitsNow();
    return Json{{"UploadLimit", now.upload}, {"DownloadLimit", now.download}};
  }

  util::Result<Json> TransferList(int64_t offset, int64_t limit) override {
    auto t = transferCheck();
    if (!t.ok()) return t.error();
    // The holder is read under a second, separate lock. A log-in may have taken the old one out
    // since the controller was checked, so it is tested again.
    auto h = snapshot().holder;
    if (!h) return NotInitError();
    auto db = h->GetTransferDb();
    if (!db.ok()) return db.error();
    return TransferListJson(**db, settings_.transferBoard.get(), (*t)->Status(), offset, limit);
  }

  util::Result<Json> ListLocalFolder(const std::string& path, bool hidden) override {
    return ListLocalDirs(settings_.home.empty() ? UserHome() : settings_.home, path, hidden);
  }

  util::Result<Json> ListConflicts(const std::string& root) override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    auto known = knownRoot(*c, root);
    if (!known.ok()) return known.error();
    // The qualifier matters: the member function has the same name and also takes one string, so
    // without "api::" this line would call itself endlessly.
    return api::ListConflicts(*known);
  }

  util::Result<Json> ResolveConflict(const ResolveConflictInput& in) override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    auto known = knownRoot(*c, in.LocalRootPath);
    if (!known.ok()) return known.error();
    // Kept in a variable so that the object outlives the call that receives its raw pointer. Null
    // is allowed and means that files are removed instead of moved to the trash.
    auto trash = c->holder->LocalTrash();
    auto done =
        api::ResolveConflict(*c->holder->LocalFs(), trash.get(), *known, in.Path, in.Choice);
    if (!done.ok()) log_.Errorf("处理冲突副本失败: %v: %v", in.Path, done.error());
    return done;
  }

  util::Result<Json> FolderActivity() override {
    auto c = folderCheck();
    if (!c.ok()) return c.error();
    if (!settings_.activityBoard) return Json::array();
    // The board may know folders of earlier log-ins, so only the roots of the present one are
    // asked for.
    std::set<std::string> roots;
    for (const auto& info : c->folders->FoldersStatus()) roots.insert(info.LocalRootPath);
    return settings_.activityBoard->Json(roots);
  }

 private:
  // The stored local root of one of the log-in's folders.
  util::Result<std::string> knownRoot(const Components& c, const std::string& root) {
    // The manager's own spelling of the root is returned, not the caller's, and a failed lookup of
    // whatever kind is reported as an unknown folder.
    auto info = c.folders->FolderStatus(model::NewPath(root));
    if (!info.ok()) return trCoded("同步不存在: %v", root, codeBadParameter);
    return info->LocalRootPath;
  }

  Components snapshot() {
    std::lock_guard<std::mutex> lock(stateMu_);
    return c_;
  }
  // Empties c_ and hands the parts to the caller, so stopping and destroying them happens after
  // stateMu_ is released and does not hold up other commands.
  Components take() {
    std::lock_guard<std::mutex> lock(stateMu_);
    Components c = std::move(c_);
    c_ = {};
    return c;
  }
  void setHolder(std::shared_ptr<core::Holder> h) {
    std::lock_guard<std::mutex> lock(stateMu_);
    c_.holder = std::move(h);
  }

  bool sameLogIn(const InitInput& input) {
    // initData_ is the input of the last log-in that completed; a failed attempt does not change
    // it.
    std::lock_guard<std::mutex> lock(stateMu_);
    return initData_.Equal(input) && initData_.Username == input.Username &&
           initData_.Password == input.Password;
  }

  // Asks the manager to stop and waits (bounded) for its notice.
  void stopManager(const std::shared_ptr<folder::FolderManager>& manager) {
    if (!manager) return;
    // Both objects are shared with the callback because the notice may come after the wait below
    // has given up and this function has returned. The once flag is there because setting a
    // promise twice throws, should the manager give its notice more than once.
    auto stopped = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    manager->Stop([stopped, once] { std::call_once(*once, [&] { stopped->set_value(); }); });
    // Running out of time is logged and nothing more: the caller goes on as after a full stop. The
    // default bound of 120000 ms is logged as 120 s.
    if (stopped->get_future().wait_for(settings_.stopBound) != std::future_status::ready) {
      log_.Errorf("folders did not stop within %v s", settings_.stopBound.count() / 1000);
    }
  }

  // The caller must hold lifeMu_. Without a folder manager it returns at once. inited_ and the
  // other components stay as they are, so transfer and sync-log commands go on working after a
  // log-out.
  void waitToStopLocked() {
    std::shared_ptr<folder::FolderManager> manager;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      // The move to stopping_ happens in one locked step, so CloseDatabases finds the manager in
      // one place or the other. Folder commands answer code 10000 from here on.
      manager = std::move(c_.folders);
      c_.folders = nullptr;
      stopping_ = manager;
    }
    // Waits without stateMu_, otherwise every command would hang until the folders have stopped.
    stopManager(manager);
    std::lock_guard<std::mutex> lock(stateMu_);
    stopping_.reset();
  }

  util::Result<Components> folderCheck() {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (!inited_ || !c_.folders) return NotInitError();
    return c_;
  }

  util::Result<std::shared_ptr<transfer::FileTransfer>> transferCheck() {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (!inited_ || !c_.transfer) return NotInitError();
    return c_.transfer;
  }

  util::Result<std::shared_ptr<store::CommonDb>> commonDb() {
    std::shared_ptr<core::Holder> h;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      if (!inited_ || !c_.holder) return NotInitError();
      h = c_.holder;
    }
    // Called after the lock is released, so opening or fetching the database does not block other
    // commands; the copied pointer keeps the holder alive.
    return h->CommonDb();
  }

  static std::vector<model::Path> toPaths(const std::vector<std::string>& paths) {
    std::vector<model::Path> out;
    for (const auto& p : paths) out.push_back(model::NewPath(p));
    return out;
  }

  util::Result<Json> folderInfo(const Components& c, const std::string& path) {
    auto info = c.folders->FolderStatus(model::NewPath(path));
    if (!info.ok()) return info.error();
    return core::ToJson(*info);
  }

  util::Result<int64_t> remoteFolderId(fs::RemoteFs& remote, const std::string& target,
                                       bool autoCreate);

  util::Logger log_;
  ExecutorSettings settings_;
  std::atomic<bool> forwarding_{false};

  std::mutex lifeMu_;  // Init, WaitToStop and transfer start/stop, one at a time
  std::mutex stateMu_;
  Components c_;  // guarded by stateMu_
  // The folder manager a stop is waiting for, while it waits; guarded by stateMu_.
  std::shared_ptr<folder::FolderManager> stopping_;
  InitInput initData_;   // guarded by stateMu_
  bool inited_ = false;  // guarded by stateMu_
  // Last, so that its timetable thread ends before the state it reads.
  Upkeep upkeep_{[this] { return snapshot().holder; }, log_, settings_.bandwidth};
};

}  // namespace

namespace {

// The id of the remote folder at `target` (from the drive root), creating missing levels when
// `autoCreate`; 0 for the drive root itself.
util::Result<int64_t> executorImpl::remoteFolderId(fs::RemoteFs& remote, const std::string& target,
                                                   bool autoCreate) {
  model::Path root = model::NewPath("/");
  model::Path path = model::NewPath(target);
  // "/a/b" and "a/b" name the same folder: a leading root is stripped and the rest is looked up
  // from the drive root.
  model::Path rel = root.IsParentOf(path) ? path.StripParentDir(root) : path;
  if (rel.IsEmpty() || rel.IsRoot()) return int64_t{0};
  model::RemotePath driveRoot(model::Path(), 0);
  auto found = remote.GetFileInfoWithRelativePath(driveRoot, rel);
  if (found.ok()) {
    // A file at the target is an error even when creating is allowed.
    if (!found->IsDir()) return Error(Format("云端目录不存在: %v", target));
    return found->FileID;
  }
  // Only a clear "no such file" may lead to creating folders. Any other failure, such as a lost
  // connection, says nothing about whether the folder exists and is returned.
  if (!fs::IsNoSuchFileError(found.error())) return found.error();
  if (!autoCreate) return Error(Format("云端目录不存在: %v", target));
  // Each level is found or made, so a path whose first levels exist is completed.
  int64_t parent = 0;
  model::Path sofar;
  // Take "a/b/c" where only "a" exists, with id 7. "a" is found, so parent becomes 7; "b" is
  // missing and is made under 7, say as 8; "c" is then made under 8, and its id is returned.
  // Levels already made stay when a later one fails.
  for (const auto& name : rel.Components()) {
    if (!model::IsSafeName(name)) return Error(Format(i18n::Tr("云端目录名不可用: %v"), name));
    sofar = sofar.NewChild(name);
    auto level = remote.GetFileInfoWithRelativePath(driveRoot, sofar);
    if (level.ok() && level->IsDir()) {
      parent = level->FileID;
      continue;
    }
    if (!level.ok() && !fs::IsNoSuchFileError(level.error())) return level.error();
    auto made = remote.Mkdir(model::RemotePath(model::Path(), parent), name);
    if (!made.ok()) return made.error();
    parent = made->FileID;
  }
  return parent;
}

// Settles the remote folder first, then the local one, and only then registers the pair with the
// folder manager. Folders made on the way are not removed when a later step fails.
util::Result<Json> executorImpl::CreateFolder(const CreateFolderInput& in) {
  auto c = folderCheck();
  if (!c.ok()) return c.error();
  if (!model::IsValidSyncMode(in.SyncMode)) {
    return trCoded("参数错误: %v", Format("SyncMode %v", in.SyncMode), codeBadParameter);
  }
  auto remote = c->holder->RemoteFs();
  int64_t remoteId = in.RemoteRootPathID;
  // A positive id wins and RemoteRootPath is then not looked at. Otherwise the path is resolved,
  // and every failure to do so answers code 10002.
  if (remoteId <= 0) {
    auto id = remoteFolderId(*remote, in.RemoteRootPath, in.AutoCreatePath);
    if (!id.ok()) {
      log_.Errorf("创建云端目录(%v)失败: %v", in.RemoteRootPath, id.error());
      return trCoded("创建云端目录失败: %v", id.error().String(), codeBadParameter);
    }
    remoteId = *id;
    // The drive root holds everything of the user: a two-way folder is bound to it only when
    // the user asked for "/" itself.
    if (remoteId == 0 && in.SyncMode == model::SyncModeDual &&
        !model::NewPath(in.RemoteRootPath).IsRoot()) {
      return trCoded("参数错误: %v", Format("RemoteRootPath %v", in.RemoteRootPath),
                     codeBadParameter);
    }
  }
  // The stored remote path is the service's own path of the folder.
  model::Path remotePath = model::NewPath("/");
  // Id 0 is the drive root and keeps "/" without a lookup. Other ids are checked even when they
  // come from the caller, since an id may belong to a file.
  if (remoteId > 0) {
    auto info = remote->GetFileInfo(remoteId);
    if (!info.ok()) {
      log_.Errorf("获取文件(id:%v)信息失败: %v", remoteId, info.error());
      return coded(Error(Format(i18n::Tr("获取文件信息出错: %v"), info.error())), codeOtherError);
    }
    if (!info->IsDir()) {
      return trCoded("参数错误: %v", Format("RemoteRootPathID %v", remoteId), codeBadParameter);
    }
    remotePath = model::NewPath("/").Append(info->Path);
  }

  model::Path local = model::NewPath(in.LocalRootPath);
  // Tests the text as given, not the parsed path, so a relative path is refused before anything
  // local is looked up or made.
  if (in.LocalRootPath.empty() || in.LocalRootPath.front() != '/') {
    return trCoded("本地目录不存在: %v", in.LocalRootPath, codeBadParameter);
  }
  auto localFs = c->holder->LocalFs();
  auto exists = localFs->FileExist(local);
  if (!exists.ok()) return exists.error();
  if (!*exists) {
    if (!in.AutoCreatePath) return trCoded("本地目录不存在: %v", local.String(), codeBadParameter);
    model::Path sofar = model::NewPath("/");
    for (const auto& name : local.Components()) {
      sofar = sofar.NewChild(name);
      // For "/home/u/a/b" with "/home/u" present, the first two levels are skipped and "a" and "b"
      // are made. When the check itself fails, Mkdir is tried and its result decides.
      auto there = localFs->FileExist(sofar);
      if (there.ok() && *there) continue;
      if (Error err = localFs->Mkdir(sofar); !err.ok()) return err;
    }
  }

  model::SyncConfig config;
  // The cast is sound because IsValidSyncMode accepted the number at the top.
  config.SyncMode = static_cast<model::SyncMode>(in.SyncMode);
  config.FileEncrypt = in.NeedEncrypt;
  config.LocalPath = local;
  config.RemotePath = model::RemotePath(remotePath, remoteId, 0);
  config.ExcludePaths = toPaths(in.ExcludePaths);
  config.Scheduler = in.Scheduler;
  config.RemoveOldDb = true;
  config.Persist = true;
  config.CreateTime = util::Clock::Default()->NowUnix();
  config.IgnoreExistError = in.IgnoreExistError;
  config.ExtraData = in.ExtraData;
  config.AutoBackup = in.AutoBackup;
  if (Error err = c->folders->CreateFolder(config); !err.ok()) {
    log_.Errorf("创建folder失败: %v\n", err);
    // Only the text of the error is kept: a code it carried is replaced by 10100.
    return trCoded("创建任务失败: %v", err.String(), codeOtherError);
  }
  // Asks with the parsed path, the form the folder was registered under.
  return folderInfo(*c, local.String());
}

}  // namespace

std::unique_ptr<Executor> NewExecutor(util::Logger logger, ExecutorSettings settings) {
  return std::make_unique<executorImpl>(std::move(logger), std::move(settings));
}

}  // namespace syncagent::api
