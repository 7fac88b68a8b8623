// Events: what the agent reports to the desktop interface, and the process-wide queue they travel on.
//
// An `Event` is a text type ("folder-status", "scan-file-message", …) and a detail record; its JSON
// form is {"EventType": …, "Detail": {…}} with the record's field names as keys, in record order.
// Every sender in the agent writes to one `EventQueue` (`DefaultEventQueue()`); the control API's
// forwarding task is its only reader. The queue is unbounded. `Close` ends it for shutdown: later
// sends are dropped, readers get the events still queued and then nothing.
// Thread-safe: any number of senders and readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/folder_info.h"
#include "model/file_info.h"
#include "model/sync_config.h"
#include "model/sync_item.h"
#include "util/context.h"

namespace syncagent::core {

// The kind of an event (a text; not the integer kind of a sync-log row).
using EventType = std::string;
inline constexpr std::string_view EventTypeFolderStatus = "folder-status";
inline constexpr std::string_view EventTypeScanFileMessage = "scan-file-message";
inline constexpr std::string_view EventTypeHashFileMessage = "hash-file-message";
inline constexpr std::string_view EventTypeFileMessage = "file-message";
inline constexpr std::string_view EventTypeFileTransfer = "file-transfer";
inline constexpr std::string_view EventTypeSyncLog = "sync-log";

// Detail of "folder-status".
struct FolderStatusDetail {
  std::string LocalRootPath;
  FolderInfo Status;
  friend bool operator==(const FolderStatusDetail&, const FolderStatusDetail&) = default;
};

// Detail of "scan-file-message", "hash-file-message" and "file-message": a ready text line and a
// completion percentage (0 where the sender has none).
struct MessageDetail {
  std::string LocalRootPath;
  std::string Message;
  int64_t Progress = 0;
  friend bool operator==(const MessageDetail&, const MessageDetail&) = default;
};

// The stage of a user-requested transfer task in "file-transfer" events.
enum class TaskStage {
  Create,
  ComputeHash,
  Transferring,
  Pausing,
  Finish,
};

// The sent texts: "create", "compute-hash", "transferring", "pausing", "finish".
std::string_view ToString(TaskStage s);
// The value of a sent text; nullopt for a text this program never sends.
std::optional<TaskStage> ParseTaskStage(std::string_view text);

// Detail of "file-transfer".
struct TaskEventDetail {
  std::string LocalRootPath;  // empty for user-requested transfers
  int64_t TaskId = 0;
  model::Direction Direction = model::Direction::None;
  model::FileType FileType = model::FileTypeFile;
  std::string Src;
  std::string Dest;
  std::string Message;  // the pause reason ("pausing" only)
  TaskStage Stage = TaskStage::Create;
  int TaskProgress = 0;
  int64_t Speed = 0;
  int Progress = 0;
  friend bool operator==(const TaskEventDetail&, const TaskEventDetail&) = default;
};

using EventDetail =
    std::variant<FolderStatusDetail, MessageDetail, TaskEventDetail, model::AutoBackupLog>;

struct Event {
  EventType Type;
  EventDetail Detail;

  // {"EventType": Type, "Detail": record}.
  nlohmann::ordered_json ToJson() const;
  // The JSON form indented by two spaces (for log lines).
  std::string String() const;
};

Event NewFolderStatusEvent(std::string localRoot, FolderInfo info);
// An event of one of the three message types.
Event NewMessageEvent(std::string_view type, std::string localRoot, std::string message,
                      int64_t progress = 0);
Event NewTransferEvent(TaskEventDetail detail);
Event NewSyncLogEvent(model::AutoBackupLog row);

nlohmann::ordered_json ToJson(const FolderStatusDetail& v);
nlohmann::ordered_json ToJson(const MessageDetail& v);
nlohmann::ordered_json ToJson(const TaskEventDetail& v);
// A sync-log row with its field names as keys, in record order.
nlohmann::ordered_json ToJson(const model::AutoBackupLog& v);

class EventSender {
 public:
  virtual ~EventSender() = default;
  // Queues the event; dropped once the queue is closed.
  virtual void Send(Event event) = 0;
};

class EventReader {
 public:
  virtual ~EventReader() = default;
  // Waits for the oldest event. Nothing once the queue is closed and drained, or when `ctx` ends.
  virtual std::optional<Event> Read(const util::Context& ctx) = 0;
  // As Read, giving up after `timeout`.
  virtual std::optional<Event> ReadFor(std::chrono::milliseconds timeout) = 0;
};

class EventQueue : public EventSender, public EventReader {
 public:
  // Ends the queue: later sends are dropped, and readers wake up.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
};

std::shared_ptr<EventQueue> NewEventQueue();
// The one queue of the process.
std::shared_ptr<EventQueue> DefaultEventQueue();

}  // namespace syncagent::core
