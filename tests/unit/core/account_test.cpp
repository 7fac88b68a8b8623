/*
 * Checks which names may serve as a single path component, where data is kept by default, when
 * free local space can be told, and that an account stops the process if asked for its details
 * before it is initialised. The directory tests change environment variables through ScopedEnv,
 * which puts the old values back at the end of the scope.
 */
#include "core/account.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace syncagent::core {
namespace {

TEST(IsSafePathComponentTest, OneHarmlessName) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Length is accepted up to 255 and refused from 256. The row with an embedded NUL passes its
  // length of 3 explicitly, since a plain literal would be cut to "a" and count as safe.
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
    // The old value is copied because the pointer from getenv may become invalid once setenv
    // changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist, which differs from existing with an
    // empty value, so it is removed again.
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
    // A relative XDG_DATA_HOME is ignored, as if it were unset.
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

TEST(AccountDeathTest, GettersBeforeInitStopTheProcess) {
  // The threadsafe style runs the binary afresh for each death check instead of continuing in a
  // bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto account = NewAccount(nullptr, {"/tmp"});
  EXPECT_DEATH(account->GetUID(), "断言出错.*uid未设置");
  EXPECT_DEATH(account->GetStorageType(), "断言出错.*storageType 未设置");
  EXPECT_DEATH(account->GetHashMethod(), "storageType 未设置");
  EXPECT_DEATH(account->GetCommonDbPath("x"), "uid未设置");
}

}  // namespace
}  // namespace syncagent::core
