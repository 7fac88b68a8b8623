// The boards the control API keeps from the events: the latest report of each transfer task and
// what each folder did.
#include <gtest/gtest.h>

#include "api/activity_board.h"
#include "api/transfer_board.h"

namespace syncagent::api {
namespace {

core::Event status(const std::string& root, core::FolderStatus s) {
  core::FolderInfo info;
  info.LocalRootPath = root;
  info.FolderStatus = s;
  return core::NewFolderStatusEvent(root, info);
}

// The path is given relative to the root. The board is expected to join the two before it asks for
// a size, so "/a" with "big.bin" is looked up as "/a/big.bin".
core::Event row(const std::string& root, const std::string& path, model::EventType type, bool ok,
                const std::string& msg = "") {
  model::AutoBackupLog r;
  r.LocalRootPath = root;
  r.Path = path;
  r.EventType = type;
  r.EventState = ok;
  r.Msg = msg;
  return core::NewSyncLogEvent(r);
}

TEST(ActivityBoardTest, PassesEntriesBytesAndFailuresPerFolder) {
  // The board's clock reads this variable by reference, so assigning to it later moves the board's
  // time.
  int64_t now = 1000;
  ActivityBoard board([&] { return now; },
                      [](const std::string& p) -> int64_t {
                        // Answers -1 for a path without a size on disk, which must add nothing to
                        // the byte total rather than subtract one.
                        return p == "/a/big.bin" ? 5000 : p == "/b/x.txt" ? 7 : -1;
                      });
  board.Observe(status("/a", core::FolderStatus::Listening));  // no pass ended yet
  board.Observe(status("/a", core::FolderStatus::Scanning));
  board.Observe(row("/a", "big.bin", model::EventTypeUpload, true));
  board.Observe(row("/a", "sub", model::EventTypeCreateDir, true));      // an entry, no bytes
  board.Observe(row("/a", "gone.txt", model::EventTypeDownload, true));  // no size on disk
  board.Observe(row("/a", "bad.txt", model::EventTypeUpload, false, "denied"));
  now = 1042;
  // Listening after Scanning ends the pass, so this moment, 1042, becomes LastPassEnd. The
  // Listening at time 1000 had no scan before it.
  board.Observe(status("/a", core::FolderStatus::Listening));
  board.Observe(row("/b", "x.txt", model::EventTypeDownload, true));
  board.Observe(row("", "/home/u/manual.bin", model::EventTypeUpload, true));  // a transfer's row
  board.Observe(row("/c", "y", model::EventTypeUpload, true));

  // Only a folder that is both asked for and known gets an entry: "/gone" has no events, and "/c"
  // has a row but is not in the list. That leaves two.
  auto out = board.Json({"/a", "/b", "/gone"});
  ASSERT_EQ(out.size(), 2u) << out.dump();
  // Files is 3 from big.bin, sub and gone.txt, the rows that succeeded. Only big.bin has a size,
  // hence 5000 bytes. The failed bad.txt counts under Errors and supplies LastError.
  EXPECT_EQ(out[0], (nlohmann::ordered_json{{"LocalRootPath", "/a"},
                                            {"LastPassEnd", 1042},
                                            {"Files", 3},
                                            {"Bytes", 5000},
                                            {"Errors", 1},
                                            {"LastError", "denied"}}));
  EXPECT_EQ(out[1]["LocalRootPath"], "/b");
  // "/b" had a file row but no folder status, so its pass end stays 0 while its 7 bytes are
  // counted.
  EXPECT_EQ(out[1]["LastPassEnd"], 0);
  EXPECT_EQ(out[1]["Bytes"], 7);
}

TEST(TransferBoardTest, KeepsTheLatestReportUntilTheTaskFinishes) {
  TransferBoard board;
  core::TaskEventDetail d;
  d.TaskId = 4;
  d.Stage = core::TaskStage::Transferring;
  d.TaskProgress = 30;
  board.Observe(core::NewTransferEvent(d));
  // The same task reports again with 60 after 30. The board must replace the earlier report, which
  // the check on Latest(4) below confirms.
  d.TaskProgress = 60;
  board.Observe(core::NewTransferEvent(d));
  // Copied from d, so only the id and the folder root differ. The root is what must keep task 5
  // off the board.
  core::TaskEventDetail copyFolder = d;  // a copy folder's task: not a user-requested transfer
  copyFolder.TaskId = 5;
  copyFolder.LocalRootPath = "/r";
  board.Observe(core::NewTransferEvent(copyFolder));
  ASSERT_TRUE(board.Latest(4).has_value());
  EXPECT_EQ(board.Latest(4)->TaskProgress, 60);
  EXPECT_FALSE(board.Latest(5).has_value());
  // Finishing removes the entry instead of storing a last report, so a finished task looks the
  // same as an unknown one.
  d.Stage = core::TaskStage::Finish;
  board.Observe(core::NewTransferEvent(d));
  EXPECT_FALSE(board.Latest(4).has_value());
}

TEST(TransferBoardTest, TheOldestReportsMakeRoomWhenFull) {
  TransferBoard board;
  core::TaskEventDetail d;
  d.Stage = core::TaskStage::Create;
  // Runs two past the limit, so ids 1 and 2 must be dropped and 3 becomes the oldest one kept. No
  // task reaches Finish, so eviction alone can explain the missing ids.
  for (int64_t id = 1; id <= int64_t(TransferBoard::kMaxEntries) + 2; ++id) {
    d.TaskId = id;
    board.Observe(core::NewTransferEvent(d));
  }
  EXPECT_FALSE(board.Latest(1).has_value());
  EXPECT_FALSE(board.Latest(2).has_value());
  EXPECT_TRUE(board.Latest(3).has_value());
  EXPECT_TRUE(board.Latest(int64_t(TransferBoard::kMaxEntries) + 2).has_value());
}

}  // namespace
}  // namespace syncagent::api
