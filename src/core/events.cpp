#include "core/events.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace syncagent::core {

using Json = nlohmann::ordered_json;

Json ToJson(const FolderStatusDetail& v) {
  return Json{{"LocalRootPath", v.LocalRootPath}, {"Status", ToJson(v.Status)}};
}

Json ToJson(const MessageDetail& v) {
  return Json{{"LocalRootPath", v.LocalRootPath}, {"Message", v.Message}, {"Progress", v.Progress}};
}

Json ToJson(const TaskEventDetail& v) {
  return Json{{"LocalRootPath", v.LocalRootPath},
              {"TaskId", v.TaskId},
              {"Direction", v.Direction},
              {"FileType", static_cast<int>(v.FileType)},
              {"Src", v.Src},
              {"Dest", v.Dest},
              {"Message", v.Message},
              {"Stage", v.Stage},
              {"TaskProgress", v.TaskProgress},
              {"Speed", v.Speed},
              {"Progress", v.Progress}};
}

Json ToJson(const model::AutoBackupLog& v) {
  return Json{{"ID", v.ID},
              {"EventState", v.EventState},
              {"CreatedAt", v.CreatedAt},
              {"Path", v.Path},
              {"Msg", v.Msg},
              {"SyncMode", v.SyncMode},
              {"FileType", static_cast<int>(v.FileType)},
              {"EventType", static_cast<int>(v.EventType)}};
}

Json Event::ToJson() const {
  Json detail = std::visit(
      [](const auto& d) -> Json { return core::ToJson(d); },
      Detail);
  return Json{{"EventType", Type}, {"Detail", std::move(detail)}};
}

std::string Event::String() const {
  try {
    return ToJson().dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::string("fail to marshal data: ") + e.what();
  }
}

Event NewFolderStatusEvent(std::string localRoot, FolderInfo info) {
  return Event{std::string(EventTypeFolderStatus),
               FolderStatusDetail{std::move(localRoot), std::move(info)}};
}

Event NewMessageEvent(std::string_view type, std::string localRoot, std::string message,
                      int64_t progress) {
  return Event{std::string(type), MessageDetail{std::move(localRoot), std::move(message), progress}};
}

Event NewTransferEvent(TaskEventDetail detail) {
  return Event{std::string(EventTypeFileTransfer), std::move(detail)};
}

Event NewSyncLogEvent(model::AutoBackupLog row) {
  return Event{std::string(EventTypeSyncLog), std::move(row)};
}

namespace {

class eventQueue final : public EventQueue {
 public:
  void Send(Event event) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      events_.push_back(std::move(event));
    }
    cond_.notify_one();
  }

  std::optional<Event> Read(const util::Context& ctx) override {
    // The wake-up holds only a weak reference, so a late cancellation is harmless.
    auto ended = std::make_shared<bool>(false);
    std::weak_ptr<State> weak = state_;
    uint64_t id = ctx.OnDone([weak, ended] {
      if (auto s = weak.lock()) {
        std::lock_guard<std::mutex> lock(s->mu);
        *ended = true;
        s->cond.notify_all();
      }
    });
    std::optional<Event> out;
    auto deadline = ctx.Deadline();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        auto ready = [&] { return *ended || closed_ || !events_.empty(); };
        if (deadline) {
          cond_.wait_until(lock, *deadline, ready);
        } else {
          cond_.wait(lock, ready);
        }
        if (*ended) break;
        if (!events_.empty()) {
          out = takeLocked();
          break;
        }
        if (closed_) break;
      }
      if (ctx.Done()) break;
    }
    ctx.RemoveOnDone(id);
    return out;
  }

  std::optional<Event> ReadFor(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    cond_.wait_for(lock, timeout, [&] { return closed_ || !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    return takeLocked();
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cond_.notify_all();
  }

  bool IsClosed() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cond;
  };

  Event takeLocked() {
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  // The mutex and condition live in a shared state so that a context's wake-up may outlive the
  // queue.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex& mu_ = state_->mu;
  std::condition_variable& cond_ = state_->cond;
  std::deque<Event> events_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace

std::shared_ptr<EventQueue> NewEventQueue() { return std::make_shared<eventQueue>(); }

std::shared_ptr<EventQueue> DefaultEventQueue() {
  static const std::shared_ptr<EventQueue> queue = NewEventQueue();
  return queue;
}

}  // namespace syncagent::core
