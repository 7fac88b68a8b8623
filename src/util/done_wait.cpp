#include "util/done_wait.h"

namespace syncagent::util {

DoneWait::DoneWait(Context ctx)
    : ctx_(std::move(ctx)), deadline_(ctx_.Deadline()), s_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = s_;
  // Runs at once (with id 0) when the context has already ended; the lock is not held here.
  onDone_ = ctx_.OnDone([weak] {
    if (auto s = weak.lock()) {
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->ended = true;
      }
      s->cond.notify_all();
    }
  });
}

DoneWait::~DoneWait() { ctx_.RemoveOnDone(onDone_); }

bool DoneWait::Ended(const std::unique_lock<std::mutex>&) const { return s_->ended; }

std::optional<DoneWait::TimePoint> DoneWait::earlier(std::optional<TimePoint> a,
                                                     std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace syncagent::util
