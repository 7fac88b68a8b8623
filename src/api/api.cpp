/*
 * Ties the HTTP server, the executor and the websocket clients together behind the API interface.
 * The constructor registers the routes, Run serves them, and Shutdown stops the server and then
 * closes the clients. A stop request and a serving failure both end in stopC_, which the owner
 * reads through StopC. Init and AddFolder skip HTTP and call the executor directly.
 */
#include "api/api.h"

#include "api/upkeep_routes.h"
#include "api/web_assets.h"
#include "i18n/i18n.h"
#include "util/format.h"
#include "util/uuid.h"

namespace syncagent::api {

using util::Error;
using util::Format;

namespace {

// Messages of the command-line entry points are shown in this language.
constexpr const char* kCommandLineLang = "zh_cn";

class apiImpl : public API {
 public:
  apiImpl(std::shared_ptr<Executor> executor, std::shared_ptr<ClientContainer> clients,
          ApiSettings settings, util::Logger logger)
      : executor_(std::move(executor)),
        clients_(std::move(clients)),
        settings_(std::move(settings)),
        log_(std::move(logger)),
        server_(NewHttpServer(settings_.server, log_)) {
    // The callback captures this, so the object must outlive the server's use of it. It signals
    // the stop only if the sleep returns false.
    RegisterRoutes(
        *server_, *executor_, clients_, log_,
        [this] {
          if (!server_->SleepUnlessStopped(settings_.stopDelay)) stopC_.Signal();
        },
        settings_.stopLimit);
    RegisterUpkeepRoutes(*server_, *executor_,
                         settings_.metrics ? settings_.metrics : std::make_shared<Metrics>(), log_);
    RegisterWebInterface(*server_);
  }

  // After an explicit Shutdown this runs it again, so Stop and Close must both bear a second call.
  ~apiImpl() override { Shutdown(); }

  Error Init(const std::string& endpoint, const Authentication& auth) override {
    InitInput in;
    in.Endpoint = endpoint;
    in.Username = auth.Username;
    in.Password = auth.Password;
    in.AccessKey = auth.AccessKey;
    in.SecretKey = auth.SecretKey;
    // A generated UUID is not written back to auth, so a second Init with the same record gets a
    // different one.
    in.ClientUUID = auth.ClientUUID.empty() ? util::NewUuid() : auth.ClientUUID;
    in.Lang = kCommandLineLang;
    if (auto err = executor_->Init(in); !err.ok())
      return Error::WithCause(Format(i18n::Tr("初始化出错: %v", kCommandLineLang), err), err);
    return {};
  }

  Error AddFolder(const std::string& localPath, const std::string& remotePath, int64_t remotePathId,
                  bool autoCreate) override {
    CreateFolderInput in;
    in.SyncMode = 0;
    in.LocalRootPath = localPath;
    in.RemoteRootPath = remotePath;
    in.RemoteRootPathID = remotePathId;
    in.IgnoreExistError = true;
    in.AutoCreatePath = autoCreate;
    auto r = executor_->CreateFolder(in);
    if (!r.ok())
      return Error::WithCause(Format(i18n::Tr("添加同步目录失败: %v", kCommandLineLang), r.error()),
                              r.error());
    return {};
  }

  // With the control API off, this returns without calling onListening or signalling stopC_. A
  // Serve that ends without an error does not signal either.
  void Run(std::function<void()> onListening) override {
    if (!settings_.enableWebsocket) return;
    if (auto err = server_->Serve(std::move(onListening)); !err.ok()) {
      util::DefaultLogger().Errorf("ws server stop: %v", err);
      stopC_.Signal();
    }
  }

  StopSignal& StopC() override { return stopC_; }

  // The server ends every websocket first, so that no new client arrives while the container
  // joins the ones it has.
  void Shutdown() override {
    server_->Stop();
    clients_->Close();
  }

 private:
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<ClientContainer> clients_;
  const ApiSettings settings_;
  const util::Logger log_;
  StopSignal stopC_;
  // Declared after settings_ and log_, which its initialiser reads; members are built in
  // declaration order.
  std::unique_ptr<HttpServer> server_;
};

}  // namespace

// A non-empty user name decides the case alone: with an empty password the result is false even if
// the access key, secret key and client UUID are complete.
std::pair<bool, std::string> Authentication::IsValid() const {
  if (!Username.empty()) {
    if (Password.empty()) return {false, "提供用户名的情况下,密码不能为空"};
    return {true, ""};
  }
  if (AccessKey.empty()) return {false, "未提供认证信息"};
  if (SecretKey.empty() || ClientUUID.empty())
    return {false, "提供AccessKey时,需要同时提供 SecretKey和ClientUUID"};
  return {true, ""};
}

std::unique_ptr<API> NewAPI(std::shared_ptr<Executor> executor,
                            std::shared_ptr<ClientContainer> clients, ApiSettings settings,
                            util::Logger logger) {
  return std::make_unique<apiImpl>(std::move(executor), std::move(clients), std::move(settings),
                                   std::move(logger));
}

}  // namespace syncagent::api
