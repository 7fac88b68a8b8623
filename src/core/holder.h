// The service holder: what every engine of one log-in takes from the outside world. It owns the
// service client (logged in by password or by token, refreshed every `refreshInterval` and logged
// in again when the service refuses the token), the account, the common and transfer databases of
// the user (opened on first use under the data folder), the network checker and the event queue,
// and hands out file-system adapters.
//
// `NewHolder` fails when the service client cannot be built, or when `ProjectName` is neither empty
// (a command-line log-in: the databases sit directly in the data folder's "windows_hollin/db")
// nor one safe file-name component. Database openings that fail are logged and returned, and tried
// again on the next call. `Close` ends the refresh loop and the network checker's probe and joins
// both (a probe request in flight is cancelled; a refresh request in flight is waited for, within
// the HTTP client's time limits); the destructor closes too. Thread-safe: every operation may be
// called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/account.h"
#include "core/events.h"
#include "core/network_checker.h"
#include "util/error.h"

namespace syncagent::sdk {
class APIv3;
class HttpClient;
}  // namespace syncagent::sdk
namespace syncagent::store {
class CommonDb;
class TaskRepo;
}  // namespace syncagent::store
namespace syncagent::fs {
class LocalFs;
class RemoteFs;
class Trash;
}  // namespace syncagent::fs

namespace syncagent::core {

// What a log-in is made of. `Username` not empty: password log-in; otherwise token log-in with
// `AccessKey` and `SecretKey`.
struct HolderConfig {
  std::string Endpoint;
  std::string ClientUUID;
  std::string Username;
  std::string Password;
  std::string AccessKey;
  std::string SecretKey;
  std::string AppVersion;
  std::string ProjectName;
};

struct HolderSettings {
  // The per-user data folder; empty: DefaultDataDir().
  std::string dataDir;
  std::chrono::milliseconds refreshInterval{10000};
  NetworkCheckerSettings networkChecker;
  std::chrono::seconds quotaCacheTime{60};
  // The event queue handed out; none: DefaultEventQueue().
  std::shared_ptr<EventQueue> events;
  // The service client's HTTP client; none: one made with the agent's time limits.
  std::shared_ptr<sdk::HttpClient> httpClient;
  // Device name sent at log-in; empty: the host name.
  std::string deviceName;
};

class Holder {
 public:
  virtual ~Holder() = default;

  virtual std::shared_ptr<sdk::APIv3> Api() = 0;
  // Built on first call; `Init` is the caller's job.
  virtual std::shared_ptr<core::Account> Account() = 0;
  // The common database at <data>/<ProjectName>/windows_hollin/db/backup_<uid>.db, moved there
  // from <data>/client_hollin/client when an old one is found. Needs an initialised account.
  virtual util::Result<std::shared_ptr<store::CommonDb>> CommonDb() = 0;
  // The transfer database <data>/<ProjectName>/windows_hollin/db/file_transfer_<uid>.db.
  virtual util::Result<std::shared_ptr<store::TaskRepo>> GetTransferDb() = 0;
  virtual std::shared_ptr<fs::LocalFs> LocalFs() = 0;
  // The trash shared by every folder of the log-in; none: removed local files are not kept.
  virtual std::shared_ptr<fs::Trash> LocalTrash() { return nullptr; }
  // A new adapter on each call, for the account's storage kind.
  virtual std::shared_ptr<fs::RemoteFs> RemoteFs() = 0;
  virtual std::shared_ptr<EventSender> EventWriter() = 0;
  virtual std::shared_ptr<core::EventReader> EventReader() = 0;
  virtual std::shared_ptr<NetworkChecker> GetNetworkChecker() = 0;
  virtual void SetLanguage(const std::string& lang) = 0;
  virtual void Close() = 0;
};

util::Result<std::shared_ptr<Holder>> NewHolder(HolderConfig config, HolderSettings settings = {});

}  // namespace syncagent::core
