// Quota on the service (real engine and propagator, drive-emulator): an upload the service
// refuses for lack of space waits while the uploads that fit go on, and goes once space frees;
// nothing is deleted to make room and the folder is not stopped.
#include "core/sync_errors.h"
#include "integration/sync/sync_rig.h"

namespace syncagent::sync {
namespace {

class QuotaTest : public TwoWayRig {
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

TEST_F(QuotaTest, ASmallUploadGoesWhileALargeOneWaitsForSpace) {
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

}  // namespace
}  // namespace syncagent::sync
