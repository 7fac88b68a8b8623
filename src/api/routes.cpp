// The route table of the control API. Each handler decodes and validates its input, calls one
// operation of the executor and wraps the result in the reply envelope.
#include "api/api.h"
#include "api/inputs.h"
#include "api/response.h"
#include "i18n/i18n.h"

namespace syncagent::api {

using util::Error;

namespace {

// The HTTP status and the envelope's Code are independent. Unless a caller passes a status, the
// reply goes out as HTTP 200 even when Code reports an error.
HttpResponse reply(const BaseResponse& r, int status = 200) {
  HttpResponse h;
  h.status = status;
  h.body = r.Dump();
  return h;
}

// Undecodable or invalid input: the route's log line, HTTP 400 and `Code` 400.
HttpResponse badInput(const util::Logger& log, util::FormatAt line, const Error& err,
                      const char* message = "参数错误") {
  // The decoding error goes to the log only; the client gets the translated general message.
  log.Errorf(line, err);
  return reply(BaseResponse{400, i18n::Tr(message), std::nullopt}, 400);
}

// Serves both outcomes of an operation without a result: no error gives Code 0 and "OK", an error
// gives its own code. A bad parameter error, for example, leaves as HTTP 200 with Code 10002,
// whereas input that cannot be decoded leaves as HTTP 400 with Code 400.
HttpResponse fromError(const Error& err) { return reply(CreateErrResponse(err)); }

// T must be convertible to ordered JSON. The error case has to return first, since the value is
// read only from a successful result.
template <class T>
HttpResponse fromResult(const util::Result<T>& r) {
  if (!r.ok()) return fromError(r.error());
  return reply(OkResponse(nlohmann::ordered_json(*r)));
}

// Shared by the upload and download routes, which differ only in `up`. It returns as soon as the
// request is unusable, so the executor sees only a decoded request with at least one item and a
// direction.
HttpResponse transfer(Executor& ex, const util::Logger& log, const HttpRequest& req, bool up) {
  TransferRequest in;
  if (auto err = BindTransfer(req.body, &in); !err.ok()) return badInput(log, "解析输入参数失败: %v", err);
  // A body can decode properly and still list nothing. That is answered with HTTP 400 as well, but
  // with a message that tells the client which kind of item is missing.
  if (in.Items.empty()) {
    if (up) {
      log.Warningf("没有提供上传项");
      return reply(BaseResponse{400, i18n::Tr("需要上传的文件未空"), std::nullopt}, 400);
    }
    log.Warningf("没有提供下载项");
    return reply(BaseResponse{400, i18n::Tr("需要下载的文件未空"), std::nullopt}, 400);
  }
  // BindTransfer leaves Direction alone, so it would stay None without this line. The route
  // decides it, not the body.
  in.Direction = up ? model::Direction::Up : model::Direction::Down;
  if (!up) in.Encrypt = false;  // a download never asks for encryption
  return fromError(ex.ProcessTransferRequest(in));
}

}  // namespace

// The handlers keep a reference to `ex`, so the executor must outlive the server and any handler
// still running. The logger, the client container's pointer and the two callbacks are captured by
// value and need no such care from the caller.
void RegisterRoutes(HttpServer& s, Executor& ex, std::shared_ptr<ClientContainer> clients,
                    const util::Logger& log, std::function<void()> onStopReplied,
                    StopLimit stopLimit) {
  // The captured shared pointer keeps the container alive for as long as this handler exists. The
  // connection is moved into the container, and the handler keeps no hold on it.
  s.HandleWebsocket("/ws", [clients](std::shared_ptr<platform::Websocket> conn) {
    clients->AddNewClient(std::move(conn));
  });
  s.Handle("GET", "/api/ping", [&ex](const HttpRequest&) { return fromResult(ex.Ping()); });
  s.Handle("POST", "/api/stop", [&ex, onStopReplied, stopLimit](const HttpRequest&) {
    // A pass stuck in a call that never returns must not hold this wait, and the process, for
    // ever: past the limit the process ends.
    std::shared_ptr<void> limit = stopLimit ? stopLimit() : nullptr;
    // Blocks the request until the executor has stopped, so the client's reply also tells it that
    // the stop is complete.
    ex.WaitToStop();
    // Released as soon as the wait is over, so that the limit covers the wait alone and not the
    // building of the reply. Without a stopLimit callback the pointer is null and this does
    // nothing.
    limit.reset();
    HttpResponse r = reply(OkResponse());
    // Handed over with the reply instead of being called here, where it would run before the
    // handler had returned anything to send.
    r.afterWrite = onStopReplied;
    return r;
  });
  // Waits in the same way as the stop route, but attaches no callback to the reply.
  s.Handle("POST", "/api/logout", [&ex](const HttpRequest&) {
    ex.WaitToStop();
    return reply(OkResponse());
  });
  s.Handle("POST", "/api/init", [&ex, log](const HttpRequest& req) {
    InitInput in;
    if (auto err = BindInit(req.body, &in); !err.ok()) return badInput(log, "解析初始化输入失败: %v", err);
    return fromError(ex.Init(in));
  });
  s.Handle("POST", "/api/speedLimit", [&ex, log](const HttpRequest& req) {
    SpeedLimitInput in;
    if (auto err = BindSpeedLimit(req.body, &in); !err.ok()) return badInput(log, "解析输入失败: %v", err);
    if (auto err = ex.SetSpeedLimit(in.UploadLimit, in.DownloadLimit); !err.ok())
      log.Errorf("设置限速失败: %v", err);
    return reply(OkResponse());
  });
  s.Handle("GET", "/api/folder/list", [&ex, log](const HttpRequest& req) {
    std::vector<int64_t> modes;
    if (auto err = BindFolderListQuery(req.query, &modes); !err.ok())
      return badInput(log, "解析初始化输入失败: %v", err);
    return fromResult(ex.FolderList(modes));
  });
  s.Handle("POST", "/api/folder/create", [&ex, log](const HttpRequest& req) {
    CreateFolderInput in;
    if (auto err = BindCreateFolder(req.body, &in); !err.ok())
      return badInput(log, "解析创建Folder输入参数失败: %v", err);
    return fromResult(ex.CreateFolder(in));
  });
  s.Handle("POST", "/api/folder/delete", [&ex, log](const HttpRequest& req) {
    std::string path;
    // Despite its name, BindFolderId yields the folder's local root path. The delete, start and
    // stop routes all identify a folder by that path and not by a number.
    if (auto err = BindFolderId(req.body, &path); !err.ok())
      return badInput(log, "解析删除Folder输入参数失败: %v", err);
    return fromError(ex.DestroyFolder(path));
  });
  s.Handle("POST", "/api/folder/start", [&ex, log](const HttpRequest& req) {
    std::string path;
    if (auto err = BindFolderId(req.body, &path); !err.ok())
      return badInput(log, "解析Folder输入参数失败: %v", err);
    return fromResult(ex.StartFolder(path));
  });
  s.Handle("POST", "/api/folder/stop", [&ex, log](const HttpRequest& req) {
    std::string path;
    if (auto err = BindFolderId(req.body, &path); !err.ok())
      return badInput(log, "解析Folder输入参数失败: %v", err);
    return fromResult(ex.StopFolder(path));
  });
  s.Handle("POST", "/api/folder/heldDeletions", [&ex, log](const HttpRequest& req) {
    std::string path;
    // Starts as false, so that confirmation has to come from the decoded body. The value reaches
    // the executor only after decoding succeeded.
    bool confirm = false;
    if (auto err = BindHeldDeletions(req.body, &path, &confirm); !err.ok())
      return badInput(log, "解析Folder输入参数失败: %v", err);
    return fromResult(ex.ResolveHeldDeletions(path, confirm));
  });
  s.Handle("POST", "/api/folder/add/excludePath", [&ex, log](const HttpRequest& req) {
    ExcludePathInput in;
    if (auto err = BindExcludePath(req.body, &in); !err.ok())
      return badInput(log, "解析Folder输入参数失败: %v", err);
    return fromResult(ex.AddExcludePath(in.LocalRootPath, in.ExcludePaths));
  });
  // Takes the same record as the add route: one folder and the list of paths to remove from its
  // exclusions.
  s.Handle("POST", "/api/folder/del/excludePath", [&ex, log](const HttpRequest& req) {
    ExcludePathInput in;
    if (auto err = BindExcludePath(req.body, &in); !err.ok())
      return badInput(log, "解析Folder输入参数失败: %v", err);
    return fromResult(ex.DelExcludePath(in.LocalRootPath, in.ExcludePaths));
  });
  s.Handle("GET", "/api/blacklist/list", [&ex, log](const HttpRequest& req) {
    QueryBlacklistInput in;
    if (auto err = BindBlacklistQuery(req.query, &in); !err.ok())
      return badInput(log, "解析Folder输入参数失败: %v", err);
    return fromResult(ex.ListBlacklist(in.LocalRootPath, in.Offset, in.Limit));
  });
  s.Handle("POST", "/api/lang", [&ex, log](const HttpRequest& req) {
    std::string lang;
    if (auto err = BindLang(req.body, &lang); !err.ok())
      return badInput(log, "解析 langInput 输入参数失败: %v", err);
    ex.SetLang(lang);
    return reply(OkResponse());
  });
  s.Handle("POST", "/api/sync-log/clear", [&ex, log](const HttpRequest& req) {
    // The mode comes from the URL query although this is a POST route; a mode sent in the body is
    // not looked at.
    int64_t mode = 0;
    if (auto err = BindSyncLogClearQuery(req.query, &mode); !err.ok())
      return badInput(log, "解析 syncLogQueryInput 输入参数失败: %v", err);
    return fromError(ex.ClearSyncLog(mode));
  });
  s.Handle("GET", "/api/sync-log/list", [&ex, log](const HttpRequest& req) {
    SyncLogQueryInput in;
    if (auto err = BindSyncLogQuery(req.query, &in); !err.ok())
      return badInput(log, "解析 syncLogQueryInput 输入参数失败: %v", err);
    return fromResult(ex.SyncLogList(in.Offset, in.Limit, in.SyncMode));
  });
  // Read-only listing of a remote folder, for choosing folders and files in the web interface.
  s.Handle("GET", "/api/remote/list", [&ex, log](const HttpRequest& req) {
    // Zero stands for the drive's root, so a request that names no folder lists the top level.
    int64_t id = 0;
    if (auto err = BindRemoteListQuery(req.query, &id); !err.ok())
      return badInput(log, "解析输入参数失败: %v", err);
    return fromResult(ex.ListRemoteFolder(id));
  });
  // There is no input to decode, so the handler captures no logger and has no HTTP 400 answer of
  // its own. The same holds for the other routes that ignore their request.
  s.Handle("GET", "/api/speedLimit",
           [&ex](const HttpRequest&) { return fromResult(ex.SpeedLimits()); });
  s.Handle("GET", "/api/transfer/list", [&ex, log](const HttpRequest& req) {
    TransferListQueryInput in;
    if (auto err = BindTransferListQuery(req.query, &in); !err.ok())
      return badInput(log, "解析输入参数失败: %v", err);
    return fromResult(ex.TransferList(in.Offset, in.Limit));
  });
  // Read-only listing of local directories under the user's home, for the folder picker.
  s.Handle("GET", "/api/local/list", [&ex, log](const HttpRequest& req) {
    // An empty Path means the home directory, which lets the picker open before the user has
    // chosen anything. Hidden is off unless the query asks for it.
    LocalListQueryInput in;
    if (auto err = BindLocalListQuery(req.query, &in); !err.ok())
      return badInput(log, "解析输入参数失败: %v", err);
    return fromResult(ex.ListLocalFolder(in.Path, in.Hidden));
  });
  s.Handle("GET", "/api/folder/activity",
           [&ex](const HttpRequest&) { return fromResult(ex.FolderActivity()); });
  s.Handle("GET", "/api/conflict/list", [&ex, log](const HttpRequest& req) {
    std::string root;
    if (auto err = BindConflictListQuery(req.query, &root); !err.ok())
      return badInput(log, "解析输入参数失败: %v", err);
    return fromResult(ex.ListConflicts(root));
  });
  // The folder, the path and the choice are all required, so a request lacking one ends as HTTP
  // 400 and the executor is not called.
  s.Handle("POST", "/api/conflict/resolve", [&ex, log](const HttpRequest& req) {
    ResolveConflictInput in;
    if (auto err = BindResolveConflict(req.body, &in); !err.ok())
      return badInput(log, "解析输入参数失败: %v", err);
    return fromResult(ex.ResolveConflict(in));
  });
  s.Handle("POST", "/api/transfer/start",
           [&ex](const HttpRequest&) { return fromError(ex.StartFileTransfer()); });
  s.Handle("POST", "/api/transfer/stop",
           [&ex](const HttpRequest&) { return fromError(ex.StopFileTransfer()); });
  // This route and the download route pass their direction as the last argument; everything else,
  // including the check for an empty list, is in transfer().
  s.Handle("POST", "/api/transfer/upload",
           [&ex, log](const HttpRequest& req) { return transfer(ex, log, req, true); });
  s.Handle("POST", "/api/transfer/download",
           [&ex, log](const HttpRequest& req) { return transfer(ex, log, req, false); });
  s.Handle("POST", "/api/transfer/cancelAllTask",
           [&ex](const HttpRequest&) { return fromError(ex.CancelAllFileTransferTask()); });
  // Cancels the one task whose id is in the body, while cancelAllTask above needs no body. An id
  // that decodes but that the executor rejects comes back as HTTP 200 with an error code.
  s.Handle("POST", "/api/transfer/cancelTask", [&ex, log](const HttpRequest& req) {
    int64_t id = 0;
    if (auto err = BindCancelTask(req.body, &id); !err.ok())
      return badInput(log, "解析输入参数失败: %v", err);
    return fromError(ex.CancelTransferTask(id));
  });
  s.Handle("POST", "/api/transfer/resetConcurrent", [&ex, log](const HttpRequest& req) {
    uint64_t n = 0;
    if (auto err = BindConcurrent(req.body, &n); !err.ok())
      return badInput(log, "解析输入参数失败: %v", err);
    return fromError(ex.ResetConcurrent(n));
  });
}

}  // namespace syncagent::api
