/*
 * Answers questions about the signed-in user: the id, the storage kind, the database paths built
 * from the id, and free space on disk and on the service. Init has to succeed before the id,
 * storage kind or paths are asked for. A remote space request looks in a per-folder cache; when
 * the entry is stale or a refresh is forced, queryQuota works out whether an organisation, a group
 * or the user owns the folder and fetches that owner's figures. One mutex guards identity and
 * cache, and it is not held during service calls.
 */
#include "core/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "i18n/i18n.h"
#include "platform/free_space.h"
#include "sdk/api.h"
#include "util/format.h"

namespace syncagent::core {

namespace {

using Clock = std::chrono::steady_clock;

// File type of the root folder of a group space in a path stack.
constexpr int32_t kFileTypeUserGroup = 19;
// Page size when looking for an organisation among the user's organisations.
constexpr int32_t kOrganizationPageSize = 100;
// Tries of one quota refresh.
constexpr int kQuotaTries = 3;

// One cached quota. `lastCheck` is empty until a query has filled the record.
struct usableStorage {
  int64_t anchorFileId = 0;
  int64_t maxStorage = 0;
  int64_t usedStorage = 0;
  std::optional<Clock::time_point> lastCheck;
};

class accountImpl final : public Account {
 public:
  accountImpl(std::shared_ptr<sdk::APIv3> api, AccountSettings settings)
      : api_(std::move(api)), settings_(std::move(settings)), log_(util::Logger("Account")) {}

  util::Error Init() override;
  std::string GetUID() override;
  StorageType GetStorageType() override;
  model::HashMethod GetHashMethod() override;
  model::Path GetCommonDbPath(std::string_view innerDir) override {
    return dbPath(innerDir, util::Format("backup_%v.db", GetUID()));
  }
  model::Path GetFileTransferDbPath(std::string_view innerDir) override {
    return dbPath(innerDir, util::Format("file_transfer_%v.db", GetUID()));
  }
  std::optional<int64_t> LocalFreeStorageSize(const std::string& path) override;
  std::optional<int64_t> RemoteFreeStorageSize(int64_t anchorFileId, bool force) override;

 private:
  model::Path dbPath(std::string_view innerDir, const std::string& file) const {
    return model::NewPath(settings_.dataDir).NewChild(innerDir).NewChild(file);
  }
  // One run of the quota query: true when it completed (found or not); `record` is updated when
  // the space was found.
  bool queryQuota(int64_t anchorFileId, usableStorage& record);
  // These helpers share queryQuota's contract: false asks for another try, while true ends the
  // tries even if the space was not found, and the record's figures then stay as they were.
  bool queryOrganization(int64_t orgId, usableStorage& record);
  bool queryGroup(int64_t groupRootId, usableStorage& record);
  bool queryOwnSpace(usableStorage& record);

  const std::shared_ptr<sdk::APIv3> api_;
  const AccountSettings settings_;
  const util::Logger log_;

  std::mutex mu_;
  std::string uid_;                                    // guarded by mu_; empty before Init
  StorageType storageType_;                            // guarded by mu_; empty before Init
  std::map<int64_t, usableStorage> usableStorageMap_;  // guarded by mu_
};

// Works on local variables and assigns the members together at the end, so a failed call leaves an
// earlier id and storage kind unchanged.
util::Error accountImpl::Init() {
  auto account = api_->GetAccountInfo();
  if (!account.ok()) {
    log_.Errorf("获取账户信息出错: %v", account.error());
    return util::Error::WithCause(util::Format(i18n::Tr("获取账户信息出错: %v"), account.error()),
                                  account.error());
  }
  std::string uid = account->UUID;
  if (!IsSafePathComponent(uid)) {
    // The id names database files: anything that could leave the data folder is refused.
    log_.Errorf("account id %q cannot name a file", uid);
    return util::Error(
        util::Format(i18n::Tr("获取账户信息出错: %v"), util::Format("invalid account id %q", uid)));
  }
  StorageType storageType(StorageTypeLocal);
  auto app = api_->GetAppInfo();
  if (!app.ok()) {
    log_.Errorf("获取服务信息出错: %v", app.error());
    return util::Error::WithCause(util::Format(i18n::Tr("获取服务信息出错: %v"), app.error()),
                                  app.error());
  }
  // The storage kind decides the hash method, so an unknown source is refused instead of being
  // treated as local.
  if (app->DataSourceName == "OSS") {
    storageType = StorageType(StorageTypeOss);
  } else if (app->DataSourceName != "LOCAL") {
    log_.Errorf("不支持的存储类型: %v", app->DataSourceName);
    return util::Error(util::Format(i18n::Tr("不支持的存储类型: %v"), app->DataSourceName));
  }
  std::lock_guard<std::mutex> lock(mu_);
  uid_ = std::move(uid);
  storageType_ = std::move(storageType);
  return {};
}

std::string accountImpl::GetUID() {
  std::lock_guard<std::mutex> lock(mu_);
  // The database path methods come through here too, so asking for a path before Init trips this
  // check.
  SYNCAGENT_ASSERT(!uid_.empty(), "uid未设置");
  return uid_;
}

StorageType accountImpl::GetStorageType() {
  std::lock_guard<std::mutex> lock(mu_);
  SYNCAGENT_ASSERT(!storageType_.empty(), "storageType 未设置");
  return storageType_;
}

model::HashMethod accountImpl::GetHashMethod() {
  return GetStorageType() == StorageTypeOss ? model::HashMethodMd5 : model::HashMethodSha1;
}

std::optional<int64_t> accountImpl::LocalFreeStorageSize(const std::string& path) {
  if (path.empty()) {
    log_.Errorf("本地路径格式错误: %v", path);
    return std::nullopt;
  }
  // The file system of a path that does not exist yet is the one of its nearest existing
  // ancestor (where it would be created).
  std::filesystem::path p(path);
  // Climbs only while the error is ENOENT. For /data/new/sub with just /data present, it tries
  // /data/new/sub, /data/new and then /data. An empty parent (a bare relative name) or a parent
  // equal to the path itself (the root) ends the climb.
  for (;;) {
    auto free = platform::FreeSpace(p.string());
    if (free.ok()) return static_cast<int64_t>(*free);
    std::filesystem::path parent = p.parent_path();
    if (util::ErrnoOf(free.error()) != ENOENT || parent.empty() || parent == p) {
      log_.Errorf("获取磁盘信息出错: %v, error: %v", path, free.error());
      return std::nullopt;
    }
    p = std::move(parent);
  }
}

std::optional<int64_t> accountImpl::RemoteFreeStorageSize(int64_t anchorFileId, bool force) {
  usableStorage record;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = usableStorageMap_.find(anchorFileId); it != usableStorageMap_.end()) {
      record = it->second;
    }
  }
  // A record without lastCheck is stale, so a folder whose space was not found is queried again on
  // the next call.
  bool stale = !record.lastCheck || Clock::now() - *record.lastCheck > settings_.quotaCacheTime;
  if (force || stale) {
    // The tries follow one another without a pause and work on a copy, outside the lock. If all
    // fail, the copy keeps its former figures and lastCheck, so an older amount may be returned
    // and an expired entry stays expired.
    for (int i = 0; i < kQuotaTries; ++i) {
      if (queryQuota(anchorFileId, record)) break;
    }
    // Two callers may refresh the same anchor at once: the last store wins.
    std::lock_guard<std::mutex> lock(mu_);
    usableStorageMap_[anchorFileId] = record;
  }
  if (!record.lastCheck) {
    log_.Warningf("free space of the space holding %v is unknown", anchorFileId);
    return std::nullopt;
  }
  // Not clamped at zero: 100 allowed and 120 used gives -20.
  return record.maxStorage - record.usedStorage;
}

bool accountImpl::queryQuota(int64_t anchorFileId, usableStorage& record) {
  auto info = api_->FileInfo(anchorFileId, true);
  if (!info.ok()) {
    log_.Errorf("failed to query file info with Id '%v': %v", anchorFileId, info.error());
    return false;
  }
  record.anchorFileId = anchorFileId;
  // The organisation is tested before the path stack; the user's own quota is used only when
  // neither an organisation nor a group root is found.
  if (int64_t orgId = info->Verbose.InOrganization.OrganizationId; orgId > 0) {
    return queryOrganization(orgId, record);
  }
  for (const auto& tuple : info->PathStack.Tuples) {
    if (tuple.FileType == kFileTypeUserGroup) return queryGroup(tuple.Id, record);
  }
  return queryOwnSpace(record);
}

bool accountImpl::queryOrganization(int64_t orgId, usableStorage& record) {
  // The offset advances by the page size, not by the entries received. With 250 organisations the
  // pages start at 0, 100 and 200, and the last ends the search because 200 + 100 >= 250.
  for (int32_t offset = 0;; offset += kOrganizationPageSize) {
    auto page = api_->MyOrganizationList({offset, kOrganizationPageSize, 0});
    if (!page.ok()) {
      log_.Errorf("failed to query my-organization list: %v", page.error());
      return false;
    }
    for (const auto& org : page->List) {
      if (org.OrgId == orgId) {
        record.maxStorage = org.MaxSpace;
        record.usedStorage = org.UsedSpace;
        record.lastCheck = Clock::now();
        return true;
      }
    }
    // An empty page ends the search too, so a wrong total cannot make the loop endless.
    if (offset + kOrganizationPageSize >= page->TotalCount || page->List.empty()) {
      log_.Warningf("organization %v not found in my-organization list", orgId);
      return true;
    }
  }
}

bool accountImpl::queryGroup(int64_t groupRootId, usableStorage& record) {
  auto groups = api_->GetGroupList();
  if (!groups.ok()) {
    log_.Errorf("failed to query group list: %v", groups.error());
    return false;
  }
  for (const auto& group : groups->List) {
    if (group.FileId == groupRootId) {
      record.maxStorage = group.TotalSpace;
      record.usedStorage = group.UsedSpace;
      record.lastCheck = Clock::now();
      return true;
    }
  }
  log_.Warningf("group with root %v not found in group list", groupRootId);
  // The list was read in full, so another try is not asked for; without earlier figures the caller
  // reports the space as unknown.
  return true;
}

bool accountImpl::queryOwnSpace(usableStorage& record) {
  auto account = api_->GetAccountInfo();
  if (!account.ok()) {
    log_.Errorf("获取账户信息出错: %v", account.error());
    return false;
  }
  record.maxStorage = account->SpaceInfo.Max;
  record.usedStorage = account->SpaceInfo.Used;
  record.lastCheck = Clock::now();
  return true;
}

std::string homeDir() {
  // A relative HOME is passed over in favour of the password database, and "/" is the last resort.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr) {
    // pw_dir points into buf; the returned string copies it before the buffer is destroyed.
    return pw.pw_dir;
  }
  return "/";
}

}  // namespace

std::shared_ptr<Account> NewAccount(std::shared_ptr<sdk::APIv3> api, AccountSettings settings) {
  // The default has to be filled in here, because accountImpl holds its settings as const.
  if (settings.dataDir.empty()) settings.dataDir = DefaultDataDir();
  return std::make_shared<accountImpl>(std::move(api), std::move(settings));
}

std::string DefaultDataDir() {
  // A relative value is treated as unset, since it would make the data folder depend on the
  // working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  return (std::filesystem::path(homeDir()) / ".local" / "share").string();
}

bool IsSafePathComponent(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass for
  // control characters where char is signed. The length limit counts bytes as well: 100 characters
  // of three bytes make 300 and are refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace syncagent::core
