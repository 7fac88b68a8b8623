// Progress reporting of transfer and copy tasks.
//
// A `Progress` reporter turns task reports into events: `NewTransferProgress` (user-requested
// transfers) sends one "file-transfer" event per report; `NewCopyProgress` (copy folders) keeps the
// counters of a folder's run and sends ready text lines ("scan-file-message", "file-message",
// "hash-file-message") with the catalogue's words in the current language.
// A `Progressbar` measures one stage of one task: it is fed the I/O callback's figures and reports
// about once a second (only when a new second of its speed counter starts, and then only if the
// percentage moved or a second has passed), with the speed of its counter.
// Thread-safe: reporters may be called from many workers at once (the counters are atomic; the
// values in one text line are read one after the other without a common lock). A progress bar
// belongs to one task and is used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/events.h"
#include "model/path.h"
#include "model/sync_item.h"
#include "store/task_item.h"
#include "util/speedometer.h"

namespace syncagent::core {

class Progress {
 public:
  virtual ~Progress() = default;

  // A task was stored (items with instruction "none" are ignored).
  virtual void NoticeNewTask(const store::TaskItem& item) = 0;
  // A task ended, successfully or not.
  virtual void NoticeTaskFinish(const store::TaskSummaryInfo& summary, bool success) = 0;
  // A task paused on a network error.
  virtual void PauseTask(const store::TaskSummaryInfo& summary, const std::string& message) = 0;
  // A progress bar's report: `percentage` 0..100 of `stage`, `speed` bytes per second.
  virtual void ReportProgress(const store::TaskSummaryInfo& summary, const TaskStage& stage,
                              int percentage, int64_t speed) = 0;
  // A directory listing or expansion progressed.
  virtual void ScanMessage(const std::string& text) = 0;
  // Tasks already stored by a resumed session.
  virtual void SetTotalTask(int64_t n) = 0;
};

std::shared_ptr<Progress> NewTransferProgress(std::shared_ptr<EventSender> events,
                                              std::shared_ptr<util::Speedometer> rootSpeed);
std::shared_ptr<Progress> NewCopyProgress(std::shared_ptr<EventSender> events,
                                          model::Path localRoot,
                                          std::shared_ptr<util::Speedometer> rootSpeed);

class Progressbar {
 public:
  using Callback = std::function<void(int percentage, int64_t speed)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Progressbar(std::string filename, model::Direction direction,
              std::shared_ptr<util::Speedometer> speedCounter, Callback callback,
              Clock now = std::chrono::steady_clock::now);

  // The I/O callback's figures: bytes in total, bytes done, bytes since the previous call.
  void Update(int64_t totalSize, int64_t nowSize, int64_t change);
  // Update as an I/O callback (the bar must outlive the callback's use).
  std::function<void(int64_t, int64_t, int64_t)> IOCallback();

  int LastPercentage() const { return progress_; }

 private:
  std::string filename_;
  model::Direction direction_;
  std::shared_ptr<util::Speedometer> speedCounter_;
  Callback callback_;
  Clock now_;
  int64_t totalSize_ = 0;
  int progress_ = 0;
  std::chrono::steady_clock::time_point lastSeen_{};
};

// A bar for one stage of one task of a session: its counter is a child of `rootSpeed`; each
// report goes to `reporter->ReportProgress(summary, stage, …)` and then to `then` when given.
std::unique_ptr<Progressbar> NewProgressbar(std::shared_ptr<Progress> reporter,
                                            const store::TaskSummaryInfo& summary,
                                            const TaskStage& stage,
                                            std::shared_ptr<util::Speedometer> rootSpeed,
                                            Progressbar::Callback then = nullptr);

}  // namespace syncagent::core
