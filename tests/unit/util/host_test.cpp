/*
 * Checks that the temporary directory follows TMPDIR and falls back to /tmp, and that the host
 * name can be read, using a guard that restores the environment after each case.
 */
#include "util/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace syncagent::util {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change below, since setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable was absent, which differs from set but empty, so it is
    // removed again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TempDirTest, FromTmpdirElseTmp) {
  struct Case {
    const char* tmpdir;
    const char* want;
  } cases[] = {{"/var/tmp/x", "/var/tmp/x"}, {"", "/tmp"}, {nullptr, "/tmp"}};
  for (const Case& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(TempDir(), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(HostNameTest, IsReadable) {
  auto name = HostName();
  ASSERT_TRUE(name.ok()) << name.error().String();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

}  // namespace
}  // namespace syncagent::util
