// Running unattended through the real binary: the health and metrics routes as a folder syncs,
// and the bandwidth timetable and the trash setting kept across a restart of the agent.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/agent.h"
#include "support/emulator.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace syncagent::testsupport {
namespace {

using Json = nlohmann::json;

// The value of one series of the metrics text ("name{labels}"), -1 when absent.
double metric(const std::string& text, const std::string& series) {
  // Reads the text line by line and returns the value of the first line that starts with the whole
  // series name, labels included. The name must be spelled exactly as printed, with its labels in
  // the same order.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The added space ends the name, so a bare name does not match a longer name or the same name
    // with labels. For "syncagent_logged_in 1" the series has 19 characters, so the number is
    // parsed from position 20. std::stod throws if no number follows.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  // The tests compare with 0, 1 or larger values, so an absent series fails them and cannot pass
  // for a zero.
  return -1;
}

// One emulator serves the whole test while the agent can be stopped and replaced. What must
// outlive an agent lies in the two directories under dir_, which stop() leaves alone.
class UpkeepE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EmulatorOptions eo;
    eo.users = {"demo:demo123"};
    eo.testIdentity = false;
    emulator_ = std::make_unique<Emulator>(eo);
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "run");
    // The XDG base directory specification requires the runtime directory to be accessible to its
    // owner alone, mode 0700.
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    start();
  }
  void TearDown() override { stop(); }
  // A second call gives a new process the same data and runtime directories, so it finds what the
  // previous one stored.
  void start() {
    agent_ = std::make_unique<Agent>();
    // ASSERT_TRUE needs a function returning void and leaves start() alone. When SetUp made the
    // call, googletest then skips the test body.
    ASSERT_TRUE(agent_->Start({}, {"XDG_DATA_HOME=" + (dir_ / "data").string(),
                                   "XDG_RUNTIME_DIR=" + (dir_ / "run").string()}))
        << agent_->Proc().Stderr();
  }
  void stop() {
    if (!agent_) return;
    // The signal has to come before the wait, since the agent runs until told to end. Expecting 0
    // means it must handle SIGTERM and exit normally; the signal's default action would kill it.
    agent_->Proc().Signal(SIGTERM);
    EXPECT_EQ(agent_->Proc().Wait(), 0);
    // Dropped after the process has ended, so a following start() does not share the directories
    // with a running predecessor.
    agent_.reset();
  }
  Json post(const std::string& route, const Json& body) {
    return agent_->Post(route, body.dump()).Envelope();
  }
  // Uses the account given to the emulator in SetUp. The identity is fixed, so a log-in after a
  // restart is the same user and client as before.
  Json login() {
    return post("/api/init", Json{{"Endpoint", emulator_->Base()},
                                  {"Username", "demo"},
                                  {"Password", "demo123"},
                                  {"ClientUUID", "c0ffee00-0000-4000-8000-000000000002"},
                                  {"Lang", "en-US"},
                                  {"AppVersion", "1.0.0"},
                                  {"ProjectName", "syncagent"}});
  }
  std::string metrics() { return agent_->Get("/metrics").body; }

  // Members are destroyed in reverse order: the agent first, then the emulator it talks to, and
  // the directory last.
  TempDir dir_{"upkeep-e2e"};
  std::unique_ptr<Emulator> emulator_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(UpkeepE2eTest, HealthAndMetricsFollowAFolderThatSyncs) {
  // Without a log-in the health route answers 503, yet the metrics are still served and report 0,
  // not a missing series.
  Response down = agent_->Get("/api/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(Json::parse(down.body)["Status"], "down");
  EXPECT_EQ(metric(metrics(), "syncagent_logged_in"), 0);

  ASSERT_EQ(login()["Code"], 0);
  Json health = Json::parse(agent_->Get("/api/health").body);
  EXPECT_EQ(health["Status"], "ok") << health;
  std::filesystem::create_directories(dir_ / "Drive");
  // Written before the folder is created, so the first pass already has an upload to count. Its
  // 5000 bytes are the lower bound checked below.
  std::ofstream(dir_ / "Drive" / "hello.txt") << std::string(5000, 'h');
  Json made = post("/api/folder/create", Json{{"SyncMode", 0},
                                              {"LocalRootPath", (dir_ / "Drive").string()},
                                              {"RemoteRootPath", "/Drive"},
                                              {"RemoteRootPathID", -1},
                                              {"ExcludePaths", Json::array()},
                                              {"AutoCreatePath", true}});
  ASSERT_EQ(made["Code"], 0) << made;
  // Both counters are awaited because a file may be counted before its pass is. Until a series
  // appears, metric() gives -1, which just keeps the poll going.
  ASSERT_TRUE(Eventually([&] {
    std::string m = metrics();
    return metric(m, R"(syncagent_files_synced_total{direction="up"})") >= 1 &&
           metric(m, R"(syncagent_passes_total{result="ok"})") >= 1;
  })) << metrics();
  std::string m = metrics();
  EXPECT_EQ(metric(m, "syncagent_logged_in"), 1);
  EXPECT_GE(metric(m, R"(syncagent_transferred_bytes_total{direction="up"})"), 5000);
  EXPECT_GT(metric(m, R"(syncagent_last_successful_pass_timestamp_seconds{folder_id="1"})"), 0)
      << m;
  // The metrics must not reveal file or folder names, so parts of both names used here are
  // searched for.
  EXPECT_EQ(m.find("hello"), std::string::npos);
  EXPECT_EQ(m.find("Drive"), std::string::npos);

  // A folder the user stopped is no fault; its status shows in the metrics.
  ASSERT_EQ(post("/api/folder/stop", Json{{"LocalRootPath", (dir_ / "Drive").string()}})["Code"],
            0);
  EXPECT_EQ(Json::parse(agent_->Get("/api/health").body)["Status"], "ok");
  EXPECT_EQ(metric(metrics(), R"(syncagent_folders{status="stopped"})"), 1);
}

TEST_F(UpkeepE2eTest, TimetableAndTrashSettingOutliveARestart) {
  const Json table = Json::parse(
      R"({"Entries":[{"Days":"Mon-Fri","Time":"08:00","UploadLimit":524288,"DownloadLimit":0},)"
      R"({"Days":"Mon-Fri","Time":"19:00","UploadLimit":0,"DownloadLimit":0}]})");
  // The nested braces build an array holding one object. Hour 25 does not exist, so the entry is
  // refused.
  EXPECT_EQ(post("/api/bandwidth/timetable", Json{{"Entries", {{{"Time", "25:00"}}}}})["Code"],
            10002);
  // Set before the log-in: stored at the log-in.
  ASSERT_EQ(post("/api/bandwidth/timetable", table)["Code"], 0);
  ASSERT_EQ(login()["Code"], 0);
  ASSERT_EQ(post("/api/trash/setting", Json{{"Enabled", false}})["Code"], 0);
  stop();
  start();
  // A fresh agent knows nothing until the log-in loads what was stored.
  EXPECT_EQ(agent_->Get("/api/bandwidth/timetable").Envelope()["Data"]["Entries"].size(), 0u);
  ASSERT_EQ(login()["Code"], 0);
  // Compares the whole object, so a lost entry, a changed limit or an extra key fails. The order
  // of keys in an object does not matter.
  EXPECT_EQ(agent_->Get("/api/bandwidth/timetable").Envelope()["Data"], table);
  Json trash = agent_->Get("/api/trash").Envelope();
  EXPECT_EQ(trash["Data"]["Enabled"], false) << trash;
  // The fixed limits replace the timetable with one entry.
  ASSERT_EQ(post("/api/speedLimit", Json{{"UploadLimit", 1024}, {"DownloadLimit", 2048}})["Code"],
            0);
  EXPECT_EQ(agent_->Get("/api/bandwidth/timetable").Envelope()["Data"],
            Json::parse(R"({"Entries":[{"Days":"*","Time":"00:00","UploadLimit":1024,)"
                        R"("DownloadLimit":2048}]})"));
}

}  // namespace
}  // namespace syncagent::testsupport
