#include "platform/host.h"

#include <gtest/gtest.h>

#include "platform/hidden.h"
#include "util/host.h"

namespace syncagent::platform {
namespace {

// The lookups themselves are util's (tested there); the platform hands on the same facts.
TEST(HostTest, SameFactsAsUtil) {
  EXPECT_EQ(TempDir(), util::TempDir());
  auto name = HostName();
  ASSERT_TRUE(name.ok()) << name.error().String();
  EXPECT_EQ(*name, *util::HostName());
}

TEST(HiddenTest, HideAndUnHideSucceedWithoutTouchingTheFile) {
  EXPECT_TRUE(Hide("/nonexistent/.x").ok());
  EXPECT_TRUE(UnHide("/nonexistent/.x").ok());
}

}  // namespace
}  // namespace syncagent::platform
