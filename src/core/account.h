// The signed-in account: the user id that names the per-user databases, the storage kind of the
// service with its hash method, and free space on the disk and on the service.
//
// `Init` reads the account and the service kind; the getters before a successful `Init` are a
// programming error (the process stops). Free space that cannot be read is "unknown" (an empty
// optional), never 0: callers skip their storage checks then. Remote quota figures are cached per
// anchor folder for `quotaCacheTime` and refreshed on demand.
// Thread-safe: every operation may be called from any thread once `Init` has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/hash.h"
#include "model/path.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::sdk {
class APIv3;
}

namespace syncagent::core {

// "Local" (the service stores contents itself) or "Standard-Oss" (contents go to an object store).
using StorageType = std::string;
inline constexpr std::string_view StorageTypeLocal = "Local";
inline constexpr std::string_view StorageTypeOss = "Standard-Oss";

struct AccountSettings {
  // The per-user data folder ($XDG_DATA_HOME, else ~/.local/share).
  std::string dataDir;
  // How long a remote quota figure is trusted.
  std::chrono::seconds quotaCacheTime{60};
};

class Account {
 public:
  virtual ~Account() = default;

  // Reads the account (user id) and the service's storage kind. Fails with the catalogue texts of
  // "获取账户信息出错: %v", "获取服务信息出错: %v" or "不支持的存储类型: %v"; also when the user id
  // is not one safe file-name component.
  virtual util::Error Init() = 0;
  virtual std::string GetUID() = 0;
  virtual StorageType GetStorageType() = 0;
  // "md5" for "Standard-Oss", otherwise "sha1".
  virtual model::HashMethod GetHashMethod() = 0;
  // dataDir/innerDir/"backup_<uid>.db" and dataDir/innerDir/"file_transfer_<uid>.db".
  virtual model::Path GetCommonDbPath(std::string_view innerDir) = 0;
  virtual model::Path GetFileTransferDbPath(std::string_view innerDir) = 0;
  // Bytes free for this user on the file system of `path`; unknown when it cannot be read.
  virtual std::optional<int64_t> LocalFreeStorageSize(const std::string& path) = 0;
  // Bytes free (negative when over quota) in the space that holds folder `anchorFileId`: the
  // organisation's, the group's or the user's own quota. Unknown while no query has succeeded.
  virtual std::optional<int64_t> RemoteFreeStorageSize(int64_t anchorFileId, bool force) = 0;
};

std::shared_ptr<Account> NewAccount(std::shared_ptr<sdk::APIv3> api, AccountSettings settings);

// The per-user data folder: $XDG_DATA_HOME when set and absolute, else $HOME/.local/share.
std::string DefaultDataDir();

// True when `name` can stand as one file or folder name: not empty, not "." or "..", no "/",
// "\\", control characters or NUL, at most 255 bytes.
bool IsSafePathComponent(std::string_view name);

}  // namespace syncagent::core
