/*
 * Runs one thread that reads events until the context is cancelled or the queue ends, showing each
 * to the observer, if there is one, and then queueing it as JSON for the clients. Start and Stop
 * move the thread object and set or cancel its context under mu_, but join outside the lock. The
 * task clears running_ itself, and its ended thread stays joinable until the next Start or Stop
 * joins it.
 */
#include "api/event_forwarder.h"

#include <system_error>

#include "platform/thread_name.h"
#include "util/log.h"

namespace syncagent::api {

EventForwarder::EventForwarder(std::shared_ptr<ClientContainer> clients,
                               std::function<void(const core::Event&)> observe)
    : clients_(std::move(clients)), observe_(std::move(observe)) {}

EventForwarder::~EventForwarder() { Stop(); }

bool EventForwarder::Start(std::shared_ptr<core::EventReader> reader) {
  std::thread ended;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    if (running_.load()) return false;
    ended = std::move(task_);  // a task that ended with its queue
    ctx_ = util::Context::Background().WithCancel();
    // Set before the thread is made: a task that ends at once clears it, and a store after that
    // would leave it true.
    running_ = true;
    try {
      task_ = std::thread([this, reader = std::move(reader), ctx = ctx_] { run(reader, ctx); });
      started = true;
    } catch (const std::system_error& e) {
      running_ = false;
      util::DefaultLogger().Errorf("event forwarding not started: %v", e.what());
    }
  }
  if (ended.joinable()) ended.join();
  return started;
}

void EventForwarder::Stop() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    ctx_.Cancel();
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

void EventForwarder::run(const std::shared_ptr<core::EventReader>& reader,
                         const util::Context& ctx) {
  platform::SetThreadName("event-forward");
  while (auto event = reader->Read(ctx)) {
    if (observe_) observe_(*event);
    try {
      // Texts from the file system need not be valid UTF-8: such bytes are replaced, not fatal.
      clients_->WriteMsg(
          event->ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    } catch (const std::exception& e) {
      util::DefaultLogger().Errorf("forwarding an event failed: %v", e.what());
    }
  }
  running_ = false;
}

}  // namespace syncagent::api
