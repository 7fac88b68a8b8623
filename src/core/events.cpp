/*
 * Turns events into JSON and carries them from senders to readers. The factory functions pair a
 * type text with a detail record, and Event::ToJson later picks the conversion by the record the
 * variant holds. The queue wraps a util::Queue of optional events, in which an empty element is
 * the end mark: Close adds it, and each reader that meets it passes it on. One mutex covers the
 * closed flag and the sends that depend on it, which keeps the mark behind the events.
 */
#include "core/events.h"

#include <mutex>
#include <utility>

#include "i18n/i18n.h"
#include "util/assert.h"
#include "util/queue.h"

namespace syncagent::core {

using Json = nlohmann::ordered_json;

std::string_view ToString(TaskStage s) {
  switch (s) {
    case TaskStage::Create:
      return "create";
    case TaskStage::ComputeHash:
      return "compute-hash";
    case TaskStage::Transferring:
      return "transferring";
    case TaskStage::Pausing:
      return "pausing";
    case TaskStage::Finish:
      return "finish";
  }
  // Reached only by a value outside the enumeration. A new stage needs a case above and a place in
  // the list ParseTaskStage walks.
  util::AssertFail("unknown task stage");
}

std::optional<TaskStage> ParseTaskStage(std::string_view text) {
  for (TaskStage s : {TaskStage::Create, TaskStage::ComputeHash, TaskStage::Transferring,
                      TaskStage::Pausing, TaskStage::Finish}) {
    // Comparing with ToString keeps the texts in one place; the match is exact, letter case
    // included.
    if (ToString(s) == text) return s;
  }
  return std::nullopt;
}

Json ToJson(const FolderStatusDetail& v) {
  return Json{{"LocalRootPath", v.LocalRootPath}, {"Status", ToJson(v.Status)}};
}

Json ToJson(const MessageDetail& v) {
  return Json{{"LocalRootPath", v.LocalRootPath}, {"Message", v.Message}, {"Progress", v.Progress}};
}

Json ToJson(const TaskEventDetail& v) {
  return Json{{"LocalRootPath", v.LocalRootPath},
              {"TaskId", v.TaskId},
              {"Direction", std::string(model::ToString(v.Direction))},
              {"FileType", static_cast<int>(v.FileType)},
              {"Src", v.Src},
              {"Dest", v.Dest},
              {"Message", v.Message},
              {"Stage", std::string(ToString(v.Stage))},
              {"TaskProgress", v.TaskProgress},
              {"Speed", v.Speed},
              {"Progress", v.Progress}};
}

Json ToJson(const model::AutoBackupLog& v) {
  return Json{{"ID", v.ID},
              {"EventState", v.EventState},
              {"CreatedAt", v.CreatedAt},
              {"Path", v.Path},
              {"Msg", i18n::TrMessage(v.Msg)},  // kept as made, shown in the current language
              {"SyncMode", v.SyncMode},
              {"FileType", static_cast<int>(v.FileType)},
              {"EventType", static_cast<int>(v.EventType)},
              {"LocalRootPath", v.LocalRootPath}};
}

Json Event::ToJson() const {
  // The core:: prefix is needed: inside this member the plain name would find Event::ToJson, which
  // takes no argument.
  Json detail = std::visit(
      [](const auto& d) -> Json { return core::ToJson(d); },
      Detail);
  return Json{{"EventType", Type}, {"Detail", std::move(detail)}};
}

std::string Event::String() const {
  // dump throws on a string that is not valid UTF-8, such as a path in another encoding; the
  // caller then gets the error text instead of JSON.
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

// The events travel on a util::Queue; `Close` appends one end mark, which every reader that
// meets it puts back for the next one, so all readers see the end after the remaining events.
class eventQueue final : public EventQueue {
 public:
  void Send(Event event) override {
    // The flag test and the send share one lock; otherwise Close could put its mark in between,
    // and this event would land behind it.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    queue_.Send(std::move(event));
  }

  std::optional<Event> Read(const util::Context& ctx) override { return unmark(queue_.Read(ctx)); }

  std::optional<Event> ReadFor(std::chrono::milliseconds timeout) override {
    return unmark(queue_.ReadFor(timeout));
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.Send(std::nullopt);
  }

  bool IsClosed() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  // Flattens the two levels of a read: outer empty means nothing was read, inner empty is the end
  // mark. Both come out as nullopt, so a timed-out ReadFor and an ended queue look alike to the
  // caller.
  std::optional<Event> unmark(std::optional<std::optional<Event>> read) {
    if (!read) return std::nullopt;  // nothing in time, or the context ended
    // Putting the mark back at the tail keeps the order, since Send lets no event follow it. With
    // two readers waiting, the first returns the mark and the second then wakes on it.
    if (!*read) queue_.Send(std::nullopt);  // the end mark stays for the other readers
    return std::move(*read);
  }

  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  util::Queue<std::optional<Event>> queue_;
};

}  // namespace

std::shared_ptr<EventQueue> NewEventQueue() { return std::make_shared<eventQueue>(); }

std::shared_ptr<EventQueue> DefaultEventQueue() {
  // Initialised once, on the first call, even when several threads make it together.
  static const std::shared_ptr<EventQueue> queue = NewEventQueue();
  return queue;
}

}  // namespace syncagent::core
