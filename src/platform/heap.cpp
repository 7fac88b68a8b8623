/*
 * Sets glibc malloc's process-wide arena limit and trims its heap on request.
 */
#include "platform/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace syncagent::platform {

void LimitHeapArenas(int arenas) {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr) return;
  ::mallopt(M_ARENA_MAX, arenas);
}

// The 0 asks for no extra room at the heap's top.
void ReleaseFreeHeap() { ::malloc_trim(0); }

}  // namespace syncagent::platform
