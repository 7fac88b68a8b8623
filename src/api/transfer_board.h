// The latest report of each user-requested transfer task, kept from the "file-transfer" events
// so that the transfer list can show a task's stage, progress and speed to a page that was
// (re)loaded after the reports went out.
//
// Only tasks of user-requested transfers (events without a folder root) are kept; a task's entry
// goes when it reports "finish". The board holds at most `kMaxEntries` tasks: when full, the
// oldest reports make room (a task without an entry is listed from its stored row alone).
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/events.h"

namespace syncagent::api {

class TransferBoard {
 public:
  static constexpr size_t kMaxEntries = 10000;

  // Keeps the detail of a "file-transfer" event of a user-requested transfer; ignores the rest.
  void Observe(const core::Event& event);
  // The latest report of the task, if any.
  std::optional<core::TaskEventDetail> Latest(int64_t taskId) const;

 private:
  mutable std::mutex mu_;
  std::list<int64_t> order_;  // task ids, oldest report first
  struct Entry {
    core::TaskEventDetail detail;
    std::list<int64_t>::iterator at;
  };
  std::unordered_map<int64_t, Entry> byTask_;
};

}  // namespace syncagent::api
