// A pass killed in the middle (SIGKILL of a process running passes over the folder): the next
// passes, in a new process over the same journal, converge, and no partial download ever stands
// in place of a file.
#include <filesystem>
#include <thread>

#include "integration/sync/sync_rig.h"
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
  std::string before;
  for (int stable = 0, i = 0; stable < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string now = emu_->Admin("/_emulator/state?Limit=1000000").Content()["Entries"].dump();
    stable = now == before ? stable + 1 : 0;
    before = now;
  }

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

}  // namespace
}  // namespace syncagent::sync
