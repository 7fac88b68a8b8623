// The service holder against drive-emulator: log-in by password and by token, logging in again
// when the token expires, the user's databases under the data folder (with the move of an old
// common database), the network checker across a stop and restart of the service, a prompt
// Close, and no secret in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "sdk/api.h"
#include "sdk/errors.h"
#include "sdk/v3_impl.h"
#include "store/common_db.h"
#include "store/task_repo.h"
#include "support/holder_rig.h"
#include "util/client_identity.h"
#include "util/log.h"

namespace syncagent::core {
namespace {

using namespace testsupport;
using testsupport::Emulator;
using testsupport::TempDir;

TEST(HolderIntegrationTest, PasswordAndTokenLogIn) {
  Emulator emu(EmulatorFor());
  TempDir data("holder-data");
  HolderSettings options = OptionsIn(data);
  auto byPassword = NewHolder(PasswordConfig(emu), options);
  ASSERT_TRUE(byPassword.ok()) << byPassword.error().String();
  auto mine = (*byPassword)->Api()->GetAccountInfo();
  ASSERT_TRUE(mine.ok()) << mine.error().String();
  EXPECT_TRUE((*byPassword)->Api()->CanReLogin());
  EXPECT_EQ((*byPassword)->EventWriter(), options.events);
  EXPECT_EQ((*byPassword)->EventReader(), options.events);

  // The token of that log-in serves a holder by token.
  sdk::AccessToken token = sdk::SessionOf(*(*byPassword)->Api()).AccessToken;
  HolderConfig byToken = PasswordConfig(emu, "", "");
  byToken.AccessKey = token.AccessKey;
  byToken.SecretKey = token.SecretKey;
  auto tokenHolder = NewHolder(byToken, options);
  ASSERT_TRUE(tokenHolder.ok()) << tokenHolder.error().String();
  EXPECT_FALSE((*tokenHolder)->Api()->CanReLogin());
  auto same = (*tokenHolder)->Api()->GetAccountInfo();
  ASSERT_TRUE(same.ok()) << same.error().String();
  EXPECT_EQ(same->UUID, mine->UUID);
  EXPECT_EQ((*tokenHolder)->EventWriter(), options.events);

  // A refused password comes back as the service client's error.
  auto refused = NewHolder(PasswordConfig(emu, "demo", "wrong"), OptionsIn(data));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(sdk::AsSdkError(refused.error()), nullptr) << refused.error().String();

  // A project name that is not one safe folder name is refused; an empty one (a command-line
  // log-in) is not.
  for (const char* project : {".", "..", "../escape", "a/b"}) {
    HolderConfig c = PasswordConfig(emu);
    c.ProjectName = project;
    EXPECT_FALSE(NewHolder(c, OptionsIn(data)).ok()) << project;
  }
  HolderConfig noProject = PasswordConfig(emu);
  noProject.ProjectName = "";
  auto commandLine = NewHolder(noProject, OptionsIn(data));
  ASSERT_TRUE(commandLine.ok()) << commandLine.error().String();
  ASSERT_TRUE((*commandLine)->Account()->Init().ok());
  auto db = (*commandLine)->CommonDb();
  ASSERT_TRUE(db.ok()) << db.error().String();
  EXPECT_EQ((*db)->GetDbPath().rfind(data.String() + "/windows_hollin/db/backup_", 0), 0u)
      << (*db)->GetDbPath();
  (*commandLine)->Close();
  // Without an events option, every holder hands out the process-wide queue.
  HolderSettings plain = OptionsIn(data);
  plain.events = nullptr;
  auto defaults = NewHolder(PasswordConfig(emu), plain);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ((*defaults)->EventWriter(), DefaultEventQueue());
  EXPECT_EQ(emu.Stop(), 0) << emu.Stderr();
}

TEST(HolderIntegrationTest, RefreshLoopLogsInAgainWhenTheTokenExpires) {
  Emulator emu(EmulatorFor("", {"-token-lifetime", "3"}));
  TempDir data("holder-data");
  HolderSettings options = OptionsIn(data);
  options.refreshInterval = 200ms;
  auto holder = NewHolder(PasswordConfig(emu), options);
  ASSERT_TRUE(holder.ok()) << holder.error().String();
  auto api = (*holder)->Api();
  std::string first = sdk::SessionOf(*api).AccessToken.AccessKey;
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(Eventually([&] { return sdk::SessionOf(*api).AccessToken.AccessKey != first; }, 15s))
      << "no new log-in after the token expired";
  // The new token works.
  ASSERT_TRUE(Eventually([&] { return api->GetAccountInfo().ok(); }, 5s));
  (*holder)->Close();
  EXPECT_EQ(emu.Stop(), 0) << emu.Stderr();
}

bool isDirWithMode(const std::string& path, mode_t mode) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == mode;
}

TEST(HolderIntegrationTest, DatabasesUnderTheDataFolderAndTheOldCommonDbMoved) {
  Emulator emu(EmulatorFor());
  TempDir data("holder-data");
  auto holder = NewHolder(PasswordConfig(emu), OptionsIn(data));
  ASSERT_TRUE(holder.ok()) << holder.error().String();
  ASSERT_TRUE((*holder)->Account()->Init().ok());
  std::string uid = (*holder)->Account()->GetUID();

  // A common database left at the old place, with a setting in it.
  std::string oldPath = data.String() + "/client_hollin/client/backup_" + uid + ".db";
  std::filesystem::create_directories(std::filesystem::path(oldPath).parent_path());
  {
    auto old = store::NewCommonDb(oldPath);
    ASSERT_TRUE(old.ok()) << old.error().String();
    ASSERT_TRUE((*old)->SetTransferConcurrent(5).ok());
    (*old)->CloseDb();
  }
  // Something in the way of the database folder: the opening fails and is tried again later.
  std::string project = data.String() + "/" + kProject;
  { std::ofstream(project) << "in the way"; }
  auto blocked = (*holder)->CommonDb();
  EXPECT_FALSE(blocked.ok());
  EXPECT_FALSE((*holder)->GetTransferDb().ok());
  std::filesystem::remove(project);

  auto common = (*holder)->CommonDb();
  ASSERT_TRUE(common.ok()) << common.error().String();
  std::string dbDir = project + "/windows_hollin/db";
  EXPECT_EQ((*common)->GetDbPath(), dbDir + "/backup_" + uid + ".db");
  EXPECT_TRUE(std::filesystem::exists(dbDir + "/backup_" + uid + ".db"));
  EXPECT_FALSE(std::filesystem::exists(oldPath));
  auto concurrent = (*common)->GetTransferConcurrent();
  ASSERT_TRUE(concurrent.ok());
  EXPECT_EQ(*concurrent, 5u);
  EXPECT_TRUE(isDirWithMode(project, 0755));
  EXPECT_TRUE(isDirWithMode(dbDir, 0755));
  // Later calls give the same database.
  EXPECT_EQ((*holder)->CommonDb().value(), *common);

  auto transfer = (*holder)->GetTransferDb();
  ASSERT_TRUE(transfer.ok()) << transfer.error().String();
  EXPECT_EQ((*transfer)->GetDbPath(), dbDir + "/file_transfer_" + uid + ".db");
  EXPECT_TRUE(std::filesystem::exists((*transfer)->GetDbPath()));
  EXPECT_EQ((*holder)->GetTransferDb().value(), *transfer);
  EXPECT_NE((*holder)->LocalFs(), nullptr);
  (*holder)->Close();
  EXPECT_EQ(emu.Stop(), 0) << emu.Stderr();
}

TEST(HolderIntegrationTest, NetworkDownWhileTheServiceIsStoppedAndResumedWhenItIsBack) {
  auto first = std::make_unique<Emulator>(EmulatorFor());
  uint16_t port = first->Port();
  std::string stateDir = first->StateDir();
  TempDir data("holder-data");
  HolderSettings options = OptionsIn(data);
  options.networkChecker.probeInterval = 100ms;
  auto holder = NewHolder(PasswordConfig(*first), options);
  ASSERT_TRUE(holder.ok()) << holder.error().String();
  auto checker = (*holder)->GetNetworkChecker();
  EXPECT_EQ(checker, (*holder)->GetNetworkChecker());

  std::mutex mu;
  std::vector<int> calls;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(n);
    };
  };
  CallbackHandle one = checker->RegisterBrokenCallback(record(1));
  CallbackHandle two = checker->RegisterBrokenCallback(record(2));
  CallbackHandle three = checker->RegisterBrokenCallback(record(3));
  two.Reset();

  first->KeepState();
  ASSERT_EQ(first->Stop(), 0) << first->Stderr();
  // Failures of real requests: connection refused counts as the network being down.
  auto failed = (*holder)->Api()->GetFileList(util::Context::Background(), {0, 0, 10, 0, 1});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(NetworkErrorBadness(failed.error()), 100) << failed.error().String();
  EXPECT_TRUE(checker->AccumulateCheck(failed.error()));
  EXPECT_TRUE(checker->IsChecking());
  std::this_thread::sleep_for(300ms);  // a few probes, all failing
  EXPECT_TRUE(checker->IsChecking());
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(calls.empty());
  }

  // The service comes back on the same address with the same state.
  testsupport::EmulatorOptions again = EmulatorFor();
  again.stateDir = stateDir;
  again.args = {"-listen", "127.0.0.1:" + std::to_string(port)};
  Emulator second(again);
  ASSERT_EQ(second.Port(), port);
  ASSERT_TRUE(Eventually([&] { return !checker->IsChecking(); }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size() == 2;
  }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  }
  // The count starts again: a weak network error alone is not "broken".
  EXPECT_FALSE(checker->AccumulateCheck(sdk::MakeNetworkError("x", util::Error("x"), 0)));
  EXPECT_TRUE((*holder)->Api()->GetAccountInfo().ok());
  (*holder)->Close();
  EXPECT_EQ(second.Stop(), 0) << second.Stderr();
}

TEST(HolderIntegrationTest, CloseIsPromptAndLeavesNoThread) {
  Emulator emu(EmulatorFor());
  TempDir data("holder-data");
  {
    // Process-wide helpers (log flushing, timers) start with the first holder.
    auto warmUp = NewHolder(PasswordConfig(emu), OptionsIn(data));
    ASSERT_TRUE(warmUp.ok());
    (*warmUp)->GetNetworkChecker();
  }
  size_t before = ThreadCount();
  auto made = NewHolder(PasswordConfig(emu), OptionsIn(data));
  ASSERT_TRUE(made.ok()) << made.error().String();
  std::shared_ptr<Holder> holder = *made;
  EXPECT_GT(ThreadCount(), before);  // the refresh loop
  // The probe hangs in a request the service holds for a minute.
  testsupport::FaultRule slow;
  slow.path = "/file/list";
  slow.delayMs = 60000;
  ASSERT_TRUE(emu.AddFault(slow).ok());
  auto checker = holder->GetNetworkChecker();
  ASSERT_TRUE(checker->AccumulateCheck(sdk::MakeNetworkError("x", util::Error("x"), ECONNRESET)));
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  holder->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ThreadCount(), before);
  holder->Close();  // idempotent
  // A closed holder's checker takes no probe.
  EXPECT_TRUE(checker->AccumulateCheck(sdk::MakeNetworkError("x", util::Error("x"), ECONNRESET)));
  EXPECT_EQ(ThreadCount(), before);
  holder.reset();
  EXPECT_EQ(ThreadCount(), before);
}

// Collects what the log library writes to standard error.
std::mutex stderrMu;
std::string stderrText;

TEST(HolderIntegrationTest, NoSecretInTheLog) {
  TempDir logs("holder-logs");
  util::logging::ResetForTest();
  util::logging::SetProgramName("holdertest");
  util::logging::SetStderrSinkForTest([](std::string_view s) {
    std::lock_guard<std::mutex> lock(stderrMu);
    stderrText += s;
  });
  ASSERT_TRUE(util::logging::SetOption("log_dir", logs.String()).ok());
  ASSERT_TRUE(util::logging::SetOption("v", "10").ok());
  util::logging::MarkParsed();

  Emulator emu(EmulatorFor("", {"-token-lifetime", "2"}));
  const std::string password = "Pw-q8Zr2vLx7Tn";
  auto made = emu.Admin("/_emulator/user", {{"Name", "alice"}, {"Password", password}});
  ASSERT_EQ(made.Code(), 200000) << made.body;
  TempDir data("holder-data");
  HolderSettings options = OptionsIn(data);
  options.refreshInterval = 200ms;
  auto holder = NewHolder(PasswordConfig(emu, "alice", password), options);
  ASSERT_TRUE(holder.ok()) << holder.error().String();
  ASSERT_TRUE((*holder)->Account()->Init().ok());
  sdk::AccessToken token = sdk::SessionOf(*(*holder)->Api()).AccessToken;
  // Logged in again by the refresh loop once the token has expired.
  ASSERT_TRUE(Eventually(
      [&] { return sdk::SessionOf(*(*holder)->Api()).AccessToken.AccessKey != token.AccessKey; },
      15s));
  sdk::AccessToken renewed = sdk::SessionOf(*(*holder)->Api()).AccessToken;
  // A log-in by token and a refused one.
  HolderConfig byToken = PasswordConfig(emu, "", "");
  byToken.AccessKey = renewed.AccessKey;
  byToken.SecretKey = renewed.SecretKey;
  auto tokenHolder = NewHolder(byToken, OptionsIn(data));
  ASSERT_TRUE(tokenHolder.ok());
  (void)(*tokenHolder)->Account()->Init();
  EXPECT_FALSE(NewHolder(PasswordConfig(emu, "alice", password + "x"), OptionsIn(data)).ok());
  (*holder)->Close();
  (*tokenHolder)->Close();
  util::logging::Flush();

  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(logs.Path())) {
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  {
    std::lock_guard<std::mutex> lock(stderrMu);
    all += stderrText;
  }
  util::logging::ResetForTest();
  util::logging::SetStderrSinkForTest(nullptr);
  EXPECT_NE(all.find("Holder"), std::string::npos) << "nothing was logged";
  for (const std::string& secret : {password, token.AccessKey, token.SecretKey, renewed.AccessKey,
                                    renewed.SecretKey, util::ClientSecret()}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(all.find(secret), std::string::npos) << "a secret is in the log";
  }
  EXPECT_EQ(emu.Stop(), 0) << emu.Stderr();
}

}  // namespace
}  // namespace syncagent::core
