#include "core/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "sdk/errors.h"
#include "support/temp_dir.h"
#include "unit/fs/mock_api.h"

namespace syncagent::core {
namespace {

TEST(IsSafePathComponentTest, OneHarmlessName) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"syncagent", true},
      {"3f2a9c1e-77b0-4c1e-9d51-0a8e5c2b1f00", true},
      {"项目 一", true},
      {".hidden", true},
      {"a..b", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc", false},
      {"..\\up", false},
      {std::string("a\0b", 3), false},
      {"line\nbreak", false},
      {"tab\there", false},
      {"del\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafePathComponent(c.name), c.safe) << c.name;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultDataDirTest, XdgDataHomeWhenAbsoluteElseHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(DefaultDataDir(), "/data/xdg");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");
    EXPECT_EQ(DefaultDataDir(), "/home/someone/.local/share");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(DefaultDataDir(), "/home/someone/.local/share");
  }
}

TEST(AccountTest, LocalFreeSpaceIsUnknownWhenItCannotBeRead) {
  testsupport::TempDir dir("account");
  auto account = NewAccount(nullptr, {dir.String()});
  auto here = account->LocalFreeStorageSize(dir.String());
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0);
  // A folder not made yet: the file system it would be made on.
  EXPECT_TRUE(account->LocalFreeStorageSize((dir / "not" / "yet").string()).has_value());
  EXPECT_FALSE(account->LocalFreeStorageSize("").has_value());
  // A path through a regular file cannot be examined.
  std::string file = (dir / "file").string();
  ASSERT_EQ(std::system(("touch " + file).c_str()), 0);
  EXPECT_FALSE(account->LocalFreeStorageSize(file + "/below").has_value());
}

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

sdk::AccountInfo accountWithUuid(std::string uuid) {
  sdk::AccountInfo info;
  info.UUID = std::move(uuid);
  info.SpaceInfo = {1000, 400};
  return info;
}

sdk::AppInfo appWithSource(std::string source) {
  sdk::AppInfo app;
  app.DataSourceName = std::move(source);
  return app;
}

TEST(AccountTest, InitReadsTheAccountAndTheStorageKind) {
  util::Error down = sdk::MakeServiceError(500000, "内部错误");
  struct Case {
    const char* name;
    util::Result<sdk::AccountInfo> account;
    util::Result<sdk::AppInfo> app;
    std::string error;  // beginning of the error text; empty: success
    std::string storageType;
  };
  const Case cases[] = {
      {"object storage", accountWithUuid("u-1"), appWithSource("OSS"), "", "Standard-Oss"},
      {"local storage", accountWithUuid("u-1"), appWithSource("LOCAL"), "", "Local"},
      {"unknown storage", accountWithUuid("u-1"), appWithSource("S3"), "不支持的存储类型: S3", ""},
      {"account refused", down, appWithSource("OSS"), "获取账户信息出错: 服务错误: 500000", ""},
      {"app refused", accountWithUuid("u-1"), down, "获取服务信息出错: 服务错误: 500000", ""},
      {"id climbing out of the folder", accountWithUuid("../../etc"), appWithSource("OSS"),
       "获取账户信息出错: ", ""},
      {"empty id", accountWithUuid(""), appWithSource("OSS"), "获取账户信息出错: ", ""},
  };
  for (const Case& c : cases) {
    auto api = std::make_shared<NiceMock<fs::testing::MockAPIv3>>();
    ON_CALL(*api, GetAccountInfo()).WillByDefault(Return(c.account));
    ON_CALL(*api, GetAppInfo()).WillByDefault(Return(c.app));
    auto account = NewAccount(api, {"/data"});
    util::Error err = account->Init();
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.String();
      EXPECT_EQ(account->GetUID(), "u-1");
      EXPECT_EQ(account->GetStorageType(), c.storageType) << c.name;
      EXPECT_EQ(account->GetCommonDbPath("p/windows_hollin/db").String(),
                "/data/p/windows_hollin/db/backup_u-1.db");
    } else {
      EXPECT_EQ(err.String().rfind(c.error, 0), 0u) << c.name << ": " << err.String();
    }
  }
}

TEST(AccountTest, OrganisationSearchEndsOnAShortListing) {
  // The listing claims more organisations than it ever gives: the search ends at the first empty
  // page, and the space stays unknown.
  auto api = std::make_shared<NiceMock<fs::testing::MockAPIv3>>();
  sdk::FileMetadata inOrg;
  inOrg.Verbose.InOrganization.OrganizationId = 9;
  ON_CALL(*api, FileInfo(_, _)).WillByDefault(Return(inOrg));
  sdk::OrgList firstPage;
  firstPage.TotalCount = 1000;
  firstPage.List.resize(100);
  sdk::OrgList empty;
  empty.TotalCount = 1000;
  EXPECT_CALL(*api, MyOrganizationList(_))
      .WillOnce(Return(firstPage))
      .WillOnce(Return(empty))
      .WillOnce(Return(firstPage))
      .WillOnce(Return(empty));
  auto account = NewAccount(api, {"/data"});
  EXPECT_EQ(account->RemoteFreeStorageSize(5, false), std::nullopt);
  // Still unknown, so asked again.
  EXPECT_EQ(account->RemoteFreeStorageSize(5, false), std::nullopt);
}

TEST(AccountTest, ThreeTriesPerRefresh) {
  auto api = std::make_shared<NiceMock<fs::testing::MockAPIv3>>();
  util::Error down = sdk::MakeNetworkError("请求出错", util::Error("reset"), 104);
  EXPECT_CALL(*api, FileInfo(7, std::optional<bool>(true)))
      .WillOnce(Return(down))
      .WillOnce(Return(down))
      .WillOnce(Return(down))
      .WillOnce(Return(down))
      .WillOnce(Return(down))
      .WillOnce(Return(sdk::FileMetadata{}));
  ON_CALL(*api, GetAccountInfo()).WillByDefault(Return(accountWithUuid("u")));
  auto account = NewAccount(api, {"/data"});
  EXPECT_EQ(account->RemoteFreeStorageSize(7, false), std::nullopt);
  EXPECT_EQ(account->RemoteFreeStorageSize(7, false), 600);
}

TEST(AccountDeathTest, GettersBeforeInitStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto account = NewAccount(nullptr, {"/tmp"});
  EXPECT_DEATH(account->GetUID(), "断言出错.*uid未设置");
  EXPECT_DEATH(account->GetStorageType(), "断言出错.*storageType 未设置");
  EXPECT_DEATH(account->GetHashMethod(), "storageType 未设置");
  EXPECT_DEATH(account->GetCommonDbPath("x"), "uid未设置");
}

}  // namespace
}  // namespace syncagent::core
