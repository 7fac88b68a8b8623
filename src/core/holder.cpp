#include "core/holder.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "fs/trash.h"
#include "sdk/api.h"
#include "sdk/errors.h"
#include "store/common_db.h"
#include "store/task_repo.h"
#include "util/client_identity.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::core {

namespace {

// Where the user's databases live below the data folder: the old and the new location.
constexpr std::string_view kOldDbDir = "client_hollin/client";
constexpr std::string_view kDbDirBelowProject = "windows_hollin/db";

// Creates `dir` with every missing ancestor, each with permission bits 0755.
util::Error makeDirs(const model::Path& dir) {
  // Ends the recursion: an empty path and the root have nothing above them to create.
  if (dir.IsEmpty() || dir.IsRoot()) return {};
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(dir.String().c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::ErrnoError("mkdir " + dir.String(), ENOTDIR);
  }
  // Ancestors come first because mkdir creates a single level: for /a/b/c with only /a present,
  // the calls return to create /a/b and then /a/b/c.
  if (auto err = makeDirs(dir.Parent()); !err.ok()) return err;
  // EEXIST is accepted because another thread or process may create the directory between the stat
  // and this call. The process umask can still clear some of the 0755 bits.
  if (::mkdir(dir.String().c_str(), 0755) != 0 && errno != EEXIST) {
    return util::ErrnoError("mkdir " + dir.String(), errno);
  }
  return {};
}

class holderImpl final : public Holder {
 public:
  holderImpl(HolderConfig config, HolderSettings settings, std::shared_ptr<sdk::APIv3> api)
      : config_(std::move(config)),
        settings_(std::move(settings)),
        log_(util::Logger("Holder")),
        api_(std::move(api)),
        events_(settings_.events ? settings_.events : DefaultEventQueue()) {}
  ~holderImpl() override { Close(); }

  // Starts the token refresh loop.
  void startRefreshLoop() {
    refreshThread_ = std::thread([this] { apiPingLoop(); });
  }

  std::shared_ptr<sdk::APIv3> Api() override { return api_; }
  std::shared_ptr<core::Account> Account() override;
  util::Result<std::shared_ptr<store::CommonDb>> CommonDb() override;
  util::Result<std::shared_ptr<store::TaskRepo>> GetTransferDb() override;
  std::shared_ptr<fs::LocalFs> LocalFs() override { return fs::NewLocalFs(); }
  std::shared_ptr<fs::Trash> LocalTrash() override { return trash_; }
  std::shared_ptr<fs::RemoteFs> RemoteFs() override {
    return fs::NewRemoteFs(api_, Account()->GetStorageType());
  }
  std::shared_ptr<EventSender> EventWriter() override { return events_; }
  std::shared_ptr<core::EventReader> EventReader() override { return events_; }
  std::shared_ptr<NetworkChecker> GetNetworkChecker() override;
  void SetLanguage(const std::string& lang) override { api_->SetLanguage(lang); }
  void Close() override;

 private:
  void apiPingLoop();
  // Without a project name (a command-line log-in) the databases sit one level higher.
  std::string dbDir() const {
    if (config_.ProjectName.empty()) return std::string(kDbDirBelowProject);
    return config_.ProjectName + "/" + std::string(kDbDirBelowProject);
  }

  const HolderConfig config_;
  const HolderSettings settings_;
  const util::Logger log_;
  const std::shared_ptr<sdk::APIv3> api_;
  const std::shared_ptr<EventQueue> events_;
  // Ends the requests the holder makes on its own (the network probe) when it closes.
  const util::Context closeCtx_ = util::Context::Background().WithCancel();

  // Lock order is dbMu_ before mu_: the database getters call Account() while they hold dbMu_.
  // Taking dbMu_ under mu_ could deadlock.
  std::mutex mu_;
  std::shared_ptr<core::Account> account_;          // guarded by mu_
  std::shared_ptr<NetworkChecker> networkChecker_;  // guarded by mu_

  // Opening a database takes a while: one opening at a time, without blocking the other getters.
  std::mutex dbMu_;
  std::shared_ptr<store::CommonDb> commonDb_;          // guarded by dbMu_
  std::shared_ptr<store::TaskRepo> transferTaskRepo_;  // guarded by dbMu_
  // The home trash beside the per-user data ($XDG_DATA_HOME/Trash in production).
  const std::shared_ptr<fs::Trash> trash_ =
      fs::NewTrash({.homeTrash = settings_.dataDir + "/Trash"});

  std::mutex loopMu_;
  std::condition_variable loopCond_;
  bool closed_ = false;  // guarded by loopMu_
  std::thread refreshThread_;
};

std::shared_ptr<core::Account> holderImpl::Account() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!account_) {
    account_ = NewAccount(api_, AccountSettings{settings_.dataDir, settings_.quotaCacheTime});
  }
  return account_;
}

util::Result<std::shared_ptr<store::CommonDb>> holderImpl::CommonDb() {
  std::lock_guard<std::mutex> lock(dbMu_);
  if (commonDb_) return commonDb_;
  auto account = Account();
  model::Path oldPath = account->GetCommonDbPath(kOldDbDir);
  model::Path newPath = account->GetCommonDbPath(dbDir());
  model::Path dir = newPath.Parent();
  if (auto err = makeDirs(dir); !err.ok()) {
    log_.Errorf("failed to create db dir '%v': %v", dir, err);
    return err;
  }
  if (auto err = store::MigrantDb(oldPath.String(), newPath.String()); !err.ok()) {
    log_.Errorf("failed to migrant common db: %v", err);
    return err;
  }
  auto db = store::NewCommonDb(newPath.String());
  if (!db.ok()) {
    log_.Errorf("failed to open common db: %v", db.error());
    return db.error();
  }
  commonDb_ = std::move(*db);
  return commonDb_;
}

util::Result<std::shared_ptr<store::TaskRepo>> holderImpl::GetTransferDb() {
  std::lock_guard<std::mutex> lock(dbMu_);
  if (transferTaskRepo_) return transferTaskRepo_;
  model::Path path = Account()->GetFileTransferDbPath(dbDir());
  model::Path dir = path.Parent();
  if (auto err = makeDirs(dir); !err.ok()) {
    log_.Errorf("failed to create db dir '%v': %v", dir, err);
    return err;
  }
  auto repo = store::NewTaskRepo(path.String());
  if (!repo.ok()) {
    log_.Errorf("failed to open transfer task repo '%v': %v", path, repo.error());
    return repo.error();
  }
  transferTaskRepo_ = std::move(*repo);
  return transferTaskRepo_;
}

std::shared_ptr<NetworkChecker> holderImpl::GetNetworkChecker() {
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(loopMu_);
    closed = closed_;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!networkChecker_) {
    // The probe lists one entry of the drive's root folder.
    networkChecker_ = NewNetworkChecker(
        [api = api_, ctx = closeCtx_]() -> util::Error {
          sdk::FileListOp op;
          op.FileId = 0;
          op.Offset = 0;
          op.Limit = 1;
          op.Sort = 0;   // by default
          op.Order = 1;  // ascending
          return api->GetFileList(ctx, op).error();
        },
        settings_.networkChecker);
    // A checker asked for after Close takes no probes.
    if (closed) networkChecker_->Close();
  }
  return networkChecker_;
}

void holderImpl::apiPingLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(loopMu_);
      if (loopCond_.wait_for(lock, settings_.refreshInterval, [&] { return closed_; })) return;
    }
    util::Error err = api_->Refresh();
    if (err.ok()) continue;
    if (sdk::IsInvalidToken(err) && api_->CanReLogin()) {
      log_.Warningf("token refused, logging in again: %v", err);
      if (auto loginErr = api_->Login(); !loginErr.ok()) {
        log_.Warningf("failed to log in again: %v", loginErr);
      } else {
        log_.Infof("logged in again");
      }
      continue;
    }
    // Other failures wait for the next tick.
    log_.V(1).Debugf("token refresh failed: %v", err);
  }
}

void holderImpl::Close() {
  {
    std::lock_guard<std::mutex> lock(loopMu_);
    // A second call returns at once, even while the first is still joining the thread.
    if (closed_) return;
    // Set under loopMu_ before the notification; otherwise the loop could test the flag, miss the
    // wake-up and sleep for a whole interval while Close waits to join it.
    closed_ = true;
  }
  closeCtx_.Cancel();
  loopCond_.notify_all();
  // A refresh request in flight ends within the service client's time limits.
  if (refreshThread_.joinable()) refreshThread_.join();
  std::shared_ptr<NetworkChecker> checker;
  {
    // Only the pointer is copied under mu_; the checker is closed after the unlock, so callers of
    // the other getters do not wait for its probe to end.
    std::lock_guard<std::mutex> lock(mu_);
    checker = networkChecker_;
  }
  if (checker) checker->Close();
}

}  // namespace

util::Result<std::shared_ptr<Holder>> NewHolder(HolderConfig config, HolderSettings settings) {
  // The project name becomes a folder name of the data folder.
  if (!config.ProjectName.empty() && !IsSafePathComponent(config.ProjectName)) {
    return util::Error(util::Format("invalid project name %q", config.ProjectName));
  }
  if (settings.dataDir.empty()) settings.dataDir = DefaultDataDir();
  sdk::Builder builder;
  builder.WithEndPointer(config.Endpoint)
      .WithHttpClient(settings.httpClient ? settings.httpClient : sdk::NewHttpClient())
      .WithClientIdentity({config.ClientUUID, util::ClientId(), util::ClientSecret()});
  if (!config.Username.empty()) {
    builder.WithCredential({config.Username, config.Password});
  } else {
    builder.WithAccessToken({config.AccessKey, config.SecretKey});
  }
  if (!settings.deviceName.empty()) builder.WithDeviceName(settings.deviceName);
  auto api = builder.Build();
  if (!api.ok()) return api.error();

  util::Logger("Holder").Infof("service client for %v (%v)", config.Endpoint,
                               config.Username.empty() ? "by token" : "as " + config.Username);
  auto holder = std::make_shared<holderImpl>(std::move(config), std::move(settings), *api);
  if ((*api)->CanReLogin()) holder->startRefreshLoop();
  return std::shared_ptr<Holder>(holder);
}

}  // namespace syncagent::core
