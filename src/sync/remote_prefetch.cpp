/*
 * One slot per wanted folder carries a listing from request to pickup, under a single mutex. Want
 * queues the id, a worker marks the slot started and lists without the lock, and Take waits for
 * the result and erases the slot, which makes room in the window.
 */
#include "sync/remote_prefetch.h"

namespace syncagent::sync {

RemoteListPrefetch::RemoteListPrefetch(util::Context ctx, Lister lister, size_t threads,
                                       size_t window)
    : ctx_(ctx.WithCancel()), lister_(std::move(lister)), window_(window) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

RemoteListPrefetch::~RemoteListPrefetch() {
  {
    // Set under the lock, or a worker that had just found nothing to do could miss the wake-up and
    // block the join.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  ctx_.Cancel();
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void RemoteListPrefetch::Want(int64_t id, int64_t org) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Finished listings count until taken. A refused id is not remembered, so Take returns nothing
    // for it.
    if (stopping_ || slots_.size() >= window_ || slots_.count(id) != 0) return;
    slots_[id].org = org;
    queue_.push_back(id);
  }
  cv_.notify_all();
}

std::optional<RemoteListPrefetch::Listing> RemoteListPrefetch::Take(int64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  if (!it->second.started) {
    // Not begun yet: the walker lists by itself rather than wait behind other listings.
    std::erase(queue_, id);
    slots_.erase(it);
    return std::nullopt;
  }
  // The iterator survives the unlocked wait because map insertions do not invalidate it.
  cv_.wait(lock, [&] { return it->second.result.has_value(); });
  std::optional<Listing> out = std::move(it->second.result);
  slots_.erase(it);
  return out;
}

void RemoteListPrefetch::work() {
  for (;;) {
    int64_t id = 0, org = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      id = queue_.front();
      queue_.pop_front();
      slot& s = slots_[id];
      s.started = true;
      org = s.org;
    }
    Listing listing = lister_(ctx_, id, org);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taken slots only disappear once their result is in, so the slot is still there.
      slots_[id].result = std::move(listing);
    }
    // Idle workers and Take share this condition variable, so waking just one could miss the
    // walker.
    cv_.notify_all();
  }
}

}  // namespace syncagent::sync
