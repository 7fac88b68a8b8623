#include "app/entry.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "api/api.h"
#include "api/executor.h"
#include "app/options.h"
#include "app/version.h"
#include "util/log.h"

namespace syncagent::app {

namespace {

// Waits on its own thread for SIGINT or SIGTERM; on the first one prints "Stopping...", stops
// every folder and signals the stop. Later signals are swallowed. Joined by its destructor.
class StopHandler {
 public:
  StopHandler(std::ostream& out, api::Executor& executor, api::StopSignal& stopC)
      : signals_(ioc_, SIGINT, SIGTERM) {
    signals_.async_wait([&out, &executor, &stopC](const boost::system::error_code& ec, int) {
      if (ec) return;
      out << "Stopping...\n" << std::flush;
      executor.WaitToStop();
      stopC.Signal();
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~StopHandler() {
    ioc_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::signal_set signals_;
  std::thread thread_;
};

api::ApiSettings apiSettings(const Options& o) {
  api::ApiSettings s;
  s.enableWebsocket = o.enableWebsocket;
  s.server.port = uint16_t(o.apiPort);
  s.server.extraOrigins = AllowedOrigins(o, std::getenv(kAllowedOriginsEnv));
  return s;
}

}  // namespace

int RunAgent(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options opts;
  util::FlagSet flags("syncagent");
  RegisterOptions(flags, &opts);
  if (auto e = flags.Parse(args); !e.ok()) {
    if (!e.Is(util::FlagSet::ErrHelp)) err << e.String() << "\n";
    err << flags.Usage() << std::flush;
    return 2;
  }
  util::logging::MarkParsed();
  if (opts.version) {
    PrintVersion(out);
    out.flush();
    return 0;
  }

  std::shared_ptr<api::Executor> executor = api::NewExecutor(util::NewLogger("executor"));
  // The websocket clients: the control API adds them, the executor's event forwarding feeds them.
  auto clients = api::NewClientContainer(api::WebsocketSettings{});
  auto agent = api::NewAPI(executor, clients, apiSettings(opts), util::NewLogger("API"));
  bool keepRunning = opts.enableWebsocket;
  if (!opts.endpoint.empty()) {
    api::Authentication auth{opts.username, opts.password, opts.accessKey, opts.secretKey,
                             opts.clientUUID};
    auto [valid, why] = auth.IsValid();
    if (!valid) {
      out << "由于endpoint不为空,  " << why << "\n" << std::flush;
      return 1;
    }
    if (auto e = agent->Init(opts.endpoint, auth); !e.ok()) {
      out << e.String() << "\n" << std::flush;
      return 2;
    }
    keepRunning = true;
  }
  if (!opts.localPath.empty()) {
    if (opts.remotePath.empty()) {
      out << "-remote-path 不能为空\n" << std::flush;
      return 1;
    }
    if (auto e = agent->AddFolder(opts.localPath, opts.remotePath, opts.remotePathId,
                                  opts.autoCreatePath);
        !e.ok()) {
      out << e.String() << "\n" << std::flush;
      return 2;
    }
    keepRunning = true;
  }
  if (!keepRunning) {
    err << flags.Usage() << std::flush;
    return 1;
  }

  StopHandler stopHandler(out, *executor, agent->StopC());
  std::thread server([&agent] { agent->Run(); });
  agent->StopC().Wait();
  agent->Shutdown();
  server.join();
  return 0;
}

}  // namespace syncagent::app
