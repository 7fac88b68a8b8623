// What each folder did since the agent started, kept from its events for the folder cards: when
// its last pass ended, how many entries it synced and how many bytes of files it moved, how many
// failed and the last failure's text.
//
// A pass ends when the folder's status turns from "scanning" to anything else. Each sync-log row
// of a folder (its event names the folder's root) counts as one entry synced, or one failure; a
// successful upload or download adds the size the file has on disk when its row arrives.
// The answer of `Json` is a list of {"LocalRootPath", "LastPassEnd" (Unix seconds, 0 for none),
// "Files", "Bytes", "Errors", "LastError"}, one per folder seen, by root.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/events.h"

namespace syncagent::api {

class ActivityBoard {
 public:
  // `now` gives Unix seconds; `sizeOf` the size of a local file (negative when it has none).
  explicit ActivityBoard(std::function<int64_t()> now = nullptr,
                         std::function<int64_t(const std::string&)> sizeOf = nullptr);

  void Observe(const core::Event& event);
  // The entries of the folders in `roots`.
  nlohmann::ordered_json Json(const std::set<std::string>& roots) const;

 private:
  struct Activity {
    bool scanning = false;
    int64_t lastPassEnd = 0, files = 0, bytes = 0, errors = 0;
    std::string lastError;
  };
  const std::function<int64_t()> now_;
  const std::function<int64_t(const std::string&)> sizeOf_;
  mutable std::mutex mu_;
  std::map<std::string, Activity> byRoot_;
};

}  // namespace syncagent::api
