// A copy folder whose local file system fails to read one source file: that file's task fails
// alone (a failed sync-log row with the read error), the other files go up, the run ends as
// usual, and the next run uploads the file once it can be read.
#include <cerrno>

#include "copy/copy_engine.h"
#include "integration/copy/copy_rig.h"
#include "support/fs_doubles.h"

namespace syncagent::copytest {
namespace {

class CopyReadFaultTest : public CopyRig {
 protected:
  // The folder's copy engine reaches the disk through `faulty`.
  void UseLocalFs(std::shared_ptr<testsupport::FaultyLocalFs> faulty) {
    options.engineFactory =
        [faulty](
            const folder::EngineParts& parts) -> util::Result<std::shared_ptr<core::FolderEngine>> {
      copy::CopyDeps env;
      env.helper = parts.helper;
      env.localFs = faulty;
      env.remoteFs = parts.holder->RemoteFs();
      env.account = parts.holder->Account();
      env.events = parts.holder->EventWriter();
      env.settings = parts.copySettings;
      return copy::NewCopyEngine(std::move(env));
    };
  }

  // The failed sync-log rows of `rel` in mode 1.
  std::vector<model::AutoBackupLog> FailedRows(const std::string& rel) {
    std::vector<model::AutoBackupLog> out;
    auto db = holder->CommonDb();
    if (!db.ok()) return out;
    auto rows = (*db)->GetSyncLogs(0, 1000, model::Int(model::SyncModeUp));
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      if (!r.EventState && r.Path == rel) out.push_back(r);
    }
    return out;
  }
};

TEST_F(CopyReadFaultTest, AnUnreadableFileFailsItsTaskOnlyAndIsUploadedNextRun) {
  WriteLocal("a.txt", "alpha");
  WriteLocal("dir/b.txt", "bravo");
  WriteLocal("dir/c.txt", "charlie");
  auto faulty = std::make_shared<testsupport::FaultyLocalFs>(fs::NewLocalFs());
  const model::Path bad = model::NewPath(localPath("dir/b.txt").string());
  faulty->FailReads(bad, util::ErrnoError("read " + bad.String(), EIO));
  UseLocalFs(faulty);

  StartFolder(model::SyncModeUp);
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(RemoteContent("a.txt"), "alpha");
  EXPECT_EQ(RemoteContent("dir/c.txt"), "charlie");
  EXPECT_FALSE(RemoteInfo("dir/b.txt").ok());
  EXPECT_GE(faulty->Reads(bad), 1) << "the upload tried to read the file";
  auto failed = FailedRows("dir/b.txt");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].Msg.find(bad.String()), std::string::npos) << failed[0].Msg;
  EXPECT_EQ(FailedRows("a.txt").size() + FailedRows("dir/c.txt").size(), 0u);
  EXPECT_TRUE(LastSession().IsFinished()) << "the run went to its end";

  faulty->FailReads(bad, {});
  ASSERT_TRUE(Eventually([&] { return RemoteInfo("dir/b.txt").ok(); }));
  EXPECT_EQ(RemoteContent("dir/b.txt"), "bravo");
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(FailedRows("dir/b.txt").size(), 1u) << "no further failure once readable";
  EXPECT_EQ(RemoteTree().size(), 4u);
}

}  // namespace
}  // namespace syncagent::copytest
