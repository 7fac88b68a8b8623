// The process's heap: how many allocator arenas it keeps, and handing freed memory back to the
// system.
//
// glibc gives a thread that finds the arenas busy an arena of its own, up to eight per core. The
// agent's many workers (listing, hashing, transfers, one pass per folder) then spread the memory
// of a large pass over dozens of arenas, and each keeps what was freed in it: an idle agent held
// several times the memory it was using. A few arenas, and freed memory given back after a
// pass, keep the resident size near what is in use.
// Thread-safety: ReleaseFreeHeap may be called from any thread; LimitHeapArenas before the
// process starts its threads.
#pragma once

namespace syncagent::platform {

// The arenas the allocator may use, unless the environment sets them (MALLOC_ARENA_MAX or a
// GLIBC_TUNABLES entry for arena_max, which win).
constexpr int kHeapArenas = 4;
void LimitHeapArenas(int arenas = kHeapArenas);

// Returns the heap's free memory to the system (whole free pages anywhere in the heap).
void ReleaseFreeHeap();

}  // namespace syncagent::platform
