#include "app/entry.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "api/activity_board.h"
#include "api/api.h"
#include "api/event_forwarder.h"
#include "api/executor.h"
#include "api/transfer_board.h"
#include "app/options.h"
#include "app/stop_deadline.h"
#include "app/usage.h"
#include "app/version.h"
#include "util/log.h"

namespace syncagent::app {

namespace {

// A stop past its time limit ends the process, once `executor` (when still there) has closed the
// folders' journals.
std::unique_ptr<StopDeadline> armStopDeadline(std::weak_ptr<api::Executor> executor) {
  return std::make_unique<StopDeadline>(
      StopLimit(),
      [executor] {
        if (auto e = executor.lock()) e->CloseDatabases();
      },
      [] {
        util::logging::Flush();
        std::fflush(nullptr);
        std::_Exit(kStopTimeoutStatus);
      });
}

// Waits on its own thread for SIGINT or SIGTERM; on the first one prints "Stopping...", stops
// every folder (within the stop's time limit) and signals the stop. Later signals are swallowed.
// Joined by its destructor.
class StopHandler {
 public:
  StopHandler(std::ostream& out, std::shared_ptr<api::Executor> executor, api::StopSignal& stopC)
      : signals_(ioc_, SIGINT, SIGTERM) {
    std::weak_ptr<api::Executor> weak = executor;
    signals_.async_wait([&out, weak, &stopC](const boost::system::error_code& ec, int) {
      if (ec) return;
      out << "Stopping...\n" << std::flush;
      auto deadline = armStopDeadline(weak);
      if (auto e = weak.lock()) e->WaitToStop();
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

// Without -endpoint the agent runs for the desktop interface or the web page, so the control API
// with its websocket is always served then. The stop route's wait is under the stop's limit.
api::ApiSettings apiSettings(const Options& o, std::shared_ptr<api::Metrics> metrics,
                             std::weak_ptr<api::Executor> executor) {
  api::ApiSettings s;
  s.metrics = std::move(metrics);
  s.stopLimit = [executor] { return std::shared_ptr<void>(armStopDeadline(executor)); };
  s.enableWebsocket = o.enableWebsocket || o.endpoint.empty();
  s.server.port = uint16_t(o.apiPort);
  s.server.extraOrigins = AllowedOrigins(o, std::getenv(kAllowedOriginsEnv));
  return s;
}

}  // namespace

int RunAgent(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options opts;
  util::FlagSet flags("syncagent");
  RegisterOptions(flags, &opts);
  TranslateUsage(flags, HelpLang(std::getenv("LANG")));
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

  // The websocket clients: the control API adds them, the one event forwarder of the process
  // feeds them from the event queue once the executor has logged in.
  auto clients = api::NewClientContainer(api::WebsocketSettings{});
  auto board = std::make_shared<api::TransferBoard>();
  auto activity = std::make_shared<api::ActivityBoard>();
  auto metrics = std::make_shared<api::Metrics>();
  auto forwarder = std::make_shared<api::EventForwarder>(
      clients, [board, activity, metrics](const core::Event& e) {
        board->Observe(e);
        activity->Observe(e);
        metrics->Observe(e);
      });
  api::ExecutorSettings executorSettings;
  executorSettings.transferBoard = board;
  executorSettings.activityBoard = activity;
  executorSettings.folders.folder.maxDeleteShare = opts.maxDeleteShare;
  executorSettings.startEventForwarding = [forwarder](std::shared_ptr<core::EventReader> reader) {
    forwarder->Start(std::move(reader));
  };
  std::shared_ptr<api::Executor> executor =
      api::NewExecutor(util::Logger("executor"), std::move(executorSettings));
  auto agent =
      api::NewAPI(executor, clients, apiSettings(opts, metrics, executor), util::Logger("API"));
  if (!opts.endpoint.empty()) {
    // A password on the command line is visible to other local users; the environment is not.
    std::string password = opts.password;
    if (const char* env = std::getenv("SYNCAGENT_PASSWORD"); password.empty() && env != nullptr) {
      password = env;
    }
    api::Authentication auth{opts.username, password, opts.accessKey, opts.secretKey,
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
  }

  StopHandler stopHandler(out, executor, agent->StopC());
  // The page's address, once the port is bound, so that a person (or a script) can open it.
  std::thread server([&agent, &out, port = opts.apiPort] {
    agent->Run([&out, port] { out << "http://127.0.0.1:" << port << "/\n" << std::flush; });
  });
  agent->StopC().Wait();
  auto deadline = armStopDeadline(executor);
  // In order: the folders (already stopped by the stop route or the signal), the event
  // forwarder, the control API with its websockets, then the transfers and the holder's loops.
  executor->WaitToStop();
  forwarder->Stop();
  agent->Shutdown();
  server.join();
  agent.reset();
  executor.reset();
  return 0;
}

}  // namespace syncagent::app
