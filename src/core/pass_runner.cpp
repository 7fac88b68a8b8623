/*
 * Runs one pass at a time on its own thread and moves the status through start, stop and end. Each
 * change is made under mu_ and then reported with mu_ released but the recursive reportMu_ still
 * held, so a handler may call back into the runner on the same thread. Stop only asks: the status
 * settles when the pass calls Finish. A finished thread stays in thread_ until the next Start or
 * Shutdown collects it.
 */
#include "core/pass_runner.h"

namespace syncagent::core {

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

void PassRunner::RegisterStatusChangeHandle(MergeEngine::StatusHandler handler) {
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(handler);
}

MergeEngineStatus PassRunner::Status() {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}

bool PassRunner::IsBusy() {
  std::lock_guard<std::mutex> l(mu_);
  return status_ != MergeEngineIdle && status_ != MergeEngineCanceled;
}

void PassRunner::setStatus(std::string_view status) {
  {
    std::lock_guard<std::mutex> l(mu_);
    status_ = std::string(status);
  }
  report(std::string(status));
}

void PassRunner::report(const MergeEngineStatus& status) {
  MergeEngine::StatusHandler handler;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The copy stays callable after mu_ is released, even if the handler registers another one
    // while it runs.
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
    if (status_ != MergeEngineIdle && status_ != MergeEngineCanceled) {
      log_.Errorf("%v is busy (%v), pass not started", log_.Name(), status_);
      return false;
    }
    // This runs with mu_ held, which is not recursive, so atStart must not call Status or IsBusy.
    if (atStart) atStart();
    status_ = std::string(MergeEngineRunning);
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
  // The handler may call Stop here, before the thread exists. The pass then starts with a canceled
  // context and still has to call Finish.
  report(std::string(MergeEngineRunning));
  std::lock_guard<std::mutex> l(mu_);
  // thread_ was emptied above; assigning to a joinable std::thread would terminate the process.
  // Even a very short pass cannot report its end too early, since its Finish waits for reportMu_
  // at least until this Start returns.
  thread_ = std::thread([pass = std::move(pass), ctx] { pass(ctx); });
  return true;
}

void PassRunner::Stop() {
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  MergeEngineStatus status = Status();
  if (status == MergeEngineIdle) {
    setStatus(MergeEngineCanceled);
  } else if (status == MergeEngineRunning) {
    {
      std::lock_guard<std::mutex> l(mu_);
      status_ = std::string(MergeEngineCanceling);
      if (cancel_) cancel_->Cancel();
    }
    report(std::string(MergeEngineCanceling));
    log_.Infof("%v: stop asked", log_.Name());
  } else if (status == MergeEngineCanceling) {
    log_.Infof("%v: already canceling", log_.Name());
  } else {
    report(std::string(MergeEngineCanceled));
  }
}

void PassRunner::Finish() {
  std::lock_guard<std::recursive_mutex> r(reportMu_);
  MergeEngineStatus next;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (status_ == MergeEngineCanceling) {
      // A stop wins even if the pass had done all its work before noticing it.
      next = std::string(MergeEngineCanceled);
    } else if (status_ == MergeEngineRunning) {
      next = std::string(MergeEngineIdle);
    } else {
      log_.Errorf("%v: a pass ended in status %v", log_.Name(), status_);
      return;
    }
    status_ = next;
    cancel_.reset();
  }
  report(next);
}

}  // namespace syncagent::core
