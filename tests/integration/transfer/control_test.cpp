// The controller's control paths: cancelling one task or all, stop and start while tasks run,
// retries and final failures, the worker limit, network pauses, rows left by an earlier process
// and refused requests.
#include <algorithm>

#include "fs/local_fs.h"
#include "transfer_fixture.h"

namespace syncagent::transfer {
namespace {

// Sends real uploads and downloads through the controller to the emulator and disturbs them with
// faults, cancels, stops and network cuts. A test usually writes files, adds a fault that delays
// or fails a request, starts the controller, makes a request, waits until the wanted moment is
// reached and then acts. The fault must be in place before the request, or the transfer may be
// over too soon. Once the queue is idle, the rows, logs, finish reports and trees are compared.
// Each test runs for both storages, and the helpers pick the matching requests through oss().
class TransferControlIT : public TransferIT {
 protected:
  // The request that carries a file's content: the direct upload or an object-store part.
  testsupport::FaultRule contentFault() const {
    // Has no effect by itself: the caller adds the delay, status, count or cut.
    testsupport::FaultRule r;
    r.method = oss() ? "PUT" : "POST";
    r.path = oss() ? "/_oss/*" : "/upload/file";
    return r;
  }
  // The request that makes a file from uploaded content.
  testsupport::FaultRule createFileFault() const {
    testsupport::FaultRule r;
    r.method = "POST";
    // A direct upload sends the content and makes the file in one request, so here both fault
    // helpers name the same path; with the object store they are two separate requests.
    r.path = oss() ? "/oss/create-file" : "/upload/file";
    return r;
  }
  int contentRequests() { return oss() ? client_->Puts() : client_->Count("POST /upload/file"); }
  int createFileRequests() {
    return client_->Count(oss() ? "POST /oss/create-file" : "POST /upload/file");
  }
  void addFault(testsupport::FaultRule r) { ASSERT_TRUE(emu_->AddFault(r).ok()); }
  std::vector<std::string> files(int n, const std::string& dir, size_t size = 1000) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto p = local_ / dir / ("f" + std::to_string(i) + ".bin");
      // The index is also the seed, so each file has its own content and a test can rebuild it
      // later with Pattern(size, i).
      writeFile(p, Pattern(size, i));
      out.push_back(p.string());
    }
    return out;
  }
  int64_t rowId(const std::string& path) {
    auto row = repo_->GetTask(path);
    // 0 stands for a missing row as well as for a failed read, so callers check for an ID above 0
    // before they use it.
    return row.ok() && row->IsValid() ? row->Id : 0;
  }
  std::string statusOf(const std::string& path) {
    auto row = repo_->GetTask(path);
    // "<gone>" is not a stored status. It is returned when the path has no valid row.
    return row.ok() && row->IsValid() ? row->Status : "<gone>";
  }
  // Cancels task `id` (every task with `all`) until the row of `path` is gone: a failure is
  // handled on its worker, until then the task still counts as running, and a cancel of a
  // running task that already ended changes nothing.
  void cancelUntilGone(int64_t id, const std::string& path, bool all = false) {
    // The cancel is repeated on each poll, because one that comes too early has no effect.
    ASSERT_TRUE(waitFor([&] {
      if (all) {
        controller_->CancelAllTask();
      } else {
        controller_->CancelTask(id);
      }
      return statusOf(path) == "<gone>";
    }));
  }
};

TEST_P(TransferControlIT, CancellingARunningEncryptedUploadRemovesItWithoutRetryOrCopy) {
  const std::string path = (local_ / "slow.bin").string();
  writeFile(path, Pattern(300000, 1));
  auto slow = contentFault();
  // Holds the content request for three seconds, which leaves time to cancel while the task is
  // running.
  slow.delayMs = 3000;
  addFault(slow);
  start();
  // The last argument asks for encryption. The encrypted copy lies under tmp_/enc, which has to be
  // empty at the end.
  ASSERT_TRUE(upload({path}, 0, true).ok());
  // Waiting for the request itself, not just for the row, makes sure that the upload is under way
  // when the cancel comes.
  ASSERT_TRUE(waitFor([&] { return contentRequests() >= 1; }));
  int64_t id = rowId(path);
  ASSERT_GT(id, 0);
  EXPECT_EQ(statusOf(path), store::TaskStatusRunning);
  controller_->CancelTask(id);
  ASSERT_TRUE(waitIdle());

  EXPECT_EQ(logByPath()[path], "任务被取消");
  EXPECT_EQ(contentRequests(), 1) << "a cancelled task is not run again";
  EXPECT_EQ(repo_->GetTaskCount(), 0);
  EXPECT_FALSE(remoteChild(folder_.FileID, "slow.bin").ok());
  EXPECT_TRUE(stdfs::is_empty(tmp_ / "enc")) << "the encrypted copy is removed";
  auto finishes = progress_->Finishes();
  // A cancelled task is still reported as finished, once and without success.
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_FALSE(finishes[0].success);
}

TEST_P(TransferControlIT, CancellingADirectoryThatWaitsForItsRetryRemovesItsDescendants) {
  files(2, "d");
  addFault({.method = "POST", .path = "/file/create-folder", .status = 500, .code = 500000,
            .message = "busy"});
  auto s = fast();
  // The first failure is followed by a two-second wait, and the cancel is meant to fall into it.
  s.retryDelays = {std::chrono::milliseconds(2000)};
  start(s);
  const std::string dir = (local_ / "d").string();
  ASSERT_TRUE(upload({dir}).ok());
  ASSERT_TRUE(waitFor([&] { return client_->Count("POST /file/create-folder") >= 1; }));
  int64_t id = rowId(dir);
  ASSERT_GT(id, 0);
  // A fatal failure inside the helper ends only the helper; the macro makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(cancelUntilGone(id, dir));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(repo_->GetTaskCount(), 0);
  auto byPath = logByPath();
  EXPECT_EQ(byPath[dir], "任务被取消");
  EXPECT_EQ(byPath[dir + "/f0.bin"], "父目录操作失败");
  EXPECT_EQ(byPath[dir + "/f1.bin"], "父目录操作失败");
  // Still one request: the planned retry was dropped together with the task.
  EXPECT_EQ(client_->Count("POST /file/create-folder"), 1);
  EXPECT_FALSE(remoteChild(folder_.FileID, "d").ok());
}

// A download cut off keeps what arrived for its next run; when the user gives the download up
// instead, that partial file goes with it.
TEST_P(TransferControlIT, AGivenUpDownloadLeavesNoPartialFile) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "cancel all" : "cancel the task");
    const std::string name = all ? "all.bin" : "one.bin";
    auto remote = putRemote(folder_.FileID, name, Pattern(6 * 1024 * 1024, all ? 1 : 2));
    ASSERT_TRUE(remote.ok()) << remote.error().String();
    // Cuts the 6 MiB response after 5 MiB, so a large part has arrived when the download fails.
    addFault({.method = "GET", .path = "/download/file", .cutResponseAfter = 5 * 1024 * 1024});
    auto s = fast();
    // Long enough that no second run can complete the file before it is cancelled.
    s.retryDelays = {std::chrono::seconds(30)};
    start(s);
    // Each round has its own directory, so the file counts below see only the files of that round.
    const auto dir = local_ / (all ? "a" : "b");
    stdfs::create_directories(dir);
    ASSERT_TRUE(download({remote->FileID}, dir.string()).ok());
    const std::string target = (dir / name).string();
    int64_t id = 0;
    ASSERT_TRUE(waitFor([&] {
      id = rowId(target);
      // A row alone is not enough: a FinishSize above 0 shows that progress was recorded, so there
      // is something to clean up.
      return id > 0 && repo_->GetDownload(id).value_or({}).FinishSize > 0;
    }));
    ASSERT_EQ(readTree(dir).size(), 1u) << "the partial file is kept for the next run";
    ASSERT_NO_FATAL_FAILURE(cancelUntilGone(id, target, all));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(readTree(dir).empty());
    EXPECT_FALSE(repo_->GetDownload(id)->IsValid());
    controller_.reset();
    ASSERT_TRUE(emu_->ClearFaults().ok());
  }
}

// The directory's row runs as soon as it is stored, while its request is still being expanded:
// children stored after the directory was cancelled must not stay behind without a parent.
TEST_P(TransferControlIT, CancellingADirectoryWhileItsRequestIsExpandedLeavesNoOrphan) {
  // Enough files that storing the rows is likely to be still going on when the directory's own
  // request fails.
  const int n = 1500;
  files(n, "big", 10);
  addFault({.method = "POST", .path = "/file/create-folder", .status = 500, .code = 500000,
            .message = "busy"});
  auto s = fast();
  s.retryDelays = {std::chrono::milliseconds(5000)};
  start(s);
  const std::string dir = (local_ / "big").string();
  ASSERT_TRUE(upload({dir}).ok());
  ASSERT_TRUE(waitFor([&] { return client_->Count("POST /file/create-folder") >= 1; }));
  int64_t id = rowId(dir);
  ASSERT_GT(id, 0);
  ASSERT_NO_FATAL_FAILURE(cancelUntilGone(id, dir));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(repo_->GetTaskCount(), 0);
  auto byPath = logByPath();
  EXPECT_EQ(byPath[dir], "任务被取消");
  // Samples the children instead of checking all of them: steps of 149 from 0 to 1490 give eleven
  // files spread over the whole request.
  for (int i = 0; i < n; i += 149) {
    EXPECT_EQ(byPath[dir + "/f" + std::to_string(i) + ".bin"], "父目录操作失败") << i;
  }
  // 1500 files and their directory make 1501 reports.
  EXPECT_EQ(progress_->Finishes().size(), static_cast<size_t>(n + 1))
      << "one finish report per entry, none twice";
}

TEST_P(TransferControlIT, CancelAllEmptiesTheQueueAndLetsTheRunningTaskFinish) {
  // With a single worker, one of the five uploads runs and four wait, so it is clear which ones
  // the cancel may remove.
  ASSERT_TRUE(common_->SetTransferConcurrent(1).ok());
  auto paths = files(5, "many");
  auto slow = contentFault();
  slow.delayMs = 1500;
  addFault(slow);
  start();
  ASSERT_TRUE(upload(paths).ok());
  ASSERT_TRUE(waitFor([&] { return contentRequests() >= 1; }));
  controller_->CancelAllTask();
  // Checked before waitIdle, while the upload is still held by the delay, so the empty queue is
  // the work of the cancel and not of finished tasks.
  EXPECT_EQ(repo_->GetTaskCount(), 0);
  ASSERT_TRUE(waitIdle());

  auto remote = remoteTree(folder_.FileID);
  ASSERT_EQ(remote.size(), 1u) << "only the running upload completes";
  auto rows = logs();
  // The four waiting tasks disappear without a log entry; only the completed upload has one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].EventState) << rows[0].Msg;
  // Which of the five ran first is not fixed, so the expected name is taken from the log.
  EXPECT_EQ(remote.begin()->first, stdfs::path(rows[0].Path).filename().string());
  EXPECT_EQ(contentRequests(), 1);
}

TEST_P(TransferControlIT, StopAndStartWhileTasksRun) {
  ASSERT_TRUE(common_->SetTransferConcurrent(2).ok());
  files(6, "batch");
  auto slow = contentFault();
  slow.delayMs = 400;
  // High enough to slow every upload. Six files on two workers at 400 ms each take at least 1.2
  // seconds, so rows are left when Stop is called.
  slow.count = 100;
  addFault(slow);
  start();
  ASSERT_TRUE(upload({(local_ / "batch").string()}).ok());
  ASSERT_TRUE(waitFor([&] { return contentRequests() >= 1; }));
  EXPECT_EQ(holder_->Checker()->Registered(), 1u);
  controller_->Stop();
  EXPECT_EQ(controller_->Status(), TransferStatusStopped);
  EXPECT_EQ(holder_->Checker()->Registered(), 0u) << "no network callback while stopped";
  EXPECT_GT(repo_->GetTaskCount(), 0);
  int sent = contentRequests();
  // Longer than the 400 ms delay, so a loop that was still working would send another request in
  // this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(contentRequests(), sent) << "nothing runs while stopped";
  controller_->Stop();  // stopping twice is harmless

  controller_->Start();
  ASSERT_TRUE(waitIdle());
  Tree want{{"batch", "<dir>"}};
  for (int i = 0; i < 6; ++i) {
    want["batch/f" + std::to_string(i) + ".bin"] = Pattern(1000, i);
  }
  EXPECT_EQ(remoteTree(folder_.FileID), asRemote(want));
  EXPECT_EQ(repo_->GetTaskCount(), 0);
  auto rows = logs();
  // One row for the directory and one for each of the six files: a task interrupted by the stop
  // must not be logged a second time.
  EXPECT_EQ(rows.size(), want.size());
  for (const auto& l : rows) EXPECT_TRUE(l.EventState) << l.Path << ": " << l.Msg;
}

// A request answered OK is stored completely even when the controller stops while it is being
// expanded, and runs after the next start.
TEST_P(TransferControlIT, ARequestBeingStoredSurvivesAStop) {
  int64_t dir = mkdirRemote(folder_.FileID, "slowlist");
  putRemoteTree(dir, {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  // Delays the listing that expands the directory, so that Stop arrives before the children are
  // stored.
  addFault({.method = "GET", .path = "/file/list", .delayMs = 800});
  start();
  ASSERT_TRUE(download({dir}, local_.String()).ok());
  ASSERT_TRUE(waitFor([&] { return client_->Count("GET /file/list") >= 1; }));
  controller_->Stop();
  EXPECT_EQ(controller_->Status(), TransferStatusStopped);
  // The count can reach five and stay there only because nothing runs while the controller is
  // stopped; otherwise finished rows would leave the table.
  ASSERT_TRUE(waitFor([&] { return repo_->GetTaskCount() == 5; }))
      << "root, directory and three files";
  controller_->Start();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(readTree(local_.Path()),
            (Tree{{"slowlist", "<dir>"}, {"slowlist/a.txt", "a"}, {"slowlist/b.txt", "b"},
                  {"slowlist/c.txt", "c"}}));
  EXPECT_EQ(repo_->GetTaskCount(), 0);
}

// The user's stop of the queue holds: a request made afterwards is stored, answered OK and run
// only after the user's next start.
TEST_P(TransferControlIT, ARequestAfterTheUsersStopWaitsForTheNextStart) {
  auto remote = putRemote(folder_.FileID, "later.txt", "later");
  ASSERT_TRUE(remote.ok()) << remote.error().String();
  start();
  // Start followed by Stop is what makes this the user's stop. After start() alone the status is
  // stopped as well, yet in the other tests a request then runs without a call to Start.
  controller_->Start();
  controller_->Stop();
  ASSERT_TRUE(download({remote->FileID}, local_.String()).ok());
  ASSERT_TRUE(waitFor([&] { return repo_->GetTaskCount() == 2; })) << "root and file";
  controller_->Stop();  // waits for a loop, were one running
  EXPECT_EQ(controller_->Status(), TransferStatusStopped);
  EXPECT_EQ(readTree(local_.Path()), Tree{}) << "nothing ran";
  EXPECT_EQ(client_->Count("GET /download/file"), 0);

  controller_->Start();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(readTree(local_.Path()), (Tree{{"later.txt", "later"}}));
  EXPECT_EQ(repo_->GetTaskCount(), 0);
}

TEST_P(TransferControlIT, AFileIsRunThreeTimesAtMost) {
  struct Case {
    int failures;
    bool succeeds;
  };
  // Two failures leave the third run to succeed, while three use up all the runs. Both cases
  // therefore make exactly three requests and differ only in the outcome.
  for (const Case& c : {Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.failures);
    ASSERT_TRUE(emu_->ClearFaults().ok());
    auto fail = createFileFault();
    fail.count = c.failures;
    fail.status = 500;
    fail.code = 500000;
    fail.message = "storage hiccup";
    addFault(fail);
    const std::string name = "f" + std::to_string(c.failures) + ".bin";
    writeFile(local_ / name, Pattern(2000, c.failures));
    // The first round starts the controller and the second one keeps using it, so a failure count
    // carried over between tasks would show.
    if (!controller_) start();
    client_->Reset();
    ASSERT_TRUE(upload({(local_ / name).string()}).ok());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(createFileRequests(), 3);
    EXPECT_EQ(remoteChild(folder_.FileID, name).ok(), c.succeeds);
    std::string msg = logByPath()[(local_ / name).string()];
    if (c.succeeds) {
      EXPECT_EQ(msg, "");
    } else {
      EXPECT_NE(msg.find("storage hiccup"), std::string::npos) << msg;
    }
    EXPECT_EQ(repo_->GetTaskCount(), 0);
  }
}

TEST_P(TransferControlIT, ADirectoryThatFailsThreeTimesTakesItsDescendantsWithIt) {
  files(2, "d/sub");
  // Exactly as many failures as the directory has runs. Any request for d/sub would get through
  // and raise the count above three.
  addFault({.method = "POST", .path = "/file/create-folder", .count = 3, .status = 500,
            .code = 500000, .message = "no folders today"});
  start();
  const std::string dir = (local_ / "d").string();
  ASSERT_TRUE(upload({dir}).ok());
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(client_->Count("POST /file/create-folder"), 3);
  EXPECT_EQ(repo_->GetTaskCount(), 0);
  auto rows = logs();  // newest first
  // d, d/sub and the two files.
  ASSERT_EQ(rows.size(), 4u);
  // Oldest first, the directory that failed comes before the descendants it took with it.
  std::reverse(rows.begin(), rows.end());
  EXPECT_EQ(rows[0].Path, dir);
  EXPECT_NE(rows[0].Msg.find("no folders today"), std::string::npos) << rows[0].Msg;
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Msg, "父目录操作失败") << rows[i].Path;
    EXPECT_FALSE(rows[i].EventState);
  }
  for (const auto& f : progress_->Finishes()) EXPECT_FALSE(f.success) << f.summary.Path;
}

TEST_P(TransferControlIT, PermissionAndMissingParentFailuresAreNotRetried) {
  struct Case {
    int code;
    std::string name;
  };
  start();
  for (const Case& c : {Case{403401, "denied.bin"}, Case{607003, "orphan.bin"}}) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(emu_->ClearFaults().ok());
    auto fail = createFileFault();
    // More failures than a task has runs, so a retry would fail too and be counted. A single
    // request shows that there was none.
    fail.count = 5;
    fail.status = 403;
    fail.code = c.code;
    fail.message = "refused";
    addFault(fail);
    writeFile(local_ / c.name, Pattern(1500, c.code));
    client_->Reset();
    ASSERT_TRUE(upload({(local_ / c.name).string()}).ok());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(createFileRequests(), 1);
    EXPECT_NE(logByPath()[(local_ / c.name).string()], "");
  }
  // A destination that is gone: the service reports the missing parent at once.
  ASSERT_TRUE(emu_->ClearFaults().ok());
  int64_t gone = mkdirRemote(folder_.FileID, "gone");
  // Creating the folder and then removing it gives an ID that was valid once but no longer leads
  // anywhere.
  ASSERT_TRUE(remoteFs_->Remove(model::RemotePath(model::NewPath("/gone"), gone)).ok());
  writeFile(local_ / "late.bin", "late");
  client_->Reset();
  ASSERT_TRUE(upload({(local_ / "late.bin").string()}, gone).ok());
  ASSERT_TRUE(waitIdle());
  // At most one, because the refusal may already come from an earlier request than the one that
  // makes the file.
  EXPECT_LE(createFileRequests(), 1);
  EXPECT_NE(logByPath()[(local_ / "late.bin").string()], "");
  EXPECT_EQ(repo_->GetTaskCount(), 0);
}

TEST_P(TransferControlIT, TheWorkerLimitHoldsAndChangesWhileRunning) {
  ASSERT_TRUE(common_->SetTransferConcurrent(2).ok());
  auto slow = contentFault();
  slow.delayMs = 300;
  // Slows every upload, so that the workers overlap and the highest number of requests in flight
  // reaches the limit.
  slow.count = 1000;
  addFault(slow);
  start();
  files(8, "two");
  ASSERT_TRUE(upload({(local_ / "two").string()}).ok());
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(client_->MaxInFlight(), 2);

  client_->Reset();
  files(16, "four");
  ASSERT_TRUE(upload({(local_ / "four").string()}).ok());
  // The limit is raised only once uploads are running, since the change has to reach a loop that
  // is already at work.
  ASSERT_TRUE(waitFor([&] { return contentRequests() >= 2; }));
  ASSERT_TRUE(controller_->ResetConcurrent(4).ok());
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(client_->MaxInFlight(), 4);
  EXPECT_EQ(*common_->GetTransferConcurrent(), 4u);
  EXPECT_FALSE(controller_->ResetConcurrent(0).ok());
  EXPECT_FALSE(controller_->ResetConcurrent(kMaxConcurrent + 1).ok());
  // A refused value must leave the stored limit as it was.
  EXPECT_EQ(*common_->GetTransferConcurrent(), 4u);
  // 8 and 16 files and their two directories.
  EXPECT_EQ(remoteTree(folder_.FileID).size(), 26u);
}

TEST_P(TransferControlIT, ANetworkFailurePausesUntilTheServiceAnswersAgain) {
  holder_->Checker()->SetBreakOnNetworkError(true);
  // The object store's parts are retried inside the client; the call that starts the multipart
  // upload is not.
  testsupport::FaultRule cut = contentFault();
  if (oss()) {
    cut.method = "POST";
    cut.path = "/oss/create-multipart-upload";
  }
  cut.count = 3;
  // Cuts the connection at the start of the request, so the client sees a network error and not an
  // answer from the service.
  cut.cutRequestAfter = 0;
  addFault(cut);
  // Built from the rule itself, so it counts the request that is cut for either storage.
  auto attempts = [&] { return client_->Count(cut.method + " " + cut.path); };
  writeFile(local_ / "net.bin", Pattern(200000, 3));
  start();
  ASSERT_TRUE(upload({(local_ / "net.bin").string()}).ok());
  // Three network failures in a row: more than the three runs a task gets, yet none counts.
  for (int i = 1; i <= 3; ++i) {
    // Each cut attempt adds one pause, so the i-th pause means that the i-th attempt has failed
    // and the loop is waiting.
    ASSERT_TRUE(waitFor([&] { return progress_->Pauses().size() == static_cast<size_t>(i); }));
    int sent = attempts();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(attempts(), sent) << "the loop waits while the network is down";
    holder_->Checker()->Resume();
  }
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(remoteChild(folder_.FileID, "net.bin").ok());
  EXPECT_EQ(logByPath()[(local_ / "net.bin").string()], "");
  EXPECT_EQ(holder_->Checker()->NetworkErrors(), 3);
  // Three attempts that were cut and the one that got through.
  EXPECT_EQ(attempts(), 4);
}

TEST_P(TransferControlIT, ARecoveryWhileStoppedIsNotMissed) {
  holder_->Checker()->SetBreakOnNetworkError(true);
  auto cut = contentFault();
  if (oss()) {
    cut.method = "POST";
    cut.path = "/oss/create-multipart-upload";
  }
  cut.cutRequestAfter = 0;
  addFault(cut);
  writeFile(local_ / "later.bin", Pattern(5000, 4));
  start();
  ASSERT_TRUE(upload({(local_ / "later.bin").string()}).ok());
  ASSERT_TRUE(waitFor([&] { return progress_->Pauses().size() == 1; }));
  controller_->Stop();
  // Stop has removed the callback, so this recovery is announced to nobody. Start has to find out
  // by itself that the network is back, or the upload would wait for ever.
  holder_->Checker()->Resume();  // nobody of this controller is registered to hear it
  controller_->Start();
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(remoteChild(folder_.FileID, "later.bin").ok());
  EXPECT_EQ(logByPath()[(local_ / "later.bin").string()], "");
}

TEST_P(TransferControlIT, RowsLeftByAnEarlierProcessRunOrAreReported) {
  writeFile(local_ / "left.bin", "left over");
  auto info = fs::NewLocalFs()->GetFileInfo(model::NewPath((local_ / "left.bin").string()));
  ASSERT_TRUE(info.ok());
  // The parent that stands for the request: it carries the destination folder's ID and is already
  // done, so that its child may run.
  store::Task root{.FileType = model::FileTypeDirectory, .FileID = folder_.FileID,
                   .Status = store::TaskStatusSuccess};
  int64_t rootId = repo_->CreateTask(root)->Id;
  // Size and time come from the file on disk, so the row agrees with what the upload will find.
  store::Task left{.ParentId = rootId,
                   .Path = (local_ / "left.bin").string(),
                   .Name = "left.bin",
                   .Size = info->Size,
                   .LocalModTime = info->ModTime,
                   .Instruction = model::Instruction::New,
                   .Direction = model::Direction::Up,
                   .Status = store::TaskStatusRunning};
  ASSERT_TRUE(repo_->CreateTask(left).ok());
  store::Task orphan = left;
  // No row has this ID, so the parent of this task cannot be found.
  orphan.ParentId = 424242;
  orphan.Path = (local_ / "orphan.bin").string();
  orphan.Status = store::TaskStatusWait;
  ASSERT_TRUE(repo_->CreateTask(orphan).ok());

  start();
  // The orphan is already reported by start(), before the queue is told to run; left.bin waits for
  // the Start below.
  EXPECT_EQ(logByPath()[orphan.Path], "父任务不存在");
  controller_->Start();
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(remoteChild(folder_.FileID, "left.bin").ok());
  EXPECT_EQ(logByPath()[left.Path], "");
  EXPECT_EQ(repo_->GetTaskCount(), 0);
}

TEST_P(TransferControlIT, MalformedRequestsAreRefusedAndStoreNothing) {
  start();
  TransferRequest sideways;
  sideways.Direction = model::Direction::None;
  EXPECT_FALSE(controller_->ProcessTransferRequest(sideways).ok());
  TransferRequest noDest;
  noDest.Direction = model::Direction::Up;
  noDest.Items.push_back({.Path = local_.String()});
  EXPECT_FALSE(controller_->ProcessTransferRequest(noDest).ok());
  // Empty, relative, and absolute with a ".." in it: each is refused as a download target.
  for (const std::string& dir : {std::string(""), std::string("relative"), local_.String() + "/../x"}) {
    TransferRequest down;
    down.Direction = model::Direction::Down;
    down.Dest.DirPath = dir;
    down.Items.push_back({.FileId = folder_.FileID});
    EXPECT_FALSE(controller_->ProcessTransferRequest(down).ok()) << dir;
  }
  EXPECT_EQ(repo_->GetTaskCount(), 0);
  // The refusals come before anything is stored, so none of them sets the queue going.
  EXPECT_EQ(controller_->Status(), TransferStatusStopped);
}

// Runs each test once per storage. The parameter also ends the test's name, as in
// Storage/TransferControlIT.StopAndStartWhileTasksRun/oss.
INSTANTIATE_TEST_SUITE_P(Storage, TransferControlIT, ::testing::Values("local", "oss"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace syncagent::transfer
