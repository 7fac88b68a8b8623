// syncagent: the background synchronisation agent.
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.h"
#include "platform/heap.h"
#include "store/cache_memory.h"
#include "util/log.h"

// Drops the program name, which RunAgent does not expect: an argc of 2 gives one argument.
int main(int argc, char** argv) {
  syncagent::platform::LimitHeapArenas();  // before any thread starts
  syncagent::store::LimitCacheMemory();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = syncagent::app::RunAgent(args, std::cout, std::cerr);
  // RunAgent has joined its server and signal threads by now.
  syncagent::util::logging::Shutdown();
  return status;
}
