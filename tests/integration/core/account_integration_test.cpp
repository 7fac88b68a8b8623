// The account against drive-emulator: the facts of local and object-storage services, and the
// remote free space of the user's own space, a group and an organisation found on a later page,
// with its cache, forced refreshes and failing queries.
#include <gtest/gtest.h>

#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "support/holder_rig.h"

namespace syncagent::core {
namespace {

using namespace testsupport;
using testsupport::Emulator;
using testsupport::Json;
using testsupport::TempDir;

TEST(AccountIntegrationTest, FactsOfEachStorageKind) {
  struct Case {
    std::string storage;
    std::string storageType;
    std::string hashMethod;
  };
  const Case cases[] = {{"local", "Local", "sha1"}, {"oss", "Standard-Oss", "md5"}};
  for (const Case& c : cases) {
    Emulator emu(EmulatorFor(c.storage));
    TempDir data("holder-data");
    auto holder = NewHolder(PasswordConfig(emu), OptionsIn(data));
    ASSERT_TRUE(holder.ok()) << holder.error().String();
    auto account = (*holder)->Account();
    EXPECT_EQ(account, (*holder)->Account());
    util::Error err = account->Init();
    ASSERT_TRUE(err.ok()) << err.String();
    auto info = (*holder)->Api()->GetAccountInfo();
    ASSERT_TRUE(info.ok()) << info.error().String();
    EXPECT_EQ(account->GetUID(), info->UUID) << c.storage;
    EXPECT_EQ(account->GetStorageType(), c.storageType) << c.storage;
    EXPECT_EQ(account->GetHashMethod(), c.hashMethod) << c.storage;
    EXPECT_EQ((*holder)->RemoteFs()->HashMethod(), c.hashMethod) << c.storage;
    EXPECT_EQ(account->GetCommonDbPath("a/b").String(),
              data.String() + "/a/b/backup_" + info->UUID + ".db");
    EXPECT_EQ(account->GetFileTransferDbPath("c").String(),
              data.String() + "/c/file_transfer_" + info->UUID + ".db");
    (*holder)->Close();
    EXPECT_EQ(emu.Stop(), 0) << emu.Stderr();
  }
}

class QuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HolderSettings o = OptionsIn(data);
    o.quotaCacheTime = std::chrono::seconds(1);
    auto h = NewHolder(PasswordConfig(emu), o);
    ASSERT_TRUE(h.ok()) << h.error().String();
    holder = *h;
    account = holder->Account();
    ASSERT_TRUE(account->Init().ok());
  }
  void TearDown() override {
    if (holder) holder->Close();
    EXPECT_EQ(emu.Stop(), 0) << emu.Stderr();
  }

  int64_t Mkdir(int64_t parent, const std::string& name) {
    auto r = holder->Api()->Mkdir({parent, name});
    EXPECT_TRUE(r.ok()) << r.error().String();
    return r.ok() ? r->Metadata.Id : -1;
  }
  void SetQuota(const Json& body) {
    auto r = emu.Admin("/_emulator/quota", body);
    ASSERT_EQ(r.Code(), 200000) << r.body;
  }
  // A space made through the admin route: its space id and root folder id.
  std::pair<int64_t, int64_t> MakeSpace(const std::string& kind, const std::string& name,
                                        int64_t maxBytes) {
    auto r = emu.Admin("/_emulator/space",
                       {{"Kind", kind}, {"Name", name}, {"Owner", "demo"}, {"MaxBytes", maxBytes}});
    EXPECT_EQ(r.Code(), 200000) << r.body;
    return {r.Content().value("SpaceId", int64_t{-1}), r.Content().value("RootId", int64_t{-1})};
  }
  int64_t Used() {
    auto info = holder->Api()->GetAccountInfo();
    EXPECT_TRUE(info.ok());
    return info.ok() ? info->SpaceInfo.Used : -1;
  }

  Emulator emu{EmulatorFor()};
  TempDir data{"holder-data"};
  std::shared_ptr<Holder> holder;
  std::shared_ptr<Account> account;
};

TEST_F(QuotaTest, OwnSpaceIsCachedAndRefreshedByForceOrAge) {
  int64_t anchor = Mkdir(0, "anchor");
  SetQuota({{"UserName", "demo"}, {"MaxBytes", 1000000}});
  RouteCounter queries(emu, "/file/metadata");
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, false), 1000000 - Used());
  EXPECT_EQ(queries.Count(), 1);

  SetQuota({{"UserName", "demo"}, {"MaxBytes", 2000000}});
  // Within the cache time: the cached figure, no query.
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, false), 1000000 - Used());
  EXPECT_EQ(queries.Count(), 1);
  // Forced: queried again.
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, true), 2000000 - Used());
  EXPECT_EQ(queries.Count(), 2);
  // Each anchor has its own record.
  EXPECT_EQ(account->RemoteFreeStorageSize(Mkdir(0, "other"), false), 2000000 - Used());
  EXPECT_EQ(queries.Count(), 3);

  // Over quota: negative.
  SetQuota({{"UserName", "demo"}, {"MaxBytes", 0}});
  auto over = holder->Api()->GetAccountInfo();
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, true), -over->SpaceInfo.Used);

  // Once the cache time has passed, the figure is queried again.
  SetQuota({{"UserName", "demo"}, {"MaxBytes", 3000000}});
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, false), 3000000 - Used());
  EXPECT_EQ(queries.Count(), 5);
}

TEST_F(QuotaTest, OrganisationFoundOnTheSecondPage) {
  // 105 organisations; the one holding the anchor is listed at offset 101.
  int64_t anchor = -1;
  for (int i = 0; i < 105; ++i) {
    auto [space, root] = MakeSpace("org", "org-" + std::to_string(i), i == 101 ? 777777 : 1000);
    ASSERT_GT(space, 0);
    if (i == 101) anchor = Mkdir(root, "inside");
  }
  ASSERT_GT(anchor, 0);
  RouteCounter pages(emu, "/organization/my-org-list");
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, false), 777777);
  EXPECT_EQ(pages.Count(), 2);
}

TEST_F(QuotaTest, GroupSpaceFromThePathStack) {
  auto [space, root] = MakeSpace("group", "team", 555555);
  ASSERT_GT(space, 0);
  int64_t anchor = Mkdir(Mkdir(root, "docs"), "deeper");
  RouteCounter groups(emu, "/deprecated/group/group-list");
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, false), 555555);
  EXPECT_EQ(groups.Count(), 1);
  // The user's own space is not the group's.
  SetQuota({{"UserName", "demo"}, {"MaxBytes", 42000000}});
  EXPECT_EQ(account->RemoteFreeStorageSize(Mkdir(0, "mine"), false), 42000000 - Used());
}

TEST_F(QuotaTest, FailingQueriesGiveUnknownOrKeepTheLastFigure) {
  int64_t anchor = Mkdir(0, "anchor");
  SetQuota({{"UserName", "demo"}, {"MaxBytes", 1000000}});
  testsupport::FaultRule fail;
  fail.path = "/file/metadata";
  fail.status = 500;
  fail.envelope = false;
  fail.count = 3;  // every try of one refresh
  ASSERT_TRUE(emu.AddFault(fail).ok());
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, false), std::nullopt);
  // Never filled, so queried again at once; the rule is used up.
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, false), 1000000 - Used());

  // A failing refresh keeps the last figure.
  ASSERT_TRUE(emu.AddFault(fail).ok());
  SetQuota({{"UserName", "demo"}, {"MaxBytes", 2000000}});
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, true), 1000000 - Used());

  // Two failures and a success within one refresh: the third try counts.
  fail.count = 2;
  ASSERT_TRUE(emu.AddFault(fail).ok());
  EXPECT_EQ(account->RemoteFreeStorageSize(anchor, true), 2000000 - Used());

  // The space cannot be read: a failing account query is unknown too.
  testsupport::FaultRule accountFails;
  accountFails.path = "/account/info";
  accountFails.status = 502;
  accountFails.envelope = false;
  accountFails.count = 3;
  ASSERT_TRUE(emu.AddFault(accountFails).ok());
  EXPECT_EQ(account->RemoteFreeStorageSize(Mkdir(0, "fresh"), false), std::nullopt);
}

}  // namespace
}  // namespace syncagent::core
