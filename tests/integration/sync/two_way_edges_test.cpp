// Edges of the two-way engine with the real propagator against drive-emulator: quota on the
// service (an upload refused for lack of space waits while the uploads that fit go on, and goes
// once space frees; nothing is deleted to make room, the folder is not stopped), a local delete
// derived from a listing that the service contradicts when asked by id, the service restored
// from a backup, and local changes a read-only folder refuses.
#include "core/sync_errors.h"
#include "integration/sync/sync_rig.h"

namespace syncagent::sync {
namespace {

class EdgesTest : public TwoWayRig {
 protected:
  void TearDown() override {
    setQuota(int64_t{1} << 40);  // the emulator is shared by the tests of this binary
    TwoWayRig::TearDown();
  }
  void setQuota(int64_t bytes) {
    auto r = emu_->Admin("/_emulator/quota", {{"UserName", "alice"}, {"MaxBytes", bytes}});
    ASSERT_TRUE(r.ok) << r.body;
  }
  int64_t usedBytes() {
    auto info = api_->GetAccountInfo();
    EXPECT_TRUE(info.ok()) << info.error().String();
    return info.ok() ? info->SpaceInfo.Used : 0;
  }
  bool stopped() {
    for (const auto& e : helper->Errors()) {
      if (core::IsMustStopSync(e).stop) return true;
    }
    return false;
  }
};

TEST_F(EdgesTest, ASmallUploadGoesWhileALargeOneWaitsForSpace) {
  setQuota(usedBytes() + 1000);
  WriteLocal("small.txt", std::string(100, 's'));
  WriteLocal("big.bin", std::string(5000, 'b'));
  SyncPass(Everything());
  EXPECT_EQ(RemoteContent("small.txt"), std::string(100, 's'));
  EXPECT_FALSE(RemoteInfo("big.bin").ok());
  EXPECT_FALSE(stopped()) << "a refused upload does not stop the folder";
  EXPECT_EQ(Dirty(), std::vector<std::string>{"big.bin"}) << "the refused upload waits";
  EXPECT_EQ(LocalContent("big.bin"), std::string(5000, 'b'));

  // Still no space: it keeps waiting, and nothing is deleted on either side.
  SyncPass({});
  EXPECT_FALSE(RemoteInfo("big.bin").ok());
  EXPECT_EQ(RemoteContent("small.txt"), std::string(100, 's'));

  setQuota(int64_t{1} << 40);
  EXPECT_LE(Converge({}), 2) << History();
  EXPECT_EQ(RemoteContent("big.bin"), std::string(5000, 'b'));
  ExpectInSync();
}

// The listing said the entry was gone; by the time the delete runs, the service has it back at
// its place (a listing page that shifted under concurrent changes looks the same): the local copy
// stays, and the next pass decides again.
TEST_F(EdgesTest, ALocalDeleteIsCheckedByIdOnTheServiceFirst) {
  Both("shift.txt", "kept");
  RecordSynced();
  auto src = RemoteInfo("shift.txt");
  ASSERT_TRUE(src.ok());
  auto root = remoteFs->GetFileInfo(remoteRoot.FileID);
  ASSERT_TRUE(root.ok());
  const std::string away = "away-" + std::to_string(src->FileID) + ".txt";
  auto out = remoteFs->Move(model::RemotePath(src->Path, src->FileID),
                            model::RemotePath(model::Path(), root->ParentFileID), away);
  ASSERT_TRUE(out.ok()) << out.error().String();
  propagatorHook_ = [&](const util::Context&) {
    auto back = remoteFs->Move(model::RemotePath(out->Path, out->FileID), remoteRoot, "shift.txt");
    EXPECT_TRUE(back.ok()) << back.error().String();
  };
  PassResult r = SyncPass(Everything());
  ASSERT_NE(r.Find("shift.txt"), nullptr);
  EXPECT_EQ(r.Find("shift.txt")->Instruction, model::Instruction::Delete);
  EXPECT_EQ(LocalContent("shift.txt"), "kept") << "not deleted while the service still has it";
  EXPECT_EQ(Dirty(), std::vector<std::string>{"shift.txt"});

  propagatorHook_ = nullptr;
  EXPECT_LE(Converge({}), 1) << History();
  ExpectInSync();
  EXPECT_EQ(RemoteContent("shift.txt"), "kept");
}

// The service restored from a backup: the synced file comes back with a new id and content older
// than what was synchronised last. The service's content arrives, and the newer local content is
// kept beside it as a conflict copy (which goes up too), never overwritten.
TEST_F(EdgesTest, ARestoreFromABackupKeepsTheNewerLocalContent) {
  Both("doc.txt", "newer, synced");
  Both("other.txt", "untouched");
  RecordSynced();
  // The journal's remote time is a day ahead of anything the service writes now: whatever it
  // puts at the path is older than what was synchronised.
  auto rec = journal->GetRecordByPath(model::NewPath("doc.txt"));
  ASSERT_TRUE(rec.ok() && rec->IsValid());
  rec->RemoteModTime += 86400;
  ASSERT_TRUE(journal->SetRecord(*rec).ok());
  RRemove("doc.txt");
  RPut("doc.txt", "older, from the backup");

  EXPECT_LE(Converge(Everything()), 3) << History();
  ExpectInSync();
  Tree local = LocalTree();
  EXPECT_EQ(local["doc.txt"].content, "older, from the backup");
  int copies = 0;
  for (const auto& [name, entry] : local) {
    if (name != "doc.txt" && name.rfind("doc", 0) == 0 && entry.content == "newer, synced") {
      ++copies;
    }
  }
  EXPECT_EQ(copies, 1) << ::testing::PrintToString(local);
  EXPECT_EQ(local["other.txt"].content, "untouched");
}

// In a folder the service keeps read-only, a local delete and a local edit are refused: both
// give way to the service's state without retrying for ever, and the local edit survives as a
// conflict copy that stays local (reported in the blacklist).
TEST_F(EdgesTest, LocalChangesAReadOnlyFolderRefusesConvergeToTheService) {
  WriteLocal("ro/gone.txt", "service copy");
  WriteLocal("ro/edit.txt", "original");
  EXPECT_LE(Converge(Everything()), 2) << History();
  auto r = emu_->Admin("/_emulator/permission", {{"FileId", RemoteId("ro")}, {"Perm", "LR"}});
  ASSERT_EQ(r.Code(), 200000) << r.body;
  RemoveLocal("ro/gone.txt");
  EditLocal("ro/edit.txt", "edited locally");

  EXPECT_LE(Converge(Everything()), 4) << History();
  EXPECT_EQ(LocalContent("ro/gone.txt"), "service copy") << "restored by download";
  EXPECT_EQ(LocalContent("ro/edit.txt"), "original") << "the service's version is back";
  EXPECT_EQ(RemoteContent("ro/gone.txt"), "service copy");
  EXPECT_EQ(RemoteContent("ro/edit.txt"), "original");
  std::vector<std::string> copies;
  for (const auto& [name, entry] : LocalTree()) {
    if (entry.content == "edited locally") copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(LocalTree());
  EXPECT_EQ(Blacklisted(), copies) << "the conflict copy cannot go up, and says so";
  EXPECT_EQ(SyncPass({}).Changes(), std::vector<std::string>{}) << "nothing left to retry";
}

}  // namespace
}  // namespace syncagent::sync
