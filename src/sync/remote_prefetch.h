// Remote folder listings fetched ahead of a two-way walk. The walk visits one folder at a time
// and waits for the service's answer to each listing; this fetches the listings of the next few
// queued folders on a few threads of its own while the walk decides the current one, so a full
// walk waits for the service about as long as its slowest listings rather than for their sum.
// The decisions stay on the pass's thread: a walker only takes the listing that was fetched for
// it (or lists by itself when none was).
//
// At most `window` listings are requested and not yet taken; a listing that is never taken is
// dropped with the prefetcher. Failures are the lister's errors, handed to the walker that takes
// the listing, exactly as if it had listed itself.
// Thread-safety: Want and Take are called from the pass's thread; the lister runs on the
// prefetcher's threads (it must be safe to call from several at once). Destruction cancels the
// listings still running (through the context handed to the lister) and joins the threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "model/file_info.h"
#include "util/context.h"
#include "util/error.h"

namespace syncagent::sync {

class RemoteListPrefetch {
 public:
  using Listing = util::Result<std::vector<model::RemoteFileInfo>>;
  // Lists folder `id` (with `org`, the organisation id of the folder's space, 0 for none).
  using Lister = std::function<Listing(const util::Context& ctx, int64_t id, int64_t org)>;

  RemoteListPrefetch(util::Context ctx, Lister lister, size_t threads, size_t window);
  ~RemoteListPrefetch();
  RemoteListPrefetch(const RemoteListPrefetch&) = delete;
  RemoteListPrefetch& operator=(const RemoteListPrefetch&) = delete;

  // Asks for the listing of folder `id` unless it was asked for already or the window is full.
  void Want(int64_t id, int64_t org);
  // The listing fetched for `id` (waiting for it when it is still running), or nothing when it
  // was not asked for (the caller lists by itself).
  std::optional<Listing> Take(int64_t id);

 private:
  struct slot {
    int64_t org = 0;
    bool started = false;
    std::optional<Listing> result;
  };
  void work();

  const util::Context ctx_;
  const Lister lister_;
  const size_t window_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> queue_;      // asked for, not started; guarded by mu_
  std::map<int64_t, slot> slots_;  // asked for and not taken; guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace syncagent::sync
