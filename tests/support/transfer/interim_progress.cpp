// Interim definitions of the progress bar and the transfer reporter declared in core/progress.h,
// for the transfer tests until the core library carries its own. Built only while
// src/core/progress.cpp does not exist (tests/support/CMakeLists.txt), and weak, so that the
// core library's definitions win wherever both are linked.
#include <memory>

#include "core/progress.h"

namespace syncagent::core {

// Takes its arguments by value and moves them into the members. The callback may be empty, since
// Update tests it before the call, but the speed counter and the clock are used there unchecked,
// so both must be set.
__attribute__((weak)) Progressbar::Progressbar(std::string filename, model::Direction direction,
                                               std::shared_ptr<util::Speedometer> speedCounter,
                                               Callback callback, Clock now)
    : filename_(std::move(filename)),
      direction_(std::move(direction)),
      speedCounter_(std::move(speedCounter)),
      callback_(std::move(callback)),
      now_(std::move(now)) {}

// Runs after each piece of I/O and thins the calls down to the reports worth sending. The total is
// stored even when the rest is skipped.
__attribute__((weak)) void Progressbar::Update(int64_t totalSize, int64_t nowSize,
                                               int64_t change) {
  totalSize_ = totalSize;
  // A false answer from the speed counter ends the update here, so neither the percentage nor the
  // time of the last report moves.
  if (!speedCounter_->Store(change)) return;
  // Multiplying before dividing keeps the integer result useful: 1 of 3 bytes gives 100 / 3 = 33,
  // where dividing first would give 0. A total of zero or less yields 0 and avoids the division.
  int percentage = totalSize > 0 ? static_cast<int>(nowSize * 100 / totalSize) : 0;
  auto t = now_();
  // A new percentage is reported at once. An unchanged one is repeated only when more than a
  // second has passed since the last report, so the speed shown stays fresh during a long
  // transfer.
  if (t - lastSeen_ > std::chrono::seconds(1) || percentage != progress_) {
    lastSeen_ = t;
    progress_ = percentage;
    if (callback_) callback_(percentage, speedCounter_->Speed());
  }
}

// The returned function holds a plain pointer to this bar, so the bar must outlive each use of it.
__attribute__((weak)) std::function<void(int64_t, int64_t, int64_t)> Progressbar::IOCallback() {
  return [this](int64_t total, int64_t done, int64_t change) { Update(total, done, change); };
}

// Gives the bar its own speedometer, created from the root one. The callback keeps copies of the
// summary and stage, so its reports carry the values from creation time, not later changes.
__attribute__((weak)) std::unique_ptr<Progressbar> NewProgressbar(
    std::shared_ptr<Progress> reporter, const store::TaskSummaryInfo& summary,
    const TaskStage& stage, std::shared_ptr<util::Speedometer> rootSpeed,
    Progressbar::Callback then) {
  return std::make_unique<Progressbar>(
      summary.Name, summary.Direction, util::NewSpeedometer(std::move(rootSpeed)),
      [reporter, summary, stage, then](int percentage, int64_t speed) {
        // The reporter is required and goes first; the extra callback is optional.
        reporter->ReportProgress(summary, stage, percentage, speed);
        if (then) then(percentage, speed);
      });
}

namespace {

// Sends one "file-transfer" event per report.
class interimTransferProgress final : public Progress {
 public:
  explicit interimTransferProgress(std::shared_ptr<EventSender> events)
      : events_(std::move(events)) {}
  void NoticeNewTask(const store::TaskItem&) override {}
  void NoticeTaskFinish(const store::TaskSummaryInfo& s, bool) override {
    send(s, std::string(TaskStageFinish), 100, 0, "");
  }
  // Keeps the progress stored in the summary instead of resetting it, and is the one report that
  // passes a message on.
  void PauseTask(const store::TaskSummaryInfo& s, const std::string& message) override {
    send(s, std::string(TaskStagePausing), s.TransferProgress, 0, message);
  }
  void ReportProgress(const store::TaskSummaryInfo& s, const TaskStage& stage, int p,
                      int64_t speed) override {
    send(s, stage, p, speed, "");
  }
  void ScanMessage(const std::string&) override {}
  void SetTotalTask(int64_t) override {}

 private:
  // The public reports that produce an event all come through here, so the event's fields are
  // filled in one place.
  void send(const store::TaskSummaryInfo& s, const TaskStage& stage, int p, int64_t speed,
            const std::string& message) {
    TaskEventDetail d;
    d.TaskId = s.TaskId;
    d.Direction = s.Direction;
    d.FileType = s.FileType;
    d.Src = s.Path;
    d.Message = message;
    d.Stage = stage;
    d.TaskProgress = p;
    d.Speed = speed;
    events_->Send(NewTransferEvent(d));
  }
  std::shared_ptr<EventSender> events_;
};

}  // namespace

__attribute__((weak)) std::shared_ptr<Progress> NewTransferProgress(
    std::shared_ptr<EventSender> events, std::shared_ptr<util::Speedometer>) {
  return std::make_shared<interimTransferProgress>(std::move(events));
}

}  // namespace syncagent::core
