// Two-way passes racing the user and the service: a file saved while its upload or download runs,
// a remote entry changed between discovery and its removal, a move the service refuses, repeated
// failures and the blacklist, a stopped pass, hostile remote names, a restart between passes, and
// what a pass reports (sync-log rows, events, file notices).
#include <filesystem>
#include <fstream>
#include <thread>

#include "integration/sync/sync_rig.h"
#include "util/read_file.h"

namespace syncagent::sync {
namespace {

using Strings = std::vector<std::string>;

// Tests that hold a pass at a chosen moment follow one order: arm a hook or a fault, run a single
// SyncPass, check the state in between (retry row, dirty paths, blacklist), disarm, then call
// Settle. The check in between matters, because Settle alone would pass even if the change had
// been handled by a wrong route that later repaired itself.
class RaceTest : public TwoWayRig {
 protected:
  static core::ChangedFiles paths(std::initializer_list<const char*> ps) {
    core::ChangedFiles out;
    for (const char* p : ps) out.insert(model::NewPath(p));
    return out;
  }
  // The contents of the files whose path begins with `prefix` (a name and its conflict copies).
  Strings contentsNamed(const std::string& prefix) {
    // The prefix finds conflict copies without knowing how they are named, but it also matches
    // unrelated paths: "r" takes in everything that starts with r, so a test must keep its prefix
    // to itself. Sorting by content makes the result independent of the copies' names.
    Strings out;
    for (const auto& [p, e] : LocalTree()) {
      if (!e.dir && p.rfind(prefix, 0) == 0) out.push_back(e.content);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Tests read an invalid Job as "no retry is counted". A failed journal lookup gives the same
  // empty Job, so the EXPECT is what tells the two apart.
  store::Job JobOf(const std::string& path) {
    auto job = journal->GetJob(model::NewPath(path));
    EXPECT_TRUE(job.ok());
    return job.ok() ? *job : store::Job{};
  }
  // Still armed hooks would fire again during these passes, which is why callers clear them first.
  // ExpectQuiet comes last: equal sides do not prove that the next pass decides nothing.
  void Settle() {
    Converge({});
    ExpectInSync();
    ExpectQuiet();
  }
};

TEST_F(RaceTest, AFileChangedWhileItsUploadRunsIsUploadedAgainWithoutAConflict) {
  WriteLocal("f.txt", "first version");
  // The flag limits the edit to the first upload of f.txt. If each upload were followed by another
  // edit, no uploaded version would ever match the disk.
  std::atomic<bool> once{false};
  faultyRemote->AfterUpload([&](const std::string& name) {
    if (name == "f.txt" && !once.exchange(true)) {
      EditLocal("f.txt", "second version, saved while the first went up");
    }
  });
  SyncPass(paths({"f.txt"}));
  EXPECT_EQ(JobOf("f.txt").TryCount, 1) << "a failure, retried";
  // The path stays dirty in the journal, so Settle can retry it although it passes no changed
  // paths.
  EXPECT_EQ(Dirty(), Strings{"f.txt"});
  faultyRemote->AfterUpload(nullptr);
  Settle();
  // Exactly one content is expected: a conflict copy would add "first version" or a duplicate as a
  // second string.
  EXPECT_EQ(contentsNamed("f"), Strings{"second version, saved while the first went up"});
}

TEST_F(RaceTest, ANewFileSavedLocallyWhileItsDownloadRunsIsKept) {
  RPut("r.txt", "from the service");
  faultyRemote->AfterDownload([&](const std::string& local) {
    // The hook gets a local path rather than one relative to the folder, hence the substring
    // match. The exists check lets the user's save happen only while r.txt is still free, which is
    // the case under test.
    if (local.find("r.txt") != std::string::npos && !std::filesystem::exists(localPath("r.txt"))) {
      WriteLocal("r.txt", "saved here meanwhile");
    }
  });
  SyncPass({});
  faultyRemote->AfterDownload(nullptr);
  Settle();
  EXPECT_EQ(contentsNamed("r"), (Strings{"from the service", "saved here meanwhile"}));
}

TEST_F(RaceTest, AnEditSavedLocallyWhileTheUpdateDownloadRunsIsKept) {
  WriteLocal("r.txt", "v1");
  Converge(Everything());
  RPut("r.txt", "v2 from the service");
  // A flag is used here instead of an exists check, since r.txt is already on disk from the first
  // sync.
  std::atomic<bool> once{false};
  faultyRemote->AfterDownload([&](const std::string& local) {
    if (local.find("r.txt") != std::string::npos && !once.exchange(true)) {
      EditLocal("r.txt", "v2 saved here meanwhile");
    }
  });
  SyncPass({});
  EXPECT_EQ(LocalContent("r.txt"), "v2 saved here meanwhile") << "never replaced";
  faultyRemote->AfterDownload(nullptr);
  Settle();
  EXPECT_EQ(contentsNamed("r"), (Strings{"v2 from the service", "v2 saved here meanwhile"}));
}

TEST_F(RaceTest, ARemoteFileChangedBeforeItsRemoteDeleteIsNotDeleted) {
  WriteLocal("x.txt", "v1");
  WriteLocal("d/a.txt", "a");
  Converge(Everything());
  RemoveLocal("x.txt");
  RemoveLocal("d");
  // The hook runs after discovery, so the deletes of x.txt and d are already decided when these
  // writes reach the service. Only a check made at the moment of removal can notice them.
  propagatorHook_ = [this](const util::Context&) {
    RPut("x.txt", "changed on the service after discovery");
    RPut("d/new.txt", "new on the service after discovery");
  };
  SyncPass(paths({"x.txt", "d"}));
  propagatorHook_ = nullptr;
  EXPECT_TRUE(RemoteInfo("x.txt").ok());
  EXPECT_TRUE(RemoteInfo("d/new.txt").ok());
  Settle();
  EXPECT_EQ(LocalContent("x.txt"), "changed on the service after discovery");
  EXPECT_EQ(LocalContent("d/new.txt"), "new on the service after discovery");
  EXPECT_FALSE(RemoteInfo("d/a.txt").ok()) << "the local delete of the synced file still holds";
}

TEST_F(RaceTest, AMoveRefusedByAReadOnlyFolderIsMovedBackAndDeletesNothing) {
  WriteLocal("a.txt", "precious");
  WriteLocal("ro/keep.txt", "k");
  Converge(Everything());
  // The permission is set after the first sync because ro must exist on the service to have an id,
  // and ro/keep.txt has to be uploaded while writing there is still allowed.
  auto r = emu_->Admin("/_emulator/permission", {{"FileId", RemoteId("ro")}, {"Perm", "R"}});
  ASSERT_EQ(r.Code(), 200000) << r.body;
  MoveLocal("a.txt", "ro/a.txt");
  SyncPass(paths({"a.txt", "ro/a.txt"}));
  EXPECT_EQ(Blacklisted(), Strings{}) << "rolled back, nothing left to refuse";
  EXPECT_EQ(LocalContent("a.txt"), "precious");
  EXPECT_FALSE(std::filesystem::exists(localPath("ro/a.txt")));
  Converge({});
  // The second pass looks at everything, so a journal row left wrong by the rollback would show up
  // here as a delete or a stray copy.
  SyncPass(Everything());
  EXPECT_EQ(RemoteContent("a.txt"), "precious") << "the source of a refused move stays";
  EXPECT_FALSE(RemoteInfo("ro/a.txt").ok());
  ExpectInSync();
}

// The old name taken again locally before the move could be rolled back: both names stay and are
// reported, and nothing is deleted on the service.
TEST_F(RaceTest, ARefusedMoveWhoseOldNameIsTakenBlacklistsBothNames) {
  WriteLocal("a.txt", "precious");
  WriteLocal("ro/keep.txt", "k");
  Converge(Everything());
  auto r = emu_->Admin("/_emulator/permission", {{"FileId", RemoteId("ro")}, {"Perm", "R"}});
  ASSERT_EQ(r.Code(), 200000) << r.body;
  MoveLocal("a.txt", "ro/a.txt");
  // The file appears after the move was discovered and before it is carried out, so moving
  // ro/a.txt back would land on an occupied name.
  propagatorHook_ = [&](const util::Context&) { WriteLocal("a.txt", "new at the old name"); };
  SyncPass(paths({"a.txt", "ro/a.txt"}));
  propagatorHook_ = nullptr;
  EXPECT_EQ(Blacklisted(), (Strings{"a.txt", "ro/a.txt"}));
  // ExpectInSync cannot follow here: a.txt deliberately differs, "precious" on the service and
  // "new at the old name" on disk.
  Converge({});
  EXPECT_EQ(RemoteContent("a.txt"), "precious") << "the source of a refused move stays";
  EXPECT_EQ(LocalContent("ro/a.txt"), "precious");
  EXPECT_EQ(LocalContent("a.txt"), "new at the old name");
}

TEST_F(RaceTest, ThreeFailuresBlacklistAPathAndAForcedStartClearsIt) {
  WriteLocal("f.txt", "refused three times");
  testsupport::FaultRule refuse;
  refuse.path = "/upload/file";
  // Far more refusals than the three passes can use up, so the rule cannot run out and let an
  // upload through before the blacklisting.
  refuse.count = 1000;
  refuse.status = 500;
  refuse.code = 500001;
  refuse.message = "refused";
  ASSERT_TRUE(emu_->AddFault(refuse).ok());
  SyncPass(paths({"f.txt"}));
  EXPECT_EQ(JobOf("f.txt").TryCount, 1);
  // No path is named: the retry comes from what the journal kept of the first failure. The count
  // goes 1, 2, and the third failure replaces the row with a blacklist entry.
  SyncPass({});
  EXPECT_EQ(JobOf("f.txt").TryCount, 2);
  EXPECT_EQ(Blacklisted(), Strings{});
  SyncPass({});
  EXPECT_EQ(Blacklisted(), Strings{"f.txt"});
  EXPECT_FALSE(JobOf("f.txt").IsValid()) << "the retry row goes with the blacklisting";
  EXPECT_EQ(SyncPass(Everything()).Changes(), Strings{}) << "a blacklisted path is left alone";

  ASSERT_TRUE(emu_->ClearFaults().ok());
  ASSERT_TRUE(helper->ChangeBlackListToDirty().ok());  // what a forced start does
  Settle();
  EXPECT_EQ(Blacklisted(), Strings{});
  EXPECT_EQ(RemoteContent("f.txt"), "refused three times");
}

TEST_F(RaceTest, NetworkFailuresAreRetriedButNeverBlacklisted) {
  WriteLocal("f.txt", "through a broken line");
  testsupport::FaultRule cut;
  cut.path = "/upload/file";
  // One cut for each of the four passes below, 1 + 3, which gives TryCount 4. That is past the
  // three failures at which a refusal by the service blacklists a path. The rule is then used up,
  // so Settle needs no ClearFaults.
  cut.count = 4;
  cut.cutRequestAfter = 0;
  ASSERT_TRUE(emu_->AddFault(cut).ok());
  SyncPass(paths({"f.txt"}));
  for (int i = 0; i < 3; ++i) SyncPass({});
  EXPECT_EQ(Blacklisted(), Strings{});
  EXPECT_EQ(JobOf("f.txt").TryCount, 4);
  Settle();
  EXPECT_EQ(RemoteContent("f.txt"), "through a broken line");
}

TEST_F(RaceTest, AStoppedPassCountsNoFailureAndLogsNothing) {
  WriteLocal("big.bin", std::string(256 * 1024, 'b'));
  testsupport::FaultRule slow;
  slow.path = "/upload/file";
  slow.delayMs = 20000;
  ASSERT_TRUE(emu_->AddFault(slow).ok());
  PassResult r;
  // SyncPass blocks until the pass ends, so it needs its own thread for Stop to interrupt it. The
  // result r may be read only after the join.
  std::thread pass([&] { r = SyncPass(paths({"big.bin"})); });
  // Wait until the upload is held at the service.
  for (int i = 0; i < 500; ++i) {
    auto faults = emu_->Admin("/_emulator/state").Content().value("Faults", testsupport::Json());
    if (faults.is_array() && faults.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  engine->Stop();
  pass.join();
  EXPECT_EQ(r.end, core::EngineStatus::Canceled);
  EXPECT_FALSE(JobOf("big.bin").IsValid()) << "no retry counted";
  auto logs = commonDb->GetSyncLogs(0, 100, 0);
  ASSERT_TRUE(logs.ok());
  EXPECT_TRUE(logs->empty()) << "no sync-log row for the interrupted upload";
  EXPECT_EQ(Dirty(), Strings{"big.bin"});
  ASSERT_TRUE(emu_->ClearFaults().ok());
  Settle();
}

// A journal row under another letter case than the one entry both sides hold (left by an earlier
// fault, or by an older version): neither side has a twin, so nothing is reported; the stale row
// goes and the next passes are quiet.
TEST_F(RaceTest, AStaleJournalRowOfAnotherSpellingIsDroppedNotReported) {
  WriteLocal("v/a.txt", "a");
  Converge(Everything());
  auto row = journal->GetRecordByPath(model::NewPath("v"));
  ASSERT_TRUE(row.ok() && row->IsValid());
  // A copy of the valid row with only path, name and id changed, so the journal holds v and V side
  // by side with different ids while the disk and the service have just v.
  model::DbFileInfo stale = *row;
  stale.Path = model::NewPath("V");
  stale.Filename = "V";
  stale.FileID = row->FileID + 1000;
  ASSERT_TRUE(journal->SetRecord(stale).ok());
  Converge(Everything());
  EXPECT_EQ(Blacklisted(), std::vector<std::string>{});
  auto gone = journal->GetRecordByPath(model::NewPath("V"));
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->IsValid()) << "the stale row is dropped";
  ExpectInSync();
  ExpectQuiet();
}

TEST_F(RaceTest, HostileRemoteNamesNeverReachTheDisk) {
  for (const char* name : {"..", ".", "a/b", "a\\b", "bad\nname.txt", ".sync-u1.db",
                           ".sync-u1.db-wal", "f.__download__", ".__lock__", "CON.txt"}) {
    AdminEntry("", name, 0, "hostile");
  }
  AdminEntry("", "..", 1);
  RPut("ok.txt", "fine");
  // The inode is compared because the passes write to the journal, so its content changes anyway.
  // A remote file named .sync-u1.db put in its place would bring a new inode.
  uint64_t journalInode = localFs->GetFileInfo(helper->GetDbFile())->Inode;
  Settle();
  EXPECT_EQ(LocalContent("ok.txt"), "fine");
  std::set<std::string> beside;
  // An entry named ".." would land in the parent directory, so that is listed too. The names
  // accepted below belong to the test setup; the common.db prefix also covers files beside that
  // database.
  for (const auto& e : std::filesystem::directory_iterator(localRoot().parent_path())) {
    beside.insert(e.path().filename().string());
  }
  for (const auto& name : beside) {
    EXPECT_TRUE(name == "root" || name.rfind("common.db", 0) == 0 || name == "remote-content")
        << "written outside the folder: " << name;
  }
  EXPECT_EQ(localFs->GetFileInfo(helper->GetDbFile())->Inode, journalInode);
  EXPECT_EQ(LocalTree().size(), 1u);
}

// A user's own file named like the directory lock, and a link of that name, in new directories
// a pass uploads: neither is followed, emptied or uploaded, and a directory the service deletes
// afterwards keeps the user's file.
TEST_F(RaceTest, EntriesNamedLikeTheDirectoryLockSurviveAPass) {
  // The target lies outside the synced folder, so its unchanged text shows that nothing was
  // written or emptied through the link.
  const std::filesystem::path target = tmp_.Path() / "link-target.txt";
  std::ofstream(target) << "outside the folder";
  WriteLocal("d1/.__lock__", "mine");
  WriteLocal("d1/a.txt", "a");
  WriteLocal("d2/b.txt", "b");
  std::filesystem::create_symlink(target, localPath("d2/.__lock__"));
  Converge(Everything());
  ExpectInSync();
  EXPECT_EQ(RemoteContent("d1/a.txt"), "a");
  EXPECT_EQ(RemoteContent("d2/b.txt"), "b");
  EXPECT_FALSE(RemoteInfo("d1/.__lock__").ok()) << "never uploaded";
  EXPECT_EQ(LocalContent("d1/.__lock__"), "mine");
  EXPECT_TRUE(std::filesystem::is_symlink(localPath("d2/.__lock__")));
  EXPECT_EQ(util::ReadFile(target.string()).value_or(""), "outside the folder");

  RRemove("d1");
  Converge({});
  EXPECT_FALSE(std::filesystem::exists(localPath("d1/a.txt")));
  EXPECT_EQ(LocalContent("d1/.__lock__"), "mine") << "not the agent's to delete";
}

TEST_F(RaceTest, ChangesMadeWhileStoppedArePropagatedAfterARestart) {
  WriteLocal("a.txt", "a");
  WriteLocal("b.txt", "b");
  WriteLocal("d/c.txt", "c");
  Converge(Everything());
  // With the engine gone, the journal is the only memory of what was synced. Its rows make a
  // one-sided file a delete: without them a.txt would look new on the service and b.txt new on
  // disk, and both would be copied back.
  engine.reset();
  RemoveLocal("a.txt");
  RRemove("b.txt");
  RPut("d/c.txt", "c, edited while the agent was stopped");
  Restart();
  Settle();
  EXPECT_FALSE(RemoteInfo("a.txt").ok()) << "a local delete is not undone";
  EXPECT_FALSE(std::filesystem::exists(localPath("b.txt"))) << "a remote delete is not undone";
  EXPECT_EQ(LocalContent("d/c.txt"), "c, edited while the agent was stopped");
}

TEST_F(RaceTest, APassReportsSyncLogRowsEventsAndFinishedFiles) {
  WriteLocal("up.txt", "up");
  RPut("down.txt", "down");
  // Drains the events already queued, without waiting, so that the counts below belong to this
  // pass alone.
  while (events->ReadFor(std::chrono::milliseconds(0))) {
  }
  SyncPass(Everything());
  auto logs = commonDb->GetSyncLogs(0, 100, 0);
  ASSERT_TRUE(logs.ok());
  std::map<std::string, model::AutoBackupLog> byPath;
  for (const auto& l : *logs) byPath[l.Path] = l;
  // The map folds repeated rows for one path into one, so size 2 only rules out a third path. A
  // doubled report would show in the syncLogs count below.
  ASSERT_EQ(byPath.size(), 2u);
  EXPECT_EQ(byPath["up.txt"].EventType, model::EventTypeUpload);
  EXPECT_EQ(byPath["down.txt"].EventType, model::EventTypeDownload);
  EXPECT_TRUE(byPath["up.txt"].EventState && byPath["down.txt"].EventState);

  int syncLogs = 0;
  // Starts at -1 so that a pass without any file message cannot be mistaken for one that reported
  // progress. Only the last value is kept, and it has to be 100.
  int64_t lastProgress = -1;
  while (auto e = events->ReadFor(std::chrono::milliseconds(0))) {
    if (e->Type == core::EventTypeSyncLog) ++syncLogs;
    if (e->Type == core::EventTypeFileMessage) {
      lastProgress = std::get<core::MessageDetail>(e->Detail).Progress;
    }
  }
  EXPECT_EQ(syncLogs, 2);
  EXPECT_EQ(lastProgress, 100);
  auto finished = helper->Finished();
  EXPECT_NE(std::find(finished.begin(), finished.end(), model::NewPath("up.txt")), finished.end());
  EXPECT_NE(std::find(finished.begin(), finished.end(), model::NewPath("down.txt")),
            finished.end());

  // A failure is logged with its error.
  WriteLocal("fails.txt", "x");
  testsupport::FaultRule refuse;
  refuse.path = "/upload/file";
  refuse.status = 500;
  refuse.code = 500001;
  refuse.message = "refused";
  ASSERT_TRUE(emu_->AddFault(refuse).ok());
  SyncPass(paths({"fails.txt"}));
  logs = commonDb->GetSyncLogs(0, 100, 0);
  ASSERT_TRUE(logs.ok());
  bool failedRow = false;
  // The log still holds the two rows of the first pass, so the failed one is picked by path. It
  // must carry both a false state and a message.
  for (const auto& l : *logs) {
    if (l.Path == "fails.txt") failedRow = !l.EventState && !l.Msg.empty();
  }
  EXPECT_TRUE(failedRow);
}

}  // namespace
}  // namespace syncagent::sync
