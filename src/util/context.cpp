#include "util/context.h"

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "util/log.h"

namespace syncagent::util {

namespace {

// A registration with the deadline timer: the deadline and a sequence number that tells apart
// contexts with the same deadline.
using TimerKey = std::pair<Context::Clock::time_point, uint64_t>;

}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;                                            // guarded by mu; set once
  std::optional<Clock::time_point> deadline;            // constant after construction
  std::vector<std::weak_ptr<State>> children;           // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t nextId = 1;                                  // guarded by mu
  std::optional<TimerKey> timerKey;                     // guarded by mu; set while registered
};

// The process-wide deadline timer: one thread that sleeps until the earliest registered deadline
// and ends the contexts whose deadline has come. It holds each registered context until the
// context ends, so a deadline fires even when no handle is left.
//
// The object is made on first use and never destroyed, so contexts may still end (and
// unregister) while static objects are destroyed; its thread is joined by `shutdown`, which a
// static guard calls at exit. After that nothing fires: the checks in Done, Err and the waits
// still notice a passed deadline.
// Lock order: a context's mutex may be held while taking the timer's, never the other way round;
// the thread ends contexts without holding the timer's mutex.
class deadlineTimer {
 public:
  static deadlineTimer& instance() {
    static deadlineTimer* timer = new deadlineTimer();  // never deleted (see above)
    static Shutdown guard{timer};
    return *timer;
  }

  TimerKey add(Context::Clock::time_point when, std::shared_ptr<Context::State> s) {
    std::lock_guard<std::mutex> lock(mu_);
    TimerKey key{when, nextSeq_++};
    bool earliest = pending_.empty() || key < pending_.begin()->first;
    pending_.emplace(key, std::move(s));
    if (!stopped_ && !thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    } else if (earliest) {
      cv_.notify_one();
    }
    return key;
  }

  // Forgets a registration; the state it held is released outside the timer's lock.
  void remove(const TimerKey& key) {
    std::shared_ptr<Context::State> released;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    released = std::move(it->second);
    pending_.erase(it);
  }

 private:
  struct Shutdown {
    deadlineTimer* timer;
    ~Shutdown() { timer->shutdown(); }
  };

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin()->first.first;
      if (Context::Clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      std::vector<std::shared_ptr<Context::State>> due;
      auto now = Context::Clock::now();
      while (!pending_.empty() && pending_.begin()->first.first <= now) {
        due.push_back(std::move(pending_.begin()->second));
        pending_.erase(pending_.begin());
      }
      lock.unlock();
      for (const auto& s : due) Context::end(s, ErrDeadlineExceeded);
      due.clear();  // a released context's callbacks go with it, outside the lock
      lock.lock();
    }
  }

  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::shared_ptr<Context::State>> pending_;  // guarded by mu_
  uint64_t nextSeq_ = 0;                                         // guarded by mu_
  bool stopped_ = false;                                         // guarded by mu_
  std::thread thread_;  // started with the first registration; joined by shutdown
};

Context Context::Background() { return Context(nullptr); }

Context Context::WithCancel() const { return child(std::nullopt); }

Context Context::WithTimeout(Clock::duration timeout) const {
  auto now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return child(Clock::time_point::max());
  return child(now + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) const { return child(deadline); }

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto c = std::make_shared<State>();
  c->deadline = deadline;
  if (s_) {
    checkDeadline();
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->deadline && (!c->deadline || *s_->deadline < *c->deadline)) c->deadline = s_->deadline;
    if (!s_->err.ok()) {
      c->err = s_->err;
      return Context(c);
    }
    auto& kids = s_->children;
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [](const std::weak_ptr<State>& w) { return w.expired(); }),
               kids.end());
    kids.push_back(c);
  }
  if (!c->deadline || *c->deadline == Clock::time_point::max()) return Context(c);
  if (*c->deadline <= Clock::now()) {
    end(c, ErrDeadlineExceeded);
    return Context(c);
  }
  // The parent may end the child meanwhile; registering under the child's lock keeps an ended
  // child out of the timer.
  std::lock_guard<std::mutex> lock(c->mu);
  if (c->err.ok()) c->timerKey = deadlineTimer::instance().add(*c->deadline, c);
  return Context(c);
}

void Context::end(const std::shared_ptr<State>& s, const Error& why) {
  std::vector<std::weak_ptr<State>> kids;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::optional<TimerKey> key;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->err.ok()) return;
    s->err = why;
    kids.swap(s->children);
    callbacks.swap(s->callbacks);
    key.swap(s->timerKey);
  }
  if (key) deadlineTimer::instance().remove(*key);
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : kids) {
    if (auto k = w.lock()) end(k, why);
  }
}

void Context::Cancel() const {
  if (s_) end(s_, ErrCanceled);
}

bool Context::checkDeadline() const {
  if (!s_ || !s_->deadline) return false;
  if (Clock::now() < *s_->deadline) return false;
  end(s_, ErrDeadlineExceeded);
  return true;
}

bool Context::Done() const { return !Err().ok(); }

Error Context::Err() const {
  if (!s_) return Error();
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->err.ok()) return s_->err;
  }
  checkDeadline();
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->err;
}

void Context::Wait() const {
  SYNCAGENT_ASSERT(s_ != nullptr, "Context::Background().Wait() would never return");
  WaitUntil(Clock::time_point::max());
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return WaitUntil(Clock::time_point::max());
  return WaitUntil(now + timeout);
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!s_) {
    SYNCAGENT_ASSERT(until != Clock::time_point::max(),
                     "waiting without limit on Context::Background() would never return");
    std::this_thread::sleep_until(until);
    return false;
  }
  Clock::time_point limit = until;
  if (s_->deadline && *s_->deadline < limit) limit = *s_->deadline;
  {
    std::unique_lock<std::mutex> lock(s_->mu);
    auto ended = [&] { return !s_->err.ok(); };
    if (limit == Clock::time_point::max()) {
      s_->cv.wait(lock, ended);
    } else {
      s_->cv.wait_until(lock, limit, ended);
    }
  }
  return Done();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!s_) return 0;
  if (!Done()) {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->err.ok()) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!s_ || id == 0) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace syncagent::util
