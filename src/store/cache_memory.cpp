#include "store/cache_memory.h"

#include <sqlite3.h>

namespace syncagent::store {

void LimitCacheMemory(int64_t bytes) { sqlite3_soft_heap_limit64(bytes); }

}  // namespace syncagent::store
