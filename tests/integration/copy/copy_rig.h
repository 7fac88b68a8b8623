// The fixture of the copy-folder tests: it holds a testsupport::CopyRig (a drive pair, a logged-in
// holder and the copy folder under test) and forwards to it under the names the test bodies use.
// Threads: as testsupport::CopyRig.
#pragma once

#include <gtest/gtest.h>

#include "support/copy_rig.h"
#include "support/drive_pair_access.h"
#include "support/eventually.h"

namespace syncagent::copytest {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::TodayAt;

class CopyRig : protected testsupport::RigHolder<testsupport::CopyRig>,
                public ::testing::Test,
                protected testsupport::DrivePairAccess {
 public:
  using Tree = testsupport::Tree;
  using Entry = testsupport::TreeEntry;

 protected:
  CopyRig() : DrivePairAccess(rig.drive) {}

  static void TearDownTestSuite() { testsupport::DrivePair::StopSharedEmulator(); }
  void SetUp() override { rig.Open(); }
  void TearDown() override { rig.Close(); }

  void StartFolder(model::SyncMode mode, const std::string& schedule = "@scheduler 08:00-18:00 1s",
                   const std::string& extra = "") {
    rig.StartFolder(mode, schedule, extra);
  }
  int RunsEnded() { return rig.RunsEnded(); }
  int RunsStarted() { return rig.RunsStarted(); }
  bool WaitRuns(int n, std::chrono::seconds limit = 60s) { return rig.WaitRuns(n, limit); }
  std::unique_ptr<store::TaskRepo> TaskDb() { return rig.TaskDb(); }
  store::SessionRecord LastSession() { return rig.LastSession(); }
  size_t SyncLogs(model::SyncMode mode, bool succeeded = false) {
    return rig.SyncLogs(mode, succeeded);
  }

  std::shared_ptr<core::Holder>& holder = rig.drive.holder;
  std::shared_ptr<folder::Folder>& folder = rig.folder;
  folder::FolderSettings& options = rig.options;
  std::atomic<int>& networkBroken = rig.networkBroken;
  bool& encrypt = rig.encrypt;
};

}  // namespace syncagent::copytest
