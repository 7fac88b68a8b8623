// The control API: the HTTP routes in front of the executor, and the two command-line entry
// points into it (log-in and one folder).
//
// `Run` serves the routes on 127.0.0.1 until `Shutdown`; when serving ends by itself (the port is
// taken, the server fails) it logs "ws server stop: %v" with the default logger and signals
// `StopC`, which ends the process. "/api/stop" signals `StopC` one second after its reply.
// The web interface (api/web_assets.h) is served at "/" beside the routes.
// Websockets opened on "/ws" become clients of the given ClientContainer, which the executor's
// event forwarding feeds; `Shutdown` closes the container (stopping and joining every client).
// Thread-safety: `Init` and `AddFolder` from the entry thread before `Run`; `Run` on its own
// thread; `Shutdown` once, from the entry thread, after which `Run` returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/executor.h"
#include "api/http_server.h"
#include "api/metrics.h"
#include "api/stop_signal.h"
#include "api/ws_clients.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::api {

// The credentials of a command-line log-in.
struct Authentication {
  std::string Username, Password, AccessKey, SecretKey, ClientUUID;

  // Valid with a user name and a password, or (without a user name) with an access key, a
  // secret key and a client UUID; otherwise false and the reason.
  std::pair<bool, std::string> IsValid() const;
};

// Arms a time limit on a stop; the limit holds while the returned guard lives.
using StopLimit = std::function<std::shared_ptr<void>()>;

struct ApiSettings {
  bool enableWebsocket = false;  // serve the control API at all
  ServerSettings server;
  std::chrono::milliseconds stopDelay{1000};  // from the reply of "/api/stop" to the stop
  // What "/metrics" renders (api/upkeep_routes.h); none: a collector of its own.
  std::shared_ptr<Metrics> metrics;
  // Called when "/api/stop" begins; its wait for the folders to stop runs while the guard it
  // returns is held (in the agent: the stop deadline, which ends the process past its limit).
  // None: the wait has no limit here.
  StopLimit stopLimit;
};

class API {
 public:
  virtual ~API() = default;

  // Logs in as "/api/init" would, with language "zh_cn"; a random client UUID is used when the
  // record has none. Fails with "初始化出错: %v".
  virtual util::Error Init(const std::string& endpoint, const Authentication& auth) = 0;
  // Adds and starts one two-way folder. Fails with "添加同步目录失败: %v".
  virtual util::Error AddFolder(const std::string& localPath, const std::string& remotePath,
                                int64_t remotePathId, bool autoCreate) = 0;
  // Serves until `Shutdown`; returns at once when the control API mode is off. `onListening`
  // runs once the port is bound.
  virtual void Run(std::function<void()> onListening = nullptr) = 0;
  virtual StopSignal& StopC() = 0;
  // Ends serving and joins every request thread.
  virtual void Shutdown() = 0;
};

std::unique_ptr<API> NewAPI(std::shared_ptr<Executor> executor,
                            std::shared_ptr<ClientContainer> clients, ApiSettings settings,
                            util::Logger logger);

// Registers every route of the control API on `server`: websockets of "/ws" are added to
// `clients`. `onStopReplied` runs after the reply of "/api/stop" has been written; that route
// waits for the folders under `stopLimit` (when given).
void RegisterRoutes(HttpServer& server, Executor& executor,
                    std::shared_ptr<ClientContainer> clients, const util::Logger& logger,
                    std::function<void()> onStopReplied, StopLimit stopLimit = nullptr);

}  // namespace syncagent::api
