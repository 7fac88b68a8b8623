#include "core/progress.h"

#include <utility>

#include "i18n/i18n.h"
#include "util/format.h"
#include "util/int64.h"
#include "util/readable.h"

namespace syncagent::core {

using namespace std::chrono_literals;

Progressbar::Progressbar(std::string filename, model::Direction direction,
                         std::shared_ptr<util::Speedometer> speedCounter, Callback callback,
                         Clock now)
    : filename_(std::move(filename)),
      direction_(std::move(direction)),
      speedCounter_(speedCounter ? std::move(speedCounter) : util::NewSpeedometer()),
      callback_(std::move(callback)),
      now_(now ? std::move(now) : Clock(std::chrono::steady_clock::now)) {}

// Every call adds its bytes to the speed counter, but most of the work is skipped unless a new
// second has opened. Bytes that arrive later in the same second are counted without a report, so
// LastPercentage can lag behind the real position.
void Progressbar::Update(int64_t totalSize, int64_t nowSize, int64_t change) {
  totalSize_ = totalSize;
  // Reports come at most once per second of the speed counter: the store that opens a new slot.
  if (!speedCounter_->Store(change)) return;
  // Multiplying before dividing keeps the integer result useful: 50 of 200 bytes gives 5000 / 200
  // = 25, where 50 / 200 would give 0. An unknown or empty total gives 0 and avoids a division by
  // zero.
  int percentage = totalSize > 0 ? static_cast<int>(nowSize * 100 / totalSize) : 0;
  auto now = now_();
  // An unchanged percentage is still reported after more than a second, so the speed of a large,
  // slow file keeps being refreshed.
  if (now - lastSeen_ > 1s || percentage != progress_) {
    lastSeen_ = now;
    progress_ = percentage;
    if (callback_) callback_(percentage, speedCounter_->Speed());
  }
}

std::function<void(int64_t, int64_t, int64_t)> Progressbar::IOCallback() {
  return [this](int64_t total, int64_t done, int64_t delta) { Update(total, done, delta); };
}

std::unique_ptr<Progressbar> NewProgressbar(std::shared_ptr<Progress> reporter,
                                            const store::TaskSummaryInfo& summary,
                                            const TaskStage& stage,
                                            std::shared_ptr<util::Speedometer> rootSpeed,
                                            Progressbar::Callback then) {
  // The closure holds its own copies of summary and stage, so the caller's may go away while the
  // bar lives. Fields such as the name and path therefore stay as they were when the bar was made.
  auto callback = [reporter = std::move(reporter), summary, stage, then = std::move(then)](
                      int percentage, int64_t speed) {
    if (reporter) reporter->ReportProgress(summary, stage, percentage, speed);
    if (then) then(percentage, speed);
  };
  return std::make_unique<Progressbar>(summary.Name, summary.Direction,
                                       util::NewSpeedometer(std::move(rootSpeed)),
                                       std::move(callback));
}

namespace {

// The state both reporters keep: where events go, the run's counters and the root speed counter.
class progressBase : public Progress {
 public:
  // With no root counter a dummy takes its place, so the text lines can ask for the speed without
  // a null check.
  progressBase(std::shared_ptr<EventSender> events, model::Path localRoot,
               std::shared_ptr<util::Speedometer> rootSpeed)
      : eventSender_(std::move(events)),
        localRootPath_(std::move(localRoot)),
        parentSpeedCounter_(rootSpeed ? std::move(rootSpeed)
                                      : std::make_shared<util::DummySpeedCounter>()) {}

  // "[ tasks/size ] scanning: text ".
  void ScanMessage(const std::string& text) override {
    // The template is translated before the text is put in, so the catalogue is asked for one
    // fixed key whatever the path is.
    std::string line =
        util::Format("[ %v/%v ] %v ", totalTaskNum_.Get(), util::ToReadable(totalFileSize_.Get()),
                     util::Format(i18n::Tr("扫描中: %v"), text));
    send(NewMessageEvent(EventTypeScanFileMessage, localRootPath_.String(), std::move(line)));
  }

  // Adds to the count instead of replacing it: with 2 tasks already noticed, a call with 5 gives
  // 7. Tasks noticed before or after a resumed session is loaded are thus both kept.
  void SetTotalTask(int64_t n) override { totalTaskNum_.Add(n); }

 protected:
  void send(Event event) {
    // Without a sender the event is dropped, while the counters go on as usual.
    if (eventSender_) eventSender_->Send(std::move(event));
  }
  // Counts a new task and its size.
  void countNewTask(const store::TaskItem& item) {
    totalTaskNum_.AddOne();
    totalFileSize_.Add(item.Size);
  }

  const std::shared_ptr<EventSender> eventSender_;
  util::Int64 totalFileSize_;
  util::Int64 totalTaskNum_;
  // Raised only by the copy reporter; together with totalTaskNum_ it gives the percentage of the
  // run.
  util::Int64 finishTaskNum_;
  const model::Path localRootPath_;
  const std::shared_ptr<util::Speedometer> parentSpeedCounter_;
};

// User-requested transfers: one "file-transfer" event per report.
class transferProgressImpl final : public progressBase {
 public:
  using progressBase::progressBase;

  void NoticeNewTask(const store::TaskItem& item) override {
    if (item.Instruction == model::Instruction::None) return;
    countNewTask(item);
    TaskEventDetail d;
    d.TaskId = item.TaskId;
    d.Direction = item.Direction;
    d.FileType = item.FileType;
    d.Src = item.Path.String();
    d.Stage = TaskStage::Create;
    send(NewTransferEvent(std::move(d)));
  }

  // Success and failure alike end at 100 %; the outcome is kept in the sync log.
  void NoticeTaskFinish(const store::TaskSummaryInfo& summary, bool /*success*/) override {
    send(NewTransferEvent(detailOf(summary, TaskStage::Finish, 100, 0)));
  }

  void PauseTask(const store::TaskSummaryInfo& summary, const std::string& message) override {
    TaskEventDetail d = detailOf(summary, TaskStage::Pausing, summary.TransferProgress, 0);
    d.Message = message;
    send(NewTransferEvent(std::move(d)));
  }

  void ReportProgress(const store::TaskSummaryInfo& summary, const TaskStage& stage, int percentage,
                      int64_t speed) override {
    send(NewTransferEvent(detailOf(summary, stage, percentage, speed)));
  }

 private:
  static TaskEventDetail detailOf(const store::TaskSummaryInfo& s, TaskStage stage, int percentage,
                                  int64_t speed) {
    TaskEventDetail d;
    d.TaskId = s.TaskId;
    d.Direction = s.Direction;
    d.FileType = s.FileType;
    d.Src = s.Path;
    d.Stage = stage;
    d.TaskProgress = percentage;
    d.Speed = speed;
    return d;
  }
};

// Copy folders: counters of the folder's run and ready text lines.
class copyProgressImpl final : public progressBase {
 public:
  using progressBase::progressBase;

  void NoticeNewTask(const store::TaskItem& item) override {
    if (item.Instruction == model::Instruction::None) return;
    countNewTask(item);
    ScanMessage(item.Path.String());
  }

  // totalFileSize_ then holds the bytes still to go.
  void NoticeTaskFinish(const store::TaskSummaryInfo& summary, bool success) override {
    if (summary.Instruction == model::Instruction::None) return;
    finishTaskNum_.AddOne();
    totalFileSize_.Subtract(summary.Size);
    std::string line =
        util::Format("%v %v -- %v", head(), i18n::Tr(success ? "成功" : "失败"), summary.Path);
    send(NewMessageEvent(EventTypeFileMessage, localRootPath_.String(), std::move(line),
                         finishedPercentage()));
  }

  // A paused task sends nothing and leaves the counters alone; it stays among the unfinished ones.
  void PauseTask(const store::TaskSummaryInfo&, const std::string&) override {}

  void ReportProgress(const store::TaskSummaryInfo& summary, const TaskStage& stage, int percentage,
                      int64_t speed) override {
    switch (stage) {
      case TaskStage::Transferring: {
        std::string line = util::Format("%v %v -- %v: %v/s", head(), summary.Name,
                                        summary.Direction, util::ToReadable(speed));
        send(NewMessageEvent(EventTypeFileMessage, localRootPath_.String(), std::move(line),
                             finishedPercentage()));
        return;
      }
      case TaskStage::ComputeHash: {
        std::string line =
            util::Format("%v %v -- 计算文件散列值... %v%%", head(), summary.Path, percentage);
        send(NewMessageEvent(EventTypeHashFileMessage, localRootPath_.String(), std::move(line)));
        return;
      }
      case TaskStage::Create:
      case TaskStage::Pausing:
      case TaskStage::Finish:
        return;
    }
  }

 private:
  // Finished tasks in percent of all tasks; 0 while there are none.
  int64_t finishedPercentage() const {
    // Read once, so that the zero test and the division use the same value while other workers add
    // tasks. The result is rounded down: 2 of 3 gives 66, and 100 appears only when the finished
    // count has caught up with the total.
    int64_t total = totalTaskNum_.Get();
    return total == 0 ? 0 : finishTaskNum_.Get() * 100 / total;
  }
  // "[ finished/total percent% - remaining speed/s ]".
  std::string head() const {
    return util::Format("[ %v/%v %v%% - %v %v/s ]", finishTaskNum_.Get(), totalTaskNum_.Get(),
                        finishedPercentage(), util::ToReadable(totalFileSize_.Get()),
                        util::ToReadable(parentSpeedCounter_->Speed()));
  }
};

}  // namespace

std::shared_ptr<Progress> NewTransferProgress(std::shared_ptr<EventSender> events,
                                              std::shared_ptr<util::Speedometer> rootSpeed) {
  // Transfers have no folder root, so a scan message from this reporter carries a default path.
  return std::make_shared<transferProgressImpl>(std::move(events), model::Path(),
                                                std::move(rootSpeed));
}

std::shared_ptr<Progress> NewCopyProgress(std::shared_ptr<EventSender> events,
                                          model::Path localRoot,
                                          std::shared_ptr<util::Speedometer> rootSpeed) {
  return std::make_shared<copyProgressImpl>(std::move(events), std::move(localRoot),
                                            std::move(rootSpeed));
}

}  // namespace syncagent::core
