// The routes for running the agent unattended, registered beside the control API's own:
//   GET  /metrics                  the Prometheus text exposition of api/metrics.h
//   GET  /api/health               {"Status": "ok" | "degraded" | "down", "Reasons": [...]};
//                                  HTTP 503 when down (not logged in), else 200
//   GET  /api/bandwidth/timetable  the timetable (transfer/bandwidth.h) in the reply envelope
//   POST /api/bandwidth/timetable  replaces it; a bad one is code 10002
//   GET  /api/trash                the trash setting and the latest trashed files
//   POST /api/trash/setting        {"Enabled": bool}
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "api/executor.h"
#include "api/http_server.h"
#include "api/metrics.h"
#include "util/log.h"

namespace syncagent::api {

// The health of the agent as "/api/health" answers it.
nlohmann::ordered_json Health(Executor& executor);

void RegisterUpkeepRoutes(HttpServer& server, Executor& executor, std::shared_ptr<Metrics> metrics,
                          const util::Logger& logger);

}  // namespace syncagent::api
