#include "util/context.h"

#include <algorithm>
#include <map>
#include <thread>

namespace syncagent::util {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;                                      // guarded by mu; set once
  std::optional<Clock::time_point> deadline;      // constant after construction
  std::vector<std::weak_ptr<State>> children;     // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t nextId = 1;                            // guarded by mu
};

Context Context::Background() { return Context(nullptr); }

Context Context::WithCancel() const { return child(std::nullopt); }

Context Context::WithTimeout(Clock::duration timeout) const {
  return child(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) const { return child(deadline); }

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto c = std::make_shared<State>();
  c->deadline = deadline;
  if (!s_) return Context(c);
  checkDeadline();
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->deadline && (!c->deadline || *s_->deadline < *c->deadline)) c->deadline = s_->deadline;
  if (!s_->err.ok()) {
    c->err = s_->err;
  } else {
    auto& kids = s_->children;
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [](const std::weak_ptr<State>& w) { return w.expired(); }),
               kids.end());
    kids.push_back(c);
  }
  return Context(c);
}

void Context::end(const std::shared_ptr<State>& s, const Error& why) {
  std::vector<std::weak_ptr<State>> kids;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->err.ok()) return;
    s->err = why;
    kids.swap(s->children);
    callbacks.swap(s->callbacks);
  }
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
  if (!s_) {
    // Background never ends; waiting on it is a programming error that would hang forever.
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    std::condition_variable().wait(lock, [] { return false; });
  }
  WaitUntil(Clock::time_point::max());
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return WaitUntil(Clock::time_point::max());
  return WaitUntil(now + timeout);
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!s_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  Clock::time_point limit = until;
  if (s_->deadline && *s_->deadline < limit) limit = *s_->deadline;
  {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (limit == Clock::time_point::max()) {
      s_->cv.wait(lock, [&] { return !s_->err.ok(); });
    } else {
      s_->cv.wait_until(lock, limit, [&] { return !s_->err.ok(); });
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
