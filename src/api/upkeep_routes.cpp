// The routes for running unattended: "/metrics" (Prometheus text format), "/api/health", the
// bandwidth timetable and the trash. They pass the same local-user check as every route.
#include "api/upkeep_routes.h"

#include "api/response.h"
#include "fs/trash.h"
#include "i18n/i18n.h"
#include "sdk/api.h"
#include "store/task_repo.h"

namespace syncagent::api {

namespace {

using Json = nlohmann::ordered_json;

// The HTTP status is separate from the code inside the envelope: unless a caller passes another
// status, an error reply still goes out as 200.
HttpResponse reply(const BaseResponse& r, int status = 200) {
  HttpResponse h;
  h.status = status;
  h.body = r.Dump();
  return h;
}

// The log gets the full error, the client only the general message, with 400 both in the envelope
// and as the HTTP status.
HttpResponse badInput(const util::Logger& log, const util::Error& err) {
  log.Errorf("解析输入参数失败: %v", err);
  return reply(BaseResponse{400, i18n::Tr("参数错误"), std::nullopt}, 400);
}

// Each part is tested on its own; a figure whose part is absent, or whose database does not open,
// keeps its MetricsSnapshot default. loggedIn follows the folders alone, whereas Health also wants
// a holder.
MetricsSnapshot snapshotOf(Executor& ex) {
  MetricsSnapshot s;
  RunningParts p = ex.Running();
  s.loggedIn = p.folders != nullptr;
  if (p.folders) s.folders = p.folders->FoldersStatus();
  if (p.holder) {
    auto [up, down] = p.holder->Api()->TransferredBytes();
    s.uploadedBytes = up;
    s.downloadedBytes = down;
    if (auto db = p.holder->GetTransferDb(); db.ok()) s.queuedTasks = (*db)->GetTaskCount();
    if (auto trash = p.holder->LocalTrash()) s.trashedFiles = int64_t(trash->Recent().size());
  }
  return s;
}

}  // namespace

// Without folders or a holder the answer is "down" at once, which also guards the dereferences
// below. After that every finding only adds a reason, and a single reason is enough for
// "degraded".
Json Health(Executor& ex) {
  RunningParts p = ex.Running();
  Json reasons = Json::array();
  if (!p.folders || !p.holder) {
    reasons.push_back("not logged in");
    return {{"Status", "down"}, {"Reasons", reasons}};
  }
  if (p.folders->Status() != "running") reasons.push_back("folders are " + p.folders->Status());
  // One folder can add both reasons. A stop by the user is told from an error by its message text
  // alone, so the string compared here must stay the one FolderMsg is set with.
  for (const auto& f : p.folders->FoldersStatus()) {
    // Only the id: a folder's path or message may carry names. A folder the user stopped is no
    // fault.
    if (f.FolderStatus == core::FolderStatus::Stopped && !f.FolderMsg.empty() &&
        f.FolderMsg != i18n::Tr("手动停止")) {
      reasons.push_back("folder " + std::to_string(f.FolderId) + " stopped with an error");
    }
    // Example: 2 local and 1 remote deletions held make 3, which gives one reason, not three.
    if (f.HeldLocalDeletes + f.HeldRemoteDeletes > 0) {
      reasons.push_back("folder " + std::to_string(f.FolderId) +
                        " holds deletions for the user's answer");
    }
  }
  if (auto net = p.holder->GetNetworkChecker(); net && net->IsChecking()) {
    reasons.push_back("the service is unreachable");
  }
  if (p.transfer && p.transfer->Status() == transfer::TransferStatusStopped) {
    reasons.push_back("transfers are stopped");
  }
  return {{"Status", reasons.empty() ? "ok" : "degraded"}, {"Reasons", reasons}};
}

// The handlers capture ex by reference, so the executor must outlive the server's use of them;
// metrics is shared and log is copied.
void RegisterUpkeepRoutes(HttpServer& s, Executor& ex, std::shared_ptr<Metrics> metrics,
                          const util::Logger& log) {
  s.Handle("GET", "/metrics", [&ex, metrics](const HttpRequest&) {
    MetricsSnapshot snap = snapshotOf(ex);
    // If the timetable does not parse, the limits keep their defaults and the other metrics are
    // still rendered.
    auto limits = transfer::Timetable::Parse(ex.BandwidthTimetable());
    if (limits.ok()) {
      auto now = limits->LimitsAt(std::chrono::system_clock::now());
      snap.uploadLimit = now.upload;
      snap.downloadLimit = now.download;
    }
    HttpResponse r;
    // 0.0.4 is the version of the Prometheus text format, not of the agent.
    r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    r.body = metrics->Render(snap);
    return r;
  });
  s.Handle("GET", "/api/health", [&ex](const HttpRequest&) {
    Json h = Health(ex);
    HttpResponse r;
    // "degraded" stays 200, so a probe that looks only at the status fails only when the agent is
    // down.
    r.status = h["Status"] == "down" ? 503 : 200;
    r.body = h.dump();
    return r;
  });
  s.Handle("GET", "/api/bandwidth/timetable", [&ex](const HttpRequest&) {
    // Parsed so that the reply nests the timetable as JSON instead of an escaped string.
    return reply(OkResponse(Json::parse(ex.BandwidthTimetable())));
  });
  s.Handle("POST", "/api/bandwidth/timetable", [&ex](const HttpRequest& req) {
    return reply(CreateErrResponse(ex.SetBandwidthTimetable(req.body)));
  });
  s.Handle("GET", "/api/trash",
           [&ex](const HttpRequest&) { return reply(OkResponse(ex.TrashState())); });
  s.Handle("POST", "/api/trash/setting", [&ex, log](const HttpRequest& req) {
    bool on = true;
    try {
      auto j = nlohmann::json::parse(req.body);
      // The type is checked before the value is read, so {"Enabled": 1} or {"Enabled": "true"}
      // gets a 400 and is not converted; malformed JSON reaches the same reply through the catch.
      if (!j.is_object() || !j.contains("Enabled") || !j["Enabled"].is_boolean()) {
        return badInput(log, util::Error("Enabled must be true or false"));
      }
      on = j["Enabled"].get<bool>();
    } catch (const nlohmann::json::exception& e) {
      return badInput(log, util::Error(e.what()));
    }
    return reply(CreateErrResponse(ex.SetTrashEnabled(on)));
  });
}

}  // namespace syncagent::api
