// The one task of the process that forwards events to the websocket clients: it reads every event
// of the event queue and queues its JSON form on every connected client (ClientContainer). Events
// read while no client is connected are dropped; earlier events are never replayed.
//
// `Start` starts the task unless one is running already, so that logging in again does not add a
// second reader; the task runs until `Stop`, or until the queue is closed and drained. A failure
// to encode or queue one event is logged and the task goes on.
// Thread-safety: `Start`, `Stop` and `Running` from any thread but the task's own. The destructor
// stops and joins the task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "api/ws_clients.h"
#include "core/events.h"
#include "util/context.h"

namespace syncagent::api {

class EventForwarder {
 public:
  // `observe`, when given, sees every event before it is forwarded (on the task's thread): the
  // boards and the metrics count them.
  explicit EventForwarder(std::shared_ptr<ClientContainer> clients,
                          std::function<void(const core::Event&)> observe = nullptr);
  ~EventForwarder();
  EventForwarder(const EventForwarder&) = delete;
  EventForwarder& operator=(const EventForwarder&) = delete;

  // Starts forwarding from `reader`; false (and nothing changes) when a task is running already.
  bool Start(std::shared_ptr<core::EventReader> reader);
  // Ends the task and waits for it. Idempotent.
  void Stop();
  bool Running() const { return running_.load(); }

 private:
  void run(const std::shared_ptr<core::EventReader>& reader, const util::Context& ctx);

  const std::shared_ptr<ClientContainer> clients_;
  const std::function<void(const core::Event&)> observe_;
  std::mutex mu_;
  std::thread task_;                                 // guarded by mu_
  util::Context ctx_ = util::Context::Background();  // guarded by mu_; ends the current task
  std::atomic<bool> running_{false};
};

}  // namespace syncagent::api
