#include "core/pass_runner.h"

namespace syncagent::core {

namespace {

// True unless "idle" or "canceled".
bool busy(EngineStatus status) {
  switch (status) {
    case EngineStatus::Idle:
    case EngineStatus::Canceled:
      return false;
    case EngineStatus::Running:
    case EngineStatus::Canceling:
      return true;
  }
  return true;
}

}  // namespace

PassRunner::~PassRunner() { Shutdown(); }

void PassRunner::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::recursive_mutex> r(reportMu_);
    std::lock_guard<std::mutex> l(mu_);
    // Taking reportMu_ first waits out a report in progress on another thread, so no such call of
    // the old handler is still under way once it is cleared.
    handler_ = nullptr;
    if (cancel_) cancel_->Cancel();
    threads = std::move(finished_);
    finished_.clear();
    if (thread_.joinable()) threads.push_back(std::move(thread_));
  }
  // Joined with both locks released, because a pass that is still ending needs them in Finish.
  for (auto& t : threads) t.join();
}

void PassRunner::RegisterStatusChangeHandle(FolderEngine::StatusHandler handler) {
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(handler);
}

EngineStatus PassRunner::Status() {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}

bool PassRunner::IsBusy() {
  std::lock_guard<std::mutex> l(mu_);
  return busy(status_);
}

void PassRunner::setStatus(EngineStatus status) {
  {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
  }
  report(status);
}

void PassRunner::report(EngineStatus status) {
  FolderEngine::StatusHandler handler;
  {
    std::lock_guard<std::mutex> l(mu_);
    handler = handler_;
  }
  if (handler) handler(status);
}

bool PassRunner::Start(std::function<void(util::Context)> pass,
                       const std::function<void()>& atStart) {
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  std::thread previous;
  util::Context ctx = util::Context::Background().WithCancel();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (busy(status_)) {
      log_.Errorf("%v is busy (%v), pass not started", log_.Name(), ToString(status_));
      return false;
    }
    if (atStart) atStart();
    status_ = EngineStatus::Running;
    cancel_ = ctx;
    previous = std::move(thread_);
  }
  // The previous pass has reported its end; its thread has only to return. When this Start
  // comes from that thread (its status handler), the thread is joined later.
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) {
      std::lock_guard<std::mutex> l(mu_);
      finished_.push_back(std::move(previous));
    } else {
      previous.join();
    }
  }
  report(EngineStatus::Running);
  std::lock_guard<std::mutex> l(mu_);
  thread_ = std::thread([pass = std::move(pass), ctx] { pass(ctx); });
  return true;
}

void PassRunner::Stop() {
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  switch (Status()) {
    case EngineStatus::Idle:
      setStatus(EngineStatus::Canceled);
      break;
    case EngineStatus::Running: {
      std::lock_guard<std::mutex> l(mu_);
      status_ = EngineStatus::Canceling;
      if (cancel_) cancel_->Cancel();
    }
      report(EngineStatus::Canceling);
      log_.Infof("%v: stop asked", log_.Name());
      break;
    case EngineStatus::Canceling:
      log_.Infof("%v: already canceling", log_.Name());
      break;
    case EngineStatus::Canceled:
      report(EngineStatus::Canceled);
      break;
  }
}

void PassRunner::Finish() {
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  EngineStatus next = EngineStatus::Idle;
  {
    std::lock_guard<std::mutex> l(mu_);
    switch (status_) {
      case EngineStatus::Canceling:
        next = EngineStatus::Canceled;
        break;
      case EngineStatus::Running:
        next = EngineStatus::Idle;
        break;
      case EngineStatus::Idle:
      case EngineStatus::Canceled:
        log_.Errorf("%v: a pass ended in status %v", log_.Name(), ToString(status_));
        return;
    }
    status_ = next;
    cancel_.reset();
  }
  report(next);
}

}  // namespace syncagent::core
