// Copy folders end to end: the folder with its copy engine, run by its timer, against
// drive-emulator. Upload folders copy the disk to the service and download folders the service
// to the disk; neither deletes anything on its target, an unchanged run does nothing, and mode 3
// hands exactly the uploaded files to the users its data names.
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/case_twins.h"
#include "fs/trash.h"
#include "integration/copy/copy_rig.h"
#include "util/read_file.h"
#include "util/uuid.h"

namespace syncagent::copytest {
namespace {

using Tree = testsupport::Tree;
using Entry = testsupport::TreeEntry;

class CopyFolderTest : public CopyRig {};

TEST_F(CopyFolderTest, UploadFolderCopiesTheTreeThenOnlyWhatChanged) {
  WriteLocal("a.txt", "alpha");
  WriteLocal("dir/b.txt", "bravo");
  WriteLocal("dir/sub/c.txt", "charlie");
  WriteLocal("shortcut.lnk", "never copied");
  WriteLocal("~$open.docx", "ignored");
  std::filesystem::create_symlink(localPath("a.txt"), localPath("link-to-a"));
  StartFolder(model::SyncModeUp);
  ASSERT_TRUE(WaitRuns(1));
  const Tree want{{"a.txt", {false, "alpha"}},
                  {"dir", {true, ""}},
                  {"dir/b.txt", {false, "bravo"}},
                  {"dir/sub", {true, ""}},
                  {"dir/sub/c.txt", {false, "charlie"}}};
  EXPECT_EQ(RemoteTree(), want);
  EXPECT_FALSE(RemoteInfo("shortcut.lnk").ok());
  EXPECT_FALSE(RemoteInfo("link-to-a").ok());
  EXPECT_EQ(SyncLogs(model::SyncModeUp), 5u);
  EXPECT_TRUE(LastSession().IsFinished());

  // An unchanged run stores no task, transfers nothing and logs nothing.
  CountTransfers();
  auto events = holder->EventReader();
  while (events->ReadFor(0ms)) {
  }
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(Transfers(), 0);
  EXPECT_EQ(SyncLogs(model::SyncModeUp), 5u);
  while (auto e = events->ReadFor(0ms)) {
    EXPECT_NE(e->Type, core::EventTypeSyncLog);
    EXPECT_NE(e->Type, core::EventTypeFileMessage);
  }
  auto repo = TaskDb();
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->GetTaskCount(), 1) << "the root row only";
  repo->CloseDb();

  // An edit goes up as a new version of the same file; a local deletion keeps the remote copy.
  int64_t id = RemoteId("a.txt");
  EditLocal("a.txt", "alpha, edited");
  RemoveLocal("dir/b.txt");
  ASSERT_TRUE(Eventually([&] { return RemoteContent("a.txt") == "alpha, edited"; }));
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(RemoteId("a.txt"), id);
  EXPECT_EQ(RemoteContent("dir/b.txt"), "bravo");
  EXPECT_EQ(folder->Status(), core::FolderStatus::Listening);
}

TEST_F(CopyFolderTest, EncryptedUploadsStayEncryptedAndComeBackInClear) {
  encrypt = true;
  WriteLocal("a.txt", "alpha");
  StartFolder(model::SyncModeUp);
  ASSERT_TRUE(WaitRuns(1));
  auto first = RemoteInfo("a.txt");
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->KeyId.empty());
  EXPECT_NE(RemoteContent("a.txt"), "alpha");
  // An update of an encrypting folder is encrypted too.
  EditLocal("a.txt", "alpha, edited");
  // The new version and its key are recorded in two steps: wait for both (an update sent in
  // clear never gets a key).
  ASSERT_TRUE(Eventually([&] {
    auto info = RemoteInfo("a.txt");
    return info.ok() && info->VersionID != first->VersionID && !info->KeyId.empty();
  }));
  EXPECT_EQ(RemoteContent("a.txt").find("alpha"), std::string::npos);

  // A download folder on the same remote folder gets the clear text of the latest version.
  std::filesystem::path down = tmp_.Path() / "down";
  std::filesystem::create_directories(down);
  model::SyncConfig config;
  config.SyncMode = model::SyncModeDown;
  config.LocalPath = model::NewPath(down.string());
  config.RemotePath = remoteRoot;
  config.Scheduler = "@scheduler 08:00-18:00 1s";
  config.FolderId = 2;
  auto downFolder = folder::NewFolder(config, holder, {}, options);
  ASSERT_TRUE(downFolder.ok()) << downFolder.error().String();
  (*downFolder)->Start(false);
  auto content = [&] {
    std::ifstream in(down / "a.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(Eventually([&] { return content() == "alpha, edited"; })) << content();
  downFolder->reset();
}

// The encrypted copies of uploads are made among the agent's private data, never inside the
// folder, and the copies a crash left there (or, from earlier versions, inside the folder) are
// removed when the folder is made.
TEST_F(CopyFolderTest, EncryptedCopiesLiveAmongThePrivateDataAndAreSweptAtStart) {
  namespace fs = std::filesystem;
  encrypt = true;
  WriteLocal("a.txt", "alpha");
  StartFolder(model::SyncModeUp, "@scheduler 08:00-18:00 1h");
  ASSERT_TRUE(WaitRuns(1));
  auto info = RemoteInfo("a.txt");
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->KeyId.empty());
  const fs::path inRoot = localRoot() / ".syncagent-encrypt";
  EXPECT_FALSE(fs::exists(inRoot)) << "nothing of the encryption inside the folder";
  auto common = holder->CommonDb();
  ASSERT_TRUE(common.ok());
  const fs::path copies = fs::path((*common)->GetDbPath()).parent_path() / "copy_tmp";
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(copies)) dirs.push_back(e.path());
  ASSERT_EQ(dirs.size(), 1u) << "one folder of copies for the one copy folder";
  EXPECT_EQ(fs::status(dirs[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dirs[0])) << "the copy goes once uploaded";

  folder.reset();  // the agent is down; a crash had left copies behind
  fs::create_directories(inRoot);
  for (const fs::path& left : {dirs[0] / "left.__encrypt__", inRoot / "old.__encrypt__"}) {
    std::ofstream(left) << "ciphertext";
  }
  StartFolder(model::SyncModeUp, "@scheduler 08:00-18:00 1h");
  EXPECT_TRUE(fs::is_empty(dirs[0]));
  EXPECT_FALSE(fs::exists(inRoot)) << "the old folder goes once empty";
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_FALSE(RemoteInfo(".syncagent-encrypt").ok());
}

// Names that cannot be copied as they are — same-side twins differing only in case, a local name
// holding "\\", a remote name that is not one safe local name — are skipped and reported in the
// folder's blacklist; everything else is copied.
TEST_F(CopyFolderTest, UncopyableNamesAreSkippedAndReported) {
  WriteLocal("Twin.txt", "upper");
  WriteLocal("twin.txt", "lower");
  WriteLocal("back\\slash.txt", "slash");
  WriteLocal("plain.txt", "plain");
  StartFolder(model::SyncModeUp);
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(RemoteTree(), (Tree{{"Twin.txt", {false, "upper"}}, {"plain.txt", {false, "plain"}}}));
  auto listed = folder->ListBlacklist(0, 100);
  ASSERT_TRUE(listed.ok());
  std::set<std::string> reported;
  for (const auto& row : listed->Rows) {
    reported.insert(row.Path);
    EXPECT_FALSE(row.Note.empty()) << row.Path;
    // The note of a case twin is the two-way folders' one.
    if (row.Path == "twin.txt") {
      EXPECT_EQ(row.Note, core::kCaseTwinNote);
    }
  }
  EXPECT_EQ(reported, (std::set<std::string>{"twin.txt", "back\\slash.txt"}));
  EXPECT_EQ(folder->Status(), core::FolderStatus::Listening);
}

TEST_F(CopyFolderTest, UnsafeRemoteNamesNeverReachTheDisk) {
  RPut("ok.txt", "fine");
  ASSERT_GT(AdminEntry("", "a\\b.txt"), 0);
  ASSERT_GT(AdminEntry("", ".sync-other.db"), 0);
  StartFolder(model::SyncModeDown);
  ASSERT_TRUE(WaitRuns(1));
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(localRoot())) {
    std::string n = e.path().filename().string();
    if (n.rfind(".sync-", 0) == 0 && n != ".sync-other.db") continue;  // the folder's own
    if (n.rfind(".task-", 0) == 0) continue;
    names.insert(n);
  }
  EXPECT_EQ(names, (std::set<std::string>{"ok.txt"}));
  EXPECT_EQ(LocalContent("ok.txt"), "fine");
}

class DownloadFolderTest : public CopyRig, public ::testing::WithParamInterface<model::SyncMode> {};

TEST_P(DownloadFolderTest, RemoteEditsArriveAndNothingLocalIsDeleted) {
  RPut("r.txt", "one");
  RPut("d/s.txt", "two");
  StartFolder(GetParam());
  ASSERT_TRUE(Eventually([&] { return LocalTree().size() == 3; }));
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(LocalContent("r.txt"), "one");
  EXPECT_EQ(LocalContent("d/s.txt"), "two");

  // The edited remote file arrives with its new content, in place of the old download.
  std::this_thread::sleep_for(1100ms);  // a new remote modification time
  RPut("r.txt", "one, edited on the service");
  ASSERT_TRUE(Eventually([&] { return LocalContent("r.txt") == "one, edited on the service"; }));
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(LocalTree().size(), 3u) << "no conflict copy of the replaced download";
  // The replaced download is in the trash, with its info file.
  auto trashed = holder->LocalTrash()->Recent();
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(trashed[0].OriginalPath, localPath("r.txt").string());
  auto old = util::ReadFile(trashed[0].TrashPath);
  EXPECT_TRUE(old.ok() && *old == "one");
  EXPECT_TRUE(std::filesystem::exists(trashed[0].InfoPath));

  // A new time with the same content downloads nothing.
  auto before = localFs->GetFileInfo(model::NewPath(localPath("d/s.txt").string()));
  ASSERT_TRUE(before.ok());
  std::this_thread::sleep_for(1100ms);
  RPut("d/s.txt", "two");
  CountTransfers();
  ASSERT_TRUE(WaitRuns(2));
  EXPECT_EQ(Transfers(), 0);
  auto after = localFs->GetFileInfo(model::NewPath(localPath("d/s.txt").string()));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Inode, before->Inode);

  // A remote deletion keeps the local file.
  RRemove("r.txt");
  ASSERT_TRUE(WaitRuns(2));
  EXPECT_EQ(LocalContent("r.txt"), "one, edited on the service");
  EXPECT_EQ(folder->Status(), core::FolderStatus::Listening);
}

// Content damaged in the service's storage (it keeps its digests there) is never written, and
// a later run brings it once the stored bytes are right again.
TEST_P(DownloadFolderTest, DamagedRemoteContentIsNeverWritten) {
  const std::string content = std::string(150000, 'b') + "bad until repaired";
  RPut("ok.txt", "fine");
  RPut("d/bad.bin", content);
  TamperRemote("d/bad.bin");
  StartFolder(GetParam());
  ASSERT_TRUE(Eventually([&] { return LocalTree().count("ok.txt") == 1; }));
  ASSERT_TRUE(WaitRuns(1));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(localRoot())) {
    std::string n = e.path().filename().string();
    if (n.rfind(".sync-", 0) != 0 && n.rfind(".task-", 0) != 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "ok.txt"})) << "nothing else is written";

  TamperRemote("d/bad.bin");  // the stored bytes are right again
  ASSERT_TRUE(Eventually([&] { return LocalContent("d/bad.bin") == content; }));
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(LocalTree().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DownloadFolderTest,
                         ::testing::Values(model::SyncModeDown, model::SyncModeDailyDown));

class HandOverTest : public CopyRig {
 protected:
  // A second user and the extra data that names it.
  std::string RivalData() {
    auto r = emu_->Admin("/_emulator/user",
                         {{"Name", "bob" + util::NewUuid().substr(0, 8)}, {"Password", "pw-bob"}});
    rival_ = r.Content().value("UserId", int64_t{0});
    EXPECT_GT(rival_, 0) << r.body;
    return testsupport::Json{{"business_tag", "backup"}, {"rivalId", {rival_}}}.dump();
  }
  // The hand-overs the emulator recorded: the files of each, for the rival.
  std::vector<std::set<int64_t>> HandOvers() {
    std::vector<std::set<int64_t>> out;
    auto state = emu_->Admin("/_emulator/state").Content();
    for (const auto& x : state.value("Exchanges", testsupport::Json::array())) {
      const auto& req = x["Request"];
      if (req.value("TargetUserIdList", testsupport::Json::array()) != testsupport::Json{rival_}) {
        continue;
      }
      out.push_back(req["FileIds"].get<std::set<int64_t>>());
    }
    return out;
  }
  int64_t rival_ = 0;
};

TEST_F(HandOverTest, TheUploadedFilesGoToTheNamedUsers) {
  WriteLocal("a.txt", "alpha");
  WriteLocal("d/b.txt", "bravo");
  StartFolder(model::SyncModeDailyUp, "@scheduler 08:00-18:00 1s", RivalData());
  ASSERT_TRUE(Eventually([&] { return !HandOvers().empty(); }));
  ASSERT_TRUE(WaitRuns(2));
  auto handOvers = HandOvers();
  ASSERT_EQ(handOvers.size(), 1u) << "runs without uploads hand nothing over";
  EXPECT_EQ(handOvers[0], (std::set<int64_t>{RemoteId("a.txt"), RemoteId("d/b.txt")}));
}

TEST_F(HandOverTest, AFailedHandOverIsDoneByTheNextRun) {
  options.copySettings.exchangeAttempts = 2;
  testsupport::FaultRule refuse;
  refuse.path = "/sse/file-exchange/send";
  refuse.count = 1000;
  refuse.status = 400;
  refuse.code = 400001;
  refuse.message = "refused";
  ASSERT_TRUE(emu_->AddFault(refuse).ok());
  WriteLocal("a.txt", "alpha");
  StartFolder(model::SyncModeDailyUp, "@scheduler 08:00-18:00 1s", RivalData());
  ASSERT_TRUE(WaitRuns(1));
  ASSERT_TRUE(emu_->ClearFaults().ok());
  EXPECT_TRUE(HandOvers().empty());
  store::SessionRecord first = LastSession();
  EXPECT_TRUE(first.DiscoveryFinish);
  EXPECT_FALSE(first.IsFinished()) << "not finished before the hand-over";

  // Only the resumed session knows what was uploaded (a new one would find the file copied and
  // hand nothing over); it copies nothing again.
  CountTransfers();
  ASSERT_TRUE(Eventually([&] { return !HandOvers().empty(); }));
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(HandOvers(), (std::vector<std::set<int64_t>>{{RemoteId("a.txt")}}));
  EXPECT_EQ(Transfers(), 0);
  EXPECT_TRUE(LastSession().IsFinished());
}

// A name that turns from file to directory and back on the source side ends as the source has it
// on the target, and the run after that has nothing to do.
struct SwapCase {
  const char* name;
  model::SyncMode mode;
};

class TypeSwapTest : public CopyRig, public ::testing::WithParamInterface<SwapCase> {
 protected:
  bool up() const { return GetParam().mode == model::SyncModeUp; }
  void makeFile() {
    if (up()) {
      RemoveLocal("x");
      WriteLocal("x", "a file");
    } else {
      if (RemoteInfo("x").ok()) RRemove("x");
      RPut("x", "a file");
    }
  }
  void makeDir() {
    if (up()) {
      RemoveLocal("x");
      WriteLocal("x/inner.txt", "inside");
    } else {
      RRemove("x");
      RPut("x/inner.txt", "inside");
    }
  }
  // The target side's view of x.
  bool targetIsFile() {
    if (up()) {
      auto info = RemoteInfo("x");
      return info.ok() && !info->IsDir() && RemoteContent("x") == "a file";
    }
    return std::filesystem::is_regular_file(localPath("x")) && LocalContent("x") == "a file";
  }
  bool targetIsDir() {
    if (up()) {
      auto info = RemoteInfo("x/inner.txt");
      return info.ok() && RemoteContent("x/inner.txt") == "inside";
    }
    return std::filesystem::is_regular_file(localPath("x/inner.txt")) &&
           LocalContent("x/inner.txt") == "inside";
  }
};

TEST_P(TypeSwapTest, FileAndDirectorySwapsConverge) {
  makeFile();
  StartFolder(GetParam().mode);
  ASSERT_TRUE(Eventually([&] { return targetIsFile(); }));
  makeDir();
  ASSERT_TRUE(Eventually([&] { return targetIsDir(); }));
  makeFile();
  ASSERT_TRUE(Eventually([&] { return targetIsFile(); }));
  ASSERT_TRUE(WaitRuns(1));
  size_t logs = SyncLogs(GetParam().mode);
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(SyncLogs(GetParam().mode), logs) << "a converged folder copies nothing";
  EXPECT_TRUE(targetIsFile());
}

INSTANTIATE_TEST_SUITE_P(Directions, TypeSwapTest,
                         ::testing::Values(SwapCase{"up", model::SyncModeUp},
                                           SwapCase{"down", model::SyncModeDown}),
                         [](const auto& info) { return std::string(info.param.name); });

// The daily window: runs follow one another at the interval inside it, and none starts outside.
struct WindowCase {
  const char* name;
  int hour;  // the local time of day the timer sees
  bool runs;
};

class ScheduleTest : public CopyRig, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ScheduleTest, RunsOnlyInsideTheWindow) {
  options.scheduler.clock = testsupport::FakeClock(TodayAt(GetParam().hour)).Shared();
  WriteLocal("a.txt", "alpha");
  StartFolder(model::SyncModeUp, "@scheduler 08:00-18:00 1s");
  if (GetParam().runs) {
    EXPECT_TRUE(WaitRuns(3, 20s));
    EXPECT_EQ(RemoteContent("a.txt"), "alpha");
  } else {
    // The timer holds the first run for the window's next opening, today or tomorrow.
    const auto opening = TodayAt(8, GetParam().hour >= 18 ? 1 : 0);
    ASSERT_TRUE(Eventually([&] {
      auto next = folder->NextRun();
      return next && *next > opening - 2s && *next <= opening;
    }));
    EXPECT_EQ(RunsStarted(), 0);
    EXPECT_FALSE(RemoteInfo("a.txt").ok());
    EXPECT_EQ(folder->Status(), core::FolderStatus::Listening);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, ScheduleTest,
                         ::testing::Values(WindowCase{"inside", 12, true},
                                           WindowCase{"after", 20, false},
                                           WindowCase{"before", 6, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace syncagent::copytest
