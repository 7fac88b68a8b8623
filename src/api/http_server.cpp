/*
 * Answers control API requests on top of the platform connection core, which is given serve as its
 * callback. serve checks the peer, reads the body, then either turns the connection into a
 * websocket or asks dispatch for a response, which write sends with the cross-origin fields.
 * dispatch goes through its refusals in a fixed order and only then calls the registered handler.
 * Routes and the websocket path are read by concurrent requests without a lock, so they must be in
 * place before Serve.
 */
#include "api/http_server.h"

#include <cctype>
#include <exception>
#include <map>
#include <string_view>

#include "platform/http_core.h"
#include "util/format.h"

namespace syncagent::api {

using platform::HttpExchange;
using util::Error;
using util::Format;

namespace {

constexpr const char* kAllowMethods = "GET,POST,PUT,PATCH,DELETE,HEAD";
constexpr const char* kAllowHeaders = "Origin,Content-Length,Content-Type";
constexpr const char* kPreflightMaxAge = "43200";  // 12 hours
constexpr size_t kMaxWebsocketMessage = 64 * 1024;

HttpResponse plain(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

platform::HttpCoreSettings coreSettings(const ServerSettings& s) {
  platform::HttpCoreSettings c;
  c.headerLimit = s.headerLimit;
  c.bodyLimit = s.bodyLimit;
  c.headTimeout = s.headTimeout;
  c.idleTimeout = s.readTimeout;
  c.ioTimeout = s.readTimeout;
  // The whole body is read on the event loop: a slow one holds no thread.
  c.bufferedBody = s.bodyLimit;
  c.minBodyRate = s.minBodyRate;
  c.bodyGrace = s.bodyGrace;
  c.maxConnections = s.maxConnections;
  c.maxWebsockets = s.maxWebsockets;
  return c;
}

class httpServerImpl : public HttpServer {
 public:
  // The member order matters here: policy_ and core_ read settings_, not the moved-from parameter,
  // and the callback handed to the core captures this, so the object must stay at one address
  // while the core lives.
  httpServerImpl(ServerSettings settings, util::Logger logger)
      : settings_(std::move(settings)),
        log_(std::move(logger)),
        policy_(settings_.port, settings_.extraOrigins),
        core_(platform::NewHttpCore(
            coreSettings(settings_), [this](HttpExchange& ex) { serve(ex); }, log_)) {}

  // The core must stop before the members go, because running requests still use routes_, policy_
  // and log_ through the captured pointer.
  ~httpServerImpl() override { Stop(); }

  void Handle(std::string method, std::string path, HttpHandler handler) override {
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
  }
  void HandleWebsocket(std::string path, platform::WebsocketOpened onOpen) override {
    wsPath_ = std::move(path);
    wsOpened_ = std::move(onOpen);
  }

  Error Serve(std::function<void()> onListening) override;
  void Stop() override { core_->Stop(); }
  bool SleepUnlessStopped(std::chrono::milliseconds delay) override { return !core_->Sleep(delay); }

 private:
  // One request on its worker thread: reads the body, takes a websocket upgrade or dispatches,
  // answers and logs.
  void serve(HttpExchange& ex);
  // Host and origin check, pre-flight, websocket misuse and routing; never throws.
  HttpResponse dispatch(HttpExchange& ex, std::string body, const std::string& remote);
  HttpResponse callHandler(const HttpHandler& handler, const HttpRequest& request);
  // Whether the peer is this process's user (always, when the check is off); logs a refusal.
  bool peerAllowed(HttpExchange& ex, const std::string& remote);
  void write(HttpExchange& ex, const HttpResponse& resp, const std::string& origin);

  const ServerSettings settings_;
  const util::Logger log_;
  const OriginPolicy policy_;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes_;  // set before Serve
  std::string wsPath_;                                                 // set before Serve
  platform::WebsocketOpened wsOpened_;                                 // set before Serve
  const std::unique_ptr<platform::HttpCore> core_;
};

Error httpServerImpl::Serve(std::function<void()> onListening) {
  if (core_->Stopped()) return {};
  auto bound = core_->Start(settings_.address, settings_.port);
  if (!bound.ok()) {
    // Stop may arrive while Start is running; the failed start then counts as a normal end, not a
    // listen error.
    if (core_->Stopped()) return {};
    return Error(
        Format("listen tcp %v:%v: %v", settings_.address, settings_.port, bound.error().Message()));
  }
  if (onListening) onListening();
  core_->WaitStopped();
  return {};
}

// Whether Host or Origin, each allowed once, is repeated: such a request is ambiguous (another
// reader could take the other value than the checks took), so it is refused.
bool repeated(const HttpExchange& ex) {
  return ex.HeaderCount("Host") > 1 || ex.HeaderCount("Origin") > 1;
}

// The media type of a Content-Type value (parameters such as charset aside) is application/json.
bool isJson(std::string_view contentType) {
  // Without a semicolon find returns npos and substr keeps the whole value. For example,
  // "Application/JSON ; charset=utf-8" is cut to "Application/JSON ", loses its trailing space,
  // and matches.
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view kJson = "application/json";
  if (type.size() != kJson.size()) return false;
  // The cast matters because tolower is undefined for negative char values, which bytes above 127
  // can be.
  for (size_t i = 0; i < type.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(type[i])) != kJson[i]) return false;
  return true;
}

bool httpServerImpl::peerAllowed(HttpExchange& ex, const std::string& remote) {
  if (!settings_.ownUserOnly) return true;
  auto uid = ex.PeerUid();
  if (uid.ok() && *uid == platform::OwnUid()) return true;
  std::string path(ex.Target().substr(0, ex.Target().find('?')));
  if (!uid.ok())
    log_.Warningf("refused %v %q from %v: %v", std::string(ex.Method()), path, remote, uid.error());
  else
    log_.Warningf("refused %v %q from %v: the peer runs as user %v, not as this agent's user",
                  std::string(ex.Method()), path, remote, *uid);
  return false;
}

void httpServerImpl::serve(HttpExchange& ex) {
  std::string remote = ex.RemoteAddress();
  if (remote.empty()) remote = "?";
  if (!peerAllowed(ex, remote)) {
    // Nothing of the request is read: the connection closes after the answer.
    ex.CloseAfter();
    (void)ex.Respond(403, {{"Content-Type", "text/plain; charset=utf-8"}}, "403 Forbidden");
    return;
  }
  auto body = ex.ReadAll(settings_.bodyLimit);
  if (!body.ok()) return;  // a malformed body is answered by the core; a vanished peer is not
  // The clock starts after the body has been read, so the logged duration covers handling and
  // writing but not the wait for a slow upload.
  auto started = std::chrono::steady_clock::now();
  std::string target(ex.Target());
  std::string path = target.substr(0, target.find('?'));
  std::string origin = ex.Header("Origin");
  bool upgrade = ex.IsWebsocketUpgrade() && path == wsPath_ && !wsPath_.empty();
  // Worked out without logging: if it is false, the request goes to dispatch, even as an upgrade,
  // where the same checks fail again and log the reason. It also decides whether write may echo
  // the origin.
  bool allowed =
      !repeated(ex) && policy_.HostAllowed(ex.Header("Host")) && policy_.OriginAllowed(origin);
  HttpResponse resp;
  if (upgrade && allowed) {
    log_.Infof("ws - connect");
    auto err = ex.AcceptWebsocket(
        kMaxWebsocketMessage, wsOpened_,
        [logger = log_](const std::string& why) { logger.Errorf("ws upgrade fail: %v", why); });
    // The connection now belongs to the websocket, so no reply is written and no request line is
    // logged.
    if (err.ok()) return;
    log_.Warningf("refused websocket from %v: %v", remote, err);
    resp = plain(503, "503 Service Unavailable");
  } else {
    resp = dispatch(ex, std::move(*body), remote);
  }
  write(ex, resp, allowed ? origin : "");
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
  log_.Infof("%v | %.3fms | %v | %v %q", resp.status, ms.count(), remote, std::string(ex.Method()),
             path);
  if (resp.afterWrite) resp.afterWrite();
}

void httpServerImpl::write(HttpExchange& ex, const HttpResponse& resp, const std::string& origin) {
  platform::HttpHeaders headers;
  if (!resp.contentType.empty() && resp.status != 204)
    headers.emplace_back("Content-Type", resp.contentType);
  // The origin is empty both for requests that sent none and for refused ones, so neither gets
  // cross-origin fields. Vary tells caches that the reply depends on Origin.
  if (!origin.empty()) {
    headers.emplace_back("Access-Control-Allow-Origin", origin);
    headers.emplace_back("Vary", "Origin");
  }
  // A 204 stands for a pre-flight answer here, but a handler's own 204 to an allowed origin gets
  // these fields too.
  if (resp.status == 204 && !origin.empty()) {
    headers.emplace_back("Access-Control-Allow-Methods", kAllowMethods);
    headers.emplace_back("Access-Control-Allow-Headers", kAllowHeaders);
    headers.emplace_back("Access-Control-Max-Age", kPreflightMaxAge);
  }
  headers.insert(headers.end(), resp.headers.begin(), resp.headers.end());
  // Only the body's size is passed on: for a 200 with a 120-byte body, that is the number 120 and
  // none of the bytes.
  if (ex.Method() == "HEAD" && resp.status != 204 && resp.status >= 200) {
    (void)ex.RespondHead(resp.status, headers, resp.body.size());
    return;
  }
  (void)ex.Respond(resp.status, headers, resp.body);
}

HttpResponse httpServerImpl::dispatch(HttpExchange& ex, std::string body,
                                      const std::string& remote) {
  std::string target(ex.Target());
  size_t q = target.find('?');
  HttpRequest r;
  r.method = std::string(ex.Method());
  r.path = target.substr(0, q);
  // npos needs its own case, since npos + 1 wraps to 0 and would make the whole target the query.
  // "/a?x=1" gives path "/a" and query "x=1".
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  r.origin = ex.Header("Origin");
  r.host = ex.Header("Host");
  r.remote = remote;
  if (repeated(ex)) {
    log_.Warningf("refused %v %q from %v: repeated Host or Origin field", r.method, r.path, remote);
    return plain(400, "400 Bad Request");
  }
  std::string host = ex.Header("Host");
  if (!policy_.HostAllowed(host)) {
    log_.Warningf("refused %v %q from %v: Host %q is not a loopback name", r.method, r.path, remote,
                  host);
    return plain(403, "403 Forbidden");
  }
  if (!policy_.OriginAllowed(r.origin)) {
    log_.Warningf("refused %v %q from %v: origin %q is not allowed", r.method, r.path, remote,
                  r.origin);
    return plain(403, "403 Forbidden");
  }
  // Answered before the route lookup, so a pre-flight for an unknown path gets 204 too; write adds
  // the allowed methods. OPTIONS without Origin goes on to the routes.
  if (r.method == "OPTIONS" && !r.origin.empty()) return plain(204, "");
  if (!wsPath_.empty() && r.path == wsPath_ && r.method == "GET") {
    log_.Infof("ws - connect");
    log_.Errorf("ws upgrade fail: %v", "websocket: the client is not using the websocket protocol");
    return plain(400, "Bad Request");
  }
  // The match is exact on both parts: HEAD needs a route registered as HEAD, and a known path
  // under another method gets 404, not 405.
  auto it = routes_.find({r.method, r.path});
  if (it == routes_.end()) return plain(404, "404 page not found");
  // Checked after the lookup, so unknown routes get 404 rather than 415. It applies to empty
  // bodies as well: a DELETE without a body still needs the JSON type.
  if (r.method != "GET" && r.method != "HEAD" && !isJson(ex.Header("Content-Type"))) {
    log_.Warningf("refused %v %q from %v: Content-Type %q is not application/json", r.method,
                  r.path, remote, ex.Header("Content-Type"));
    return plain(415, "415 Unsupported Media Type");
  }
  r.body = std::move(body);
  return callHandler(it->second, r);
}

// Turns whatever a handler throws into a 500. The exception text goes to the log only, not into
// the reply.
HttpResponse httpServerImpl::callHandler(const HttpHandler& handler, const HttpRequest& request) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    log_.Errorf("handler of %v %q failed: %v", request.method, request.path, e.what());
  } catch (...) {
    log_.Errorf("handler of %v %q failed with an unknown exception", request.method, request.path);
  }
  return plain(500, "500 Internal Server Error");
}

}  // namespace

std::unique_ptr<HttpServer> NewHttpServer(ServerSettings settings, util::Logger logger) {
  return std::make_unique<httpServerImpl>(std::move(settings), std::move(logger));
}

}  // namespace syncagent::api
