// drive-emulator: the reference cloud-drive service and object store on loopback.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "http_server.h"
#include "options.h"
#include "service.h"
#include "util/log.h"

using namespace syncagent;
using namespace syncagent::emulator;

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options.ok()) {
    std::cerr << options.error().Message() << "\n";
    return 2;
  }
  util::logging::SetProgramName("drive-emulator");
  util::logging::MarkParsed();
  static const util::Logger log("emulator");

  // Signals are taken by sigwait below; every thread started from here on has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Service service(*options);
  if (auto e = service.Init(); !e.ok()) {
    std::cerr << "drive-emulator: " << e.Message() << "\n";
    log.Errorf("start failed: %v", e);
    return 1;
  }
  auto server = NewHttpServer(ServerSettings{}, [&service](Exchange& ex) { service.Handle(ex); });
  service.SetServer(server.get());
  auto port = server->Start(options->host, options->port);
  if (!port.ok()) {
    std::cerr << "drive-emulator: " << port.error().Message() << "\n";
    return 1;
  }
  service.SetPort(*port);
  std::string host =
      options->host.find(':') != std::string::npos ? "[" + options->host + "]" : options->host;
  std::cout << host << ":" << *port << std::endl;
  log.Infof("listening on %v:%v, state %v, storage %v", host, *port, options->stateDir,
            options->storage);

  int sig = 0;
  sigwait(&signals, &sig);
  log.Infof("signal %v: stopping", sig);
  server->Stop();
  util::logging::Flush();
  return 0;
}
