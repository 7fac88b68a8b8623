// A pass killed in the middle (SIGKILL of a process running passes over the folder): the next
// passes, in a new process over the same journal, converge, and no partial download ever stands
// in place of a file.
#include <filesystem>
#include <thread>

#include "integration/sync/sync_rig.h"
#include "store/db.h"
#include "support/process.h"

namespace syncagent::sync {
namespace {

class KillTest : public TwoWayRig {
 protected:
  // The count left of the fault rule on `path`, or -1 when it is gone.
  int64_t ruleLeft(const std::string& path) {
    auto faults = emu_->Admin("/_emulator/state").Content().value("Faults", testsupport::Json());
    for (const auto& f : faults) {
      if (f.value("Path", "") == path) return f.value("Count", int64_t{0});
    }
    return -1;
  }
  // Requests a killed process had sent are still served (after their delay): waits until the
  // service's entries stay the same for three looks in a row.
  void waitForServiceToSettle() {
    std::string before;
    for (int stable = 0, i = 0; stable < 3 && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string now = emu_->Admin("/_emulator/state?Limit=1000000").Content()["Entries"].dump();
      stable = now == before ? stable + 1 : 0;
      before = now;
    }
  }
};

TEST_F(KillTest, APassKilledMidwayConvergesAndLeavesNoPartialFileInPlace) {
  const std::string tag = "kill-" + std::to_string(::getpid()) + "-";
  std::map<std::string, std::string> remoteFiles;
  for (int i = 0; i < 16; ++i) {
    WriteLocal("up/f" + std::to_string(i) + ".bin", tag + std::string(100000 + i, 'u'));
    std::string name = "down/g" + std::to_string(i) + ".bin";
    remoteFiles[name] = tag + std::string(100000 + i, 'd');
    RPut(name, remoteFiles[name]);
  }
  // The journal is the child's while it runs.
  engine.reset();
  helper.reset();
  journal.reset();
  constexpr int64_t kMany = 1000;
  for (const char* path : {"/upload/file", "/download/file"}) {
    testsupport::FaultRule slow;
    slow.path = path;
    slow.count = kMany;
    slow.delayMs = 150;
    ASSERT_TRUE(emu_->AddFault(slow).ok());
  }
  testsupport::Process child;
  ASSERT_TRUE(child
                  .Start(SYNCAGENT_TWO_WAY_PASS_BINARY,
                         {emu_->Base(), "alice", "pw-alice", std::to_string(remoteRoot.FileID),
                          remoteRoot.AsPath().String(), localRoot().string()})
                  .ok());
  bool midway = false;
  for (int i = 0; i < 1000 && !midway; ++i) {
    midway = ruleLeft("/upload/file") <= kMany - 4 && ruleLeft("/download/file") <= kMany - 4;
    if (!midway) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(midway) << child.Stderr();
  EXPECT_EQ(child.Kill(), 128 + SIGKILL) << "killed before the passes ended";
  // Requests the killed process had sent are still served (after their delay); the service is
  // left to settle first.
  ASSERT_TRUE(emu_->ClearFaults().ok());
  waitForServiceToSettle();

  for (const auto& [name, content] : remoteFiles) {
    if (std::filesystem::exists(localPath(name))) {
      EXPECT_EQ(LocalContent(name), content) << name << " stands in place, but is not whole";
    }
  }
  Restart();
  Converge(Everything());
  ExpectInSync();
  ExpectQuiet();
  for (const auto& [name, content] : remoteFiles) EXPECT_EQ(LocalContent(name), content) << name;
  for (const auto& e : std::filesystem::recursive_directory_iterator(localRoot())) {
    EXPECT_EQ(e.path().filename().string().find("__download__"), std::string::npos)
        << "left behind: " << e.path();
  }
}

// The journal's batch: the child commits only at the end of a phase (its limits made very large),
// so the kill finds the rows of the uploads done so far written but not committed. The next run
// must find those files on both sides without rows and pair them by content: nothing is lost,
// nothing is uploaded twice, no conflict copy is made.
TEST_F(KillTest, AKillLosingTheOpenBatchIsMadeGoodByPairingByContent) {
  const std::string tag = "batch-" + std::to_string(::getpid()) + "-";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 64; ++i) {
    std::string name = "up/f" + std::to_string(i) + ".bin";
    files[name] = tag + std::string(1000 + i, 'b');
    WriteLocal(name, files[name]);
  }
  engine.reset();
  helper.reset();
  journal.reset();
  constexpr int64_t kMany = 1000;
  testsupport::FaultRule slow;
  slow.path = "/upload/file";
  slow.count = kMany;
  slow.delayMs = 400;  // eight at a time: the pass's uploads take seconds
  ASSERT_TRUE(emu_->AddFault(slow).ok());
  testsupport::Process child;
  ASSERT_TRUE(
      child
          .Start(SYNCAGENT_TWO_WAY_PASS_BINARY,
                 {emu_->Base(), "alice", "pw-alice", std::to_string(remoteRoot.FileID),
                  remoteRoot.AsPath().String(), localRoot().string()},
                 {"SYNCAGENT_JOURNAL_BATCH_ROWS=100000000", "SYNCAGENT_JOURNAL_BATCH_MS=100000000"})
          .ok());
  bool midway = false;
  for (int i = 0; i < 3000 && !midway; ++i) {
    midway = ruleLeft("/upload/file") <= kMany - 8;
    if (!midway) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(midway) << child.Stderr();
  EXPECT_EQ(child.Kill(), 128 + SIGKILL) << "killed before the passes ended";
  ASSERT_TRUE(emu_->ClearFaults().ok());
  waitForServiceToSettle();

  // What the killed run left: files on the service whose rows were lost with the batch.
  std::map<std::string, std::pair<int64_t, int64_t>> uploaded;  // id and version
  for (const auto& [rel, e] : RemoteTree()) {
    if (e.dir) continue;
    model::RemoteFileInfo info = RemoteInfo(rel).value_or(model::RemoteFileInfo{});
    uploaded[rel] = {info.FileID, info.VersionID};
  }
  size_t rows = 0;
  {
    auto left = store::NewDb((localRoot() / ".sync-u1.db").string());
    ASSERT_TRUE(left.ok()) << left.error().String();
    auto list = (*left)->GetFileList(model::NewPath("up"));
    ASSERT_TRUE(list.ok());
    rows = list->size();
    (*left)->CloseDb();
  }
  ASSERT_GT(uploaded.size(), 0u);
  EXPECT_LT(rows, uploaded.size()) << "the kill found no uploaded file without its row";

  Restart();
  Converge(Everything());
  ExpectInSync();
  ExpectQuiet();
  for (const auto& [name, content] : files) EXPECT_EQ(LocalContent(name), content) << name;
  EXPECT_EQ(LocalTree().size(), files.size() + 1) << "only the files and their folder";
  for (const auto& [rel, idVersion] : uploaded) {
    model::RemoteFileInfo now = RemoteInfo(rel).value_or(model::RemoteFileInfo{});
    EXPECT_EQ(std::make_pair(now.FileID, now.VersionID), idVersion)
        << rel << " was on the service already and was sent again";
  }
}

}  // namespace
}  // namespace syncagent::sync
