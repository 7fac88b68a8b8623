// The file-status server alone, for the test that runs it under a low open-file limit
// (file_status_stress_test.cpp): serves on the socket path of its first argument with the client
// cap of its second, logs failed accepts at most once an hour, prints "ready" on its first line
// and stops on SIGTERM or SIGINT (exit status 0).
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <string>

#include "shell/file_status_manager.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: file_status_limit_server SOCKET MAX_CLIENTS\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  syncagent::shell::FileStatusSettings settings;
  settings.socketPath = argv[1];
  settings.maxClients = std::stoul(argv[2]);
  settings.acceptLogEvery = std::chrono::hours(1);
  auto server = syncagent::shell::NewFileStatusManager(settings);
  if (auto err = server->Start(); !err.ok()) {
    std::cerr << err.String() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  server->Stop();
  return 0;
}
