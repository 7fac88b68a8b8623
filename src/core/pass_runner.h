// The status machine and the pass thread both engines of a folder share (the two-way engine and
// the copy engine): one pass at a time, run on a thread the runner owns and joins.
//
// Status: "idle" → "running" (Start) → "idle" when the pass calls Finish, or → "canceling"
// (Stop) → "canceled" at Finish. Stop while "idle" gives "canceled" at once; Stop while
// "canceled" reports "canceled" again. Status and the pass's cancel handle change under one lock;
// every change is reported to the single status handler in the order it happened, outside that
// lock, so the handler may call IsBusy. A Start while busy is logged and ignored.
// Thread-safety: every operation may be called from any thread, the status handler's included.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/folder_engine.h"
#include "util/context.h"
#include "util/log.h"

namespace syncagent::core {

class PassRunner {
 public:
  explicit PassRunner(util::Logger log) : log_(std::move(log)) {}
  // Shutdown, if the owner has not called it.
  ~PassRunner();
  PassRunner(const PassRunner&) = delete;
  PassRunner& operator=(const PassRunner&) = delete;

  void RegisterStatusChangeHandle(FolderEngine::StatusHandler handler);
  EngineStatus Status();
  // True unless "idle" or "canceled".
  bool IsBusy();

  // Starts `pass` on a new thread, with a context that Stop cancels, unless a pass is under way
  // (then false). `atStart` runs under the status lock as the status becomes "running", before
  // anything is reported: what it resets cannot be set again by the new pass before it.
  bool Start(std::function<void(util::Context)> pass, const std::function<void()>& atStart = {});
  void Stop();
  // Ends the pass; the pass calls it once, as its last status change.
  void Finish();

  // Cancels a pass under way, drops every later report and joins the pass thread. The owner
  // calls it first in its destructor: the pass uses the owner's members.
  void Shutdown();

 private:
  void setStatus(EngineStatus status);
  void report(EngineStatus status);

  util::Logger log_;
  // Taken before mu_ by every status change, held while reporting so reports keep their order.
  std::recursive_mutex reportMu_;
  std::mutex mu_;  // guards status_, cancel_, handler_, thread_, finished_
  EngineStatus status_{EngineStatus::Idle};
  std::optional<util::Context> cancel_;
  FolderEngine::StatusHandler handler_;
  std::thread thread_;
  std::vector<std::thread> finished_;  // pass threads that ended on their own thread's call
};

}  // namespace syncagent::core
