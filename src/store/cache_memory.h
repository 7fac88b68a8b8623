// How much memory SQLite may hold in the whole process, for the page caches of every store.
//
// Each connection caches up to 2 MB of its file, and an agent keeps one journal open per folder
// beside its common and task databases: an idle agent with ten folders held 28 MB of cached
// pages. Under the limit a cache that has reached its share reuses its own pages instead of
// growing; the pages it lets go stay in the system's file cache, so a later read costs a copy,
// not a disk access. The limit is soft: SQLite exceeds it rather than fail.
// Thread-safety: call once, before the stores are opened.
#pragma once

#include <cstdint>

namespace syncagent::store {

constexpr int64_t kCacheMemoryLimit = int64_t{16} << 20;

void LimitCacheMemory(int64_t bytes = kCacheMemoryLimit);

}  // namespace syncagent::store
