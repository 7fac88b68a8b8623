/*
 * Checks how byte counts become progress events. A Progressbar takes each I/O step, stores the
 * change in its speed counter and reports percentage and speed at most once per second of that
 * counter. Two reporters put such reports, and the calls for new, paused and finished tasks, on an
 * event queue: one as structured details per task, the other as text lines with totals over the
 * tasks. Tests drain the queue afterwards and compare the events in order. Some set the clock by
 * hand, and the last one runs a throttled copy in real time.
 */
#include "core/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "i18n/i18n.h"
#include "util/io.h"

namespace syncagent::core {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// One hand-set time read by both a progress bar (steady clock) and its speed counter (Unix
// seconds), so that "a new second of the counter" and "a second since the last report" agree.
class FakeTime {
 public:
  void Set(std::chrono::milliseconds t) { ms_->store(t.count()); }
  Progressbar::Clock Steady() const {
    // The clock captures the shared pointer, not this object, so it stays valid and follows later
    // Set calls wherever it is stored.
    return [ms = ms_] { return SteadyTime(std::chrono::milliseconds(ms->load())); };
  }
  util::UnixSecondsClock Unix() const {
    // Integer division drops the milliseconds: 10'800 and 10'900 fall in the same second, 11'100
    // in the next.
    return [ms = ms_] { return 1'700'000'000 + ms->load() / 1000; };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> ms_ = std::make_shared<std::atomic<int64_t>>(10'000);
};

// A parent counter that only adds up what its children pass on.
class SummingCounter : public util::Speedometer {
 public:
  bool Store(int64_t n) override {
    total += n;
    return false;
  }
  int64_t Speed() override { return 0; }
  std::atomic<int64_t> total{0};
};

struct Report {
  int percentage;
  int64_t speed;
  friend bool operator==(const Report&, const Report&) = default;
};

// Every event queued so far, oldest first.
std::vector<Event> drain(EventQueue& q) {
  // A read with a zero timeout comes back empty once nothing is queued, so draining does not wait
  // for later events.
  std::vector<Event> out;
  while (auto e = q.ReadFor(0ms)) out.push_back(std::move(*e));
  return out;
}

// std::get throws when the event holds another kind of detail, so a wrong kind fails the test
// instead of being misread.
const MessageDetail& message(const Event& e) { return std::get<MessageDetail>(e.Detail); }
const TaskEventDetail& transfer(const Event& e) { return std::get<TaskEventDetail>(e.Detail); }

// Name is taken from the path: "dir/b.bin" gives "b.bin", which the transfer line shows while the
// hashing line shows the whole path. The default instruction New makes a task count; the reporters
// ignore one with None.
store::TaskItem item(int64_t id, std::string path, int64_t size,
                     model::Instruction instruction = model::Instruction::New) {
  store::TaskItem it;
  it.TaskId = id;
  it.Path = model::NewPath(path);
  it.Name = it.Path.GetFileName().String();
  it.Size = size;
  it.Instruction = instruction;
  it.Direction = model::Direction::Up;
  return it;
}

// A report needs a new second of the counter and also a changed percentage or a full second since
// the last report. At 11'100 the percentage went from 10 to 50, so 0.3 s is enough; at 12'050 it
// stayed at 50 and 0.95 s is too little. The speed of 166 at 13'300 is 500 bytes over the three
// seconds since second 10, rounded down.
TEST(ProgressbarTest, ReportsOnANewSecondWhenThePercentageMovedOrASecondPassed) {
  FakeTime time;
  std::vector<Report> reports;
  Progressbar bar(
      "f", model::Direction::Up, util::NewSpeedometer(nullptr, time.Unix()),
      [&](int p, int64_t s) {
        reports.push_back({p, s});
      },
      time.Steady());
  struct Step {
    std::chrono::milliseconds at;
    int64_t done, change;
    std::vector<Report> want;  // all reports so far
  };
  const Step steps[] = {
      {10'800ms, 100, 100, {{10, 0}}},             // a fresh counter opens its first second
      {10'900ms, 300, 200, {{10, 0}}},             // same second: nothing, however far it moved
      {11'100ms, 500, 200, {{10, 0}, {50, 500}}},  // next second, 0.3 s later, percentage moved
      {12'050ms, 500, 0, {{10, 0}, {50, 500}}},    // new second, same percentage, 0.95 s later
      {13'300ms, 500, 0, {{10, 0}, {50, 500}, {50, 166}}},     // same percentage, 2.2 s later
      {13'900ms, 1000, 500, {{10, 0}, {50, 500}, {50, 166}}},  // 100 % inside the same second
  };
  for (const Step& s : steps) {
    time.Set(s.at);
    bar.Update(1000, s.done, s.change);
    EXPECT_EQ(reports, s.want) << "at " << s.at.count() << " ms";
  }
  // This is the percentage of the last report, not of the last update: the 1000 of 1000 bytes came
  // within a second already reported.
  EXPECT_EQ(bar.LastPercentage(), 50);
}

TEST(ProgressbarTest, SizeZeroOrNegativeReportsZeroPercent) {
  for (int64_t total : {0, -1}) {
    FakeTime time;
    std::vector<int> reports;
    Progressbar bar(
        "empty", model::Direction::Down, util::NewSpeedometer(nullptr, time.Unix()),
        [&](int p, int64_t) { reports.push_back(p); }, time.Steady());
    auto io = bar.IOCallback();
    io(total, 0, 0);
    time.Set(12'000ms);
    // Five bytes of a total of 0 must not divide by zero. The step from 10'000 to 12'000 ms opens
    // a new second and is longer than one second, so the unchanged 0 is reported again.
    io(total, 5, 5);
    EXPECT_EQ(reports, (std::vector<int>{0, 0})) << "total " << total;
  }
}

TEST(ProgressbarTest, NewProgressbarReportsToTheReporterThenTheCallbackAndFeedsTheRoot) {
  auto queue = NewEventQueue();
  auto reporter = NewTransferProgress(queue, nullptr);
  auto root = std::make_shared<SummingCounter>();
  store::TaskSummaryInfo summary = item(7, "C:/data/a.bin", 400).Summary();
  std::vector<Report> then;
  auto bar =
      NewProgressbar(reporter, summary, TaskStage::Transferring, root, [&](int p, int64_t s) {
        then.push_back({p, s});
      });
  bar->Update(400, 100, 100);  // the counter's first store opens a second: a report
  bar->Update(400, 200, 100);  // almost surely the same second; if not, a second report
  // The root receives the changes, 100 + 100, whether or not an update led to a report; passing on
  // the done values would give 300.
  EXPECT_EQ(root->total.load(), 200);

  auto events = drain(*queue);
  ASSERT_FALSE(events.empty());
  // The number of reports depends on the real clock, but the queue and the callback must have seen
  // the same ones.
  ASSERT_EQ(events.size(), then.size());
  const TaskEventDetail& d = transfer(events[0]);
  EXPECT_EQ(events[0].Type, EventTypeFileTransfer);
  EXPECT_EQ(d.TaskId, 7);
  EXPECT_EQ(d.Src, "C:/data/a.bin");
  EXPECT_EQ(d.Stage, TaskStage::Transferring);
  EXPECT_EQ(d.TaskProgress, 25);
  // The speed is not known in advance, so the callback's value is compared with the one in the
  // event.
  EXPECT_EQ(then[0], (Report{25, d.Speed}));
}

// Restores the process-wide language after each test.
class LangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The language is shared by the whole process, so the old one is kept and put back even after
    // a failed test. The tests start from zh_CN because most expected texts are Chinese.
    saved_ = i18n::DefaultLang();
    i18n::SetDefaultLang("zh_CN");
  }
  void TearDown() override { i18n::SetDefaultLang(saved_); }
  std::string saved_;
};
using TransferProgressTest = LangTest;
using CopyProgressTest = LangTest;

// A call for a counted task gives one transfer event, in call order, while the task with
// instruction None gives no event. The scan line at the end shows the totals: one task of 2048
// bytes, hence 1/2 KB.
TEST_F(TransferProgressTest, EventsPerTheTaskLifecycle) {
  auto queue = NewEventQueue();
  auto p = NewTransferProgress(queue, util::NewSpeedometer());
  store::TaskItem a = item(3, "C:/up/a.txt", 2048);
  a.FileType = model::FileTypeFile;
  store::TaskItem skipped = item(4, "C:/up/same.txt", 1 << 20, model::Instruction::None);
  p->NoticeNewTask(a);
  p->NoticeNewTask(skipped);
  store::TaskSummaryInfo s = a.Summary();
  // PauseTask takes no percentage, so its event shows this stored 40 and not the 30 last passed to
  // ReportProgress.
  s.TransferProgress = 40;
  p->ReportProgress(s, TaskStage::ComputeHash, 30, 900);
  p->PauseTask(s, "network down");
  p->NoticeTaskFinish(s, false);
  p->NoticeTaskFinish(s, true);
  p->ScanMessage("C:/up");

  // Fields not set here, such as Dest, keep their defaults and are compared too, so an event that
  // filled them would fail.
  auto detail = [&](TaskStage stage, int progress, int64_t speed, std::string msg = "") {
    TaskEventDetail d;
    d.TaskId = 3;
    d.Direction = model::Direction::Up;
    d.FileType = model::FileTypeFile;
    d.Src = "C:/up/a.txt";
    d.Message = std::move(msg);
    d.Stage = stage;
    d.TaskProgress = progress;
    d.Speed = speed;
    return d;
  };
  const TaskEventDetail want[] = {
      detail(TaskStage::Create, 0, 0),
      detail(TaskStage::ComputeHash, 30, 900),
      detail(TaskStage::Pausing, 40, 0, "network down"),
      detail(TaskStage::Finish, 100, 0),  // a failed task still ends at 100 %
      detail(TaskStage::Finish, 100, 0),
  };
  auto events = drain(*queue);
  ASSERT_EQ(events.size(), std::size(want) + 1);
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(events[i].Type, EventTypeFileTransfer) << i;
    EXPECT_EQ(transfer(events[i]), want[i]) << i;
  }
  // Only the task that is not "none" was counted.
  EXPECT_EQ(events.back().Type, EventTypeScanFileMessage);
  EXPECT_EQ(message(events.back()), (MessageDetail{"", "[ 1/2 KB ] 扫描中: C:/up ", 0}));
}

TEST_F(CopyProgressTest, NoTasksReadsZeroOfZero) {
  auto queue = NewEventQueue();
  // Without a speed counter the overall speed in the lines reads 0 Byte/s.
  auto p = NewCopyProgress(queue, model::NewPath("D:/copy"), nullptr);
  store::TaskSummaryInfo s = item(1, "a.txt", 10).Summary();
  p->ReportProgress(s, TaskStage::Transferring, 50, 0);
  p->ScanMessage("sub");
  // A finish reported without any stored task must not divide by zero.
  p->NoticeTaskFinish(s, true);
  auto events = drain(*queue);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(message(events[0]),
            (MessageDetail{"D:/copy", "[ 0/0 0% - 0 Byte 0 Byte/s ] a.txt -- up: 0 Byte/s", 0}));
  EXPECT_EQ(message(events[1]), (MessageDetail{"D:/copy", "[ 0/0 Byte ] 扫描中: sub ", 0}));
  // The finish is still counted, giving 1 of 0 tasks, and the percentage stays at 0.
  EXPECT_TRUE(message(events[2]).Message.starts_with("[ 1/0 0% - ")) << message(events[2]).Message;
  EXPECT_TRUE(message(events[2]).Message.ends_with(" 0 Byte/s ] 成功 -- a.txt"))
      << message(events[2]).Message;
  EXPECT_EQ(message(events[2]).Progress, 0);
}

TEST_F(CopyProgressTest, TextLinesInBothLanguages) {
  struct Lang {
    const char* tag;
    const char* scanning;
    const char* success;
    const char* failure;
  };
  const Lang langs[] = {{"zh_CN", "扫描中", "成功", "失败"},
                        {"en_US", "scanning", "success", "failure"}};
  for (const Lang& lang : langs) {
    SCOPED_TRACE(lang.tag);
    i18n::SetDefaultLang(lang.tag);
    FakeTime time;
    auto root = util::NewSpeedometer(nullptr, time.Unix());
    root->Store(1024);
    time.Set(11'000ms);
    root->Store(1024);  // 2 KB over one second
    auto queue = NewEventQueue();
    auto p = NewCopyProgress(queue, model::NewPath("D:/copy"), root);

    store::TaskItem a = item(1, "dir/a.txt", 2048);
    store::TaskItem b = item(2, "dir/b.bin", 3 << 20);
    store::TaskItem none = item(3, "dir/same.txt", 999, model::Instruction::None);
    p->NoticeNewTask(a);
    p->NoticeNewTask(none);  // ignored: no count, no line
    p->NoticeNewTask(b);
    // Together with the two new tasks this makes the 4 in the lines below; the task with None is
    // not part of it.
    p->SetTotalTask(2);                         // two tasks left by a resumed session
    p->NoticeTaskFinish(none.Summary(), true);  // ignored
    // The 42 goes into the text, while the event's Progress is the share of finished tasks, still
    // 0 of 4.
    p->ReportProgress(b.Summary(), TaskStage::ComputeHash, 42, 0);
    // 1536 bytes per second is shown as 1 KB/s, with the half cut off.
    p->ReportProgress(b.Summary(), TaskStage::Transferring, 10, 1536);
    for (auto stage : {TaskStage::Create, TaskStage::Pausing, TaskStage::Finish}) {
      p->ReportProgress(b.Summary(), stage, 10, 1536);  // no line
    }
    p->PauseTask(b.Summary(), "network down");  // no line
    p->NoticeTaskFinish(a.Summary(), true);
    p->NoticeTaskFinish(b.Summary(), false);

    using S = std::string;
    struct Want {
      std::string_view type;
      std::string text;
      int64_t progress;
    };
    // The size in the lines is what is still to do. With both tasks open it is 2048 + 3145728
    // bytes, slightly over 3 MB and shown as 3.00 MB; once a is finished, the exact rest of b
    // shows as 3 MB. A failed task also counts as done and takes its size off, so the last line
    // reads 2/4 and 0 Byte.
    const Want want[] = {
        {EventTypeScanFileMessage, S("[ 1/2 KB ] ") + lang.scanning + ": dir/a.txt ", 0},
        {EventTypeScanFileMessage, S("[ 2/3.00 MB ] ") + lang.scanning + ": dir/b.bin ", 0},
        {EventTypeHashFileMessage, "[ 0/4 0% - 3.00 MB 2 KB/s ] dir/b.bin -- 计算文件散列值... 42%",
         0},
        {EventTypeFileMessage, "[ 0/4 0% - 3.00 MB 2 KB/s ] b.bin -- up: 1 KB/s", 0},
        {EventTypeFileMessage, S("[ 1/4 25% - 3 MB 2 KB/s ] ") + lang.success + " -- dir/a.txt",
         25},
        {EventTypeFileMessage, S("[ 2/4 50% - 0 Byte 2 KB/s ] ") + lang.failure + " -- dir/b.bin",
         50},
    };
    auto events = drain(*queue);
    ASSERT_EQ(events.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
      EXPECT_EQ(events[i].Type, want[i].type) << i;
      EXPECT_EQ(message(events[i]), (MessageDetail{"D:/copy", want[i].text, want[i].progress}))
          << i;
    }
  }
}

// Reporters are called from many workers at once: no count is lost.
TEST_F(CopyProgressTest, CountsFromManyThreads) {
  auto queue = NewEventQueue();
  auto p = NewCopyProgress(queue, model::NewPath("D:/copy"), nullptr);
  constexpr int kThreads = 4, kTasks = 250;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kTasks; i++) {
        // The formula gives the ids 1 to 1000 with no overlap between workers.
        store::TaskItem it = item(t * kTasks + i + 1, "f", 10);
        p->NoticeNewTask(it);
        p->NoticeTaskFinish(it.Summary(), true);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Removes the workers' own events so that the scan line sent next stands alone.
  drain(*queue);
  p->ScanMessage("end");
  auto events = drain(*queue);
  ASSERT_EQ(events.size(), 1u);
  // 4 * 250 tasks make 1000, and each finish took off the 10 bytes its task had added. A lost
  // update would show as another count or as a size other than 0.
  EXPECT_EQ(message(events[0]).Message, "[ 1000/0 Byte ] 扫描中: end ");
}

// A 20 MB copy written in throttled blocks over two to three seconds of the real clock, through
// the bar of a user-requested transfer: reports come about once a second, the percentage rises and
// the speed is measured.
TEST(ProgressbarRealClockTest, ThrottledCopyReportsAboutOncePerSecond) {
  constexpr int64_t kSize = 20 << 20, kBlock = 256 << 10;
  auto queue = NewEventQueue();
  auto root = util::NewSpeedometer();
  auto reporter = NewTransferProgress(queue, root);
  store::TaskSummaryInfo summary = item(9, "C:/big.bin", kSize).Summary();
  auto bar = NewProgressbar(reporter, summary, TaskStage::Transferring, root);
  auto io = bar->IOCallback();

  util::StringReader src(std::string(kSize, 'x'));
  util::StringWriter dst;
  std::vector<char> buf(kBlock);
  int64_t done = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.error().String();
    // A read of zero bytes marks the end of the source.
    if (*n == 0) break;
    auto err = dst.Write(buf.data(), *n);
    ASSERT_TRUE(err.ok()) << err.String();
    // The total is raised before the callback, which takes the bytes done so far including this
    // block, and then the block alone.
    done += static_cast<int64_t>(*n);
    io(kSize, done, static_cast<int64_t>(*n));
    std::this_thread::sleep_for(30ms);  // 80 blocks: about 2.4 s
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(dst.data().size(), static_cast<size_t>(kSize));

  auto events = drain(*queue);
  // At most one report per second of the counter: the seconds touched by the copy.
  ASSERT_GE(events.size(), 2u);
  // A copy of 2.4 s that starts late in a second can touch four of them, for example from 0.9 to
  // 3.3, hence the allowance of 2.
  EXPECT_LE(static_cast<double>(events.size()), elapsed + 2);
  // Starting at -1 lets a first report of 0 % pass.
  int last = -1;
  int64_t maxSpeed = 0;
  for (const Event& e : events) {
    const TaskEventDetail& d = transfer(e);
    EXPECT_GE(d.TaskProgress, last);
    EXPECT_LE(d.TaskProgress, 100);
    last = d.TaskProgress;
    maxSpeed = std::max(maxSpeed, d.Speed);
  }
  EXPECT_GT(maxSpeed, 0);
  // The root was given to the bar and was not written to directly, so its speed shows that the bar
  // passed the changes on.
  EXPECT_GT(root->Speed(), 0);
}

}  // namespace
}  // namespace syncagent::core
