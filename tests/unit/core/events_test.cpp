/*
 * Checks events from the texts of their enum values through their JSON form to the queue that
 * carries them between threads. Events are built by the factory functions, turned into ordered
 * JSON and compared by key order and selected values. The queue tests send message events and read
 * them back, with a timeout or under a context, and close or cancel while readers wait. The
 * display language is process-wide, so the test that changes it sets zh_CN again.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "i18n/i18n.h"

namespace syncagent::core {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Iterating ordered_json gives the keys in insertion order, where the default json type would sort
// them, so the result can prove the order of the record.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(StateTextTest, FolderStatusAndTaskStageRoundTripThroughTheirTexts) {
  const std::pair<FolderStatus, std::string_view> statuses[] = {
      {FolderStatus::Listening, "listening"},   {FolderStatus::Scanning, "scanning"},
      {FolderStatus::Stopping, "stopping"},     {FolderStatus::Stopped, "stopped"},
      {FolderStatus::Destroying, "destroying"}, {FolderStatus::Destroyed, "destroyed"}};
  for (const auto& [value, text] : statuses) {
    EXPECT_EQ(ToString(value), text);
    EXPECT_EQ(ParseFolderStatus(text), value) << text;
    FolderInfo info;
    info.FolderStatus = value;
    EXPECT_EQ(ToJson(info)["FolderStatus"], text);
  }
  const std::pair<TaskStage, std::string_view> stages[] = {
      {TaskStage::Create, "create"},
      {TaskStage::ComputeHash, "compute-hash"},
      {TaskStage::Transferring, "transferring"},
      {TaskStage::Pausing, "pausing"},
      {TaskStage::Finish, "finish"}};
  for (const auto& [value, text] : stages) {
    EXPECT_EQ(ToString(value), text);
    EXPECT_EQ(ParseTaskStage(text), value) << text;
    TaskEventDetail d;
    d.Stage = value;
    EXPECT_EQ(ToJson(d)["Stage"], text);
  }
  // Parsing matches letter case and the whole text: "Listening" fails though "listening" parses,
  // and "finished" fails though "finish" parses. An unknown text gives an empty optional, not some
  // default value.
  for (std::string_view unknown : {"", "Listening", "running", "finished"}) {
    EXPECT_FALSE(ParseFolderStatus(unknown).has_value()) << unknown;
    EXPECT_FALSE(ParseTaskStage(unknown).has_value()) << unknown;
  }
}

TEST(EventJsonTest, EveryDetailHasItsKeysInRecordOrder) {
  FolderInfo info;
  info.LocalRootPath = "/home/u/docs";
  info.FolderStatus = FolderStatus::Listening;
  TaskEventDetail task;
  task.TaskId = 7;
  task.Direction = model::Direction::Up;
  task.Stage = TaskStage::Transferring;
  model::AutoBackupLog row;
  row.ID = 3;
  row.Path = "a/b.txt";
  struct Case {
    Event event;
    std::string type;
    std::vector<std::string> keys;
  };
  // Keep the order of the rows: the checks after the loop pick events by index, such as 0 for the
  // folder status, 2 for the hash message and 4 for the transfer.
  const Case cases[] = {
      {NewFolderStatusEvent("/home/u/docs", info), "folder-status", {"LocalRootPath", "Status"}},
      {NewMessageEvent(EventTypeScanFileMessage, "/r", "扫描 a", 0),
       "scan-file-message",
       {"LocalRootPath", "Message", "Progress"}},
      {NewMessageEvent(EventTypeHashFileMessage, "/r", "a", 40),
       "hash-file-message",
       {"LocalRootPath", "Message", "Progress"}},
      {NewMessageEvent(EventTypeFileMessage, "/r", "a", 100),
       "file-message",
       {"LocalRootPath", "Message", "Progress"}},
      {NewTransferEvent(task),
       "file-transfer",
       {"LocalRootPath", "TaskId", "Direction", "FileType", "Src", "Dest", "Message", "Stage",
        "TaskProgress", "Speed", "Progress"}},
      {NewSyncLogEvent(row),
       "sync-log",
       {"ID", "EventState", "CreatedAt", "Path", "Msg", "SyncMode", "FileType", "EventType",
        "LocalRootPath"}},
  };
  for (const Case& c : cases) {
    Json j = c.event.ToJson();
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"EventType", "Detail"})) << c.type;
    EXPECT_EQ(j["EventType"], c.type);
    EXPECT_EQ(keysOf(j["Detail"]), c.keys) << c.type;
  }
  Json status = cases[0].event.ToJson()["Detail"]["Status"];
  EXPECT_EQ(status["LocalRootPath"], "/home/u/docs");
  EXPECT_EQ(status["FolderStatus"], "listening");
  EXPECT_TRUE(status["ExcludePaths"].is_array());
  Json t = cases[4].event.ToJson()["Detail"];
  EXPECT_EQ(t["TaskId"], 7);
  EXPECT_EQ(t["Direction"], "up");
  EXPECT_EQ(t["Stage"], "transferring");
  EXPECT_EQ(cases[2].event.ToJson()["Detail"]["Progress"], 40);
  EXPECT_EQ(cases[5].event.ToJson()["Detail"]["Path"], "a/b.txt");
  // A sync-log message is kept as it was made and shown in the language of the moment.
  model::AutoBackupLog failed;
  failed.Msg = "下载的内容与云端的hash不一致: /r/a.txt";
  // ToJson translates the fixed part of Msg and leaves the path after it alone. The language goes
  // back before the checks, so the second ToJson must show the stored Chinese text unchanged.
  i18n::SetDefaultLang("en_US");
  Json shown = ToJson(failed);
  i18n::SetDefaultLang("zh_CN");
  EXPECT_EQ(shown["Msg"], "the downloaded content does not match the hash in cloud: /r/a.txt");
  EXPECT_EQ(ToJson(failed)["Msg"], failed.Msg);
  // The text form for logs: the JSON indented by two spaces.
  std::string text = cases[1].event.String();
  EXPECT_EQ(text.rfind("{\n  \"EventType\": \"scan-file-message\",\n  \"Detail\": {\n    ", 0), 0u)
      << text;
}

TEST(EventQueueTest, FirstInFirstOutAcrossThreads) {
  auto q = NewEventQueue();
  constexpr int kPerSender = 200;
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        // The path carries the sender's number and Progress its running count, so the reader can
        // tell whose event it got and whether one was lost or overtaken.
        q->Send(NewMessageEvent(EventTypeFileMessage, std::to_string(s), "", i));
      }
    });
  }
  int next[2] = {0, 0};
  for (int n = 0; n < 2 * kPerSender; ++n) {
    auto e = q->ReadFor(5s);
    ASSERT_TRUE(e.has_value());
    const auto& d = std::get<MessageDetail>(e->Detail);
    int s = std::stoi(d.LocalRootPath);
    // The two senders may interleave freely; what must hold is that the counts of one sender
    // arrive as 0, 1, 2 up to 199.
    EXPECT_EQ(d.Progress, next[s]++) << "sender " << s;
  }
  for (auto& t : senders) t.join();
  EXPECT_FALSE(q->ReadFor(1ms).has_value());
}

TEST(EventQueueTest, CloseWakesReadersKeepsQueuedEventsAndDropsLaterSends) {
  auto q = NewEventQueue();
  std::atomic<int> ended{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      // Nothing is sent to this queue and the background context is not cancelled, so an empty
      // result can come from Close alone.
      if (!q->Read(util::Context::Background()).has_value()) ++ended;
    });
  }
  std::this_thread::sleep_for(20ms);
  // An empty queue that is still open must keep its readers blocked.
  EXPECT_EQ(ended.load(), 0);
  q->Close();
  for (auto& t : readers) t.join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(q->IsClosed());

  auto q2 = NewEventQueue();
  q2->Send(NewMessageEvent(EventTypeFileMessage, "/r", "before", 0));
  q2->Close();
  q2->Send(NewMessageEvent(EventTypeFileMessage, "/r", "after", 0));
  // The event queued before Close is still delivered, and the reads after it come back empty,
  // which shows that the later send was dropped.
  auto first = q2->Read(util::Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<MessageDetail>(first->Detail).Message, "before");
  EXPECT_FALSE(q2->Read(util::Context::Background()).has_value());
  EXPECT_FALSE(q2->ReadFor(1ms).has_value());
}

TEST(EventQueueTest, ReadEndsWithItsContext) {
  auto q = NewEventQueue();
  auto ctx = util::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // Read blocks until the other thread cancels, then returns empty although the queue is still
  // open.
  EXPECT_FALSE(q->Read(ctx).has_value());
  canceller.join();
  EXPECT_FALSE(q->Read(util::Context::Background().WithTimeout(10ms)).has_value());
  // The queue still works for the next reader.
  q->Send(NewMessageEvent(EventTypeFileMessage, "/r", "x", 0));
  EXPECT_TRUE(q->Read(util::Context::Background()).has_value());
  // Repeated calls must give the same queue, or senders and readers asking for the default one
  // would not meet.
  EXPECT_EQ(DefaultEventQueue(), DefaultEventQueue());
}

}  // namespace
}  // namespace syncagent::core
