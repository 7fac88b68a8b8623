// A connection core serving on a free loopback port with a cap far above its open-file limit, for
// the test that runs it out of descriptors (http_core_test.cpp). Prints the port on its first
// line, answers every request with "ok", and stops on SIGTERM or SIGINT (exit status 0).
#include <pthread.h>
#include <signal.h>

#include <iostream>

#include "platform/http_core.h"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  syncagent::platform::HttpCoreSettings settings;
  settings.maxConnections = 1000;
  auto core = syncagent::platform::NewHttpCore(
      settings,
      [](syncagent::platform::HttpExchange& ex) {
        (void)ex.Respond(200, {{"Content-Type", "text/plain"}}, "ok");
      },
      syncagent::util::Logger("fd-limit-server"));
  auto port = core->Start("127.0.0.1", 0);
  if (!port.ok()) {
    std::cerr << port.error().Message() << "\n";
    return 1;
  }
  std::cout << *port << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  core->Stop();
  return 0;
}
