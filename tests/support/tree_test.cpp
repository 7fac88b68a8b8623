// The tree difference the rigs print when two trees should be equal.
#include "support/tree.h"

#include <gtest/gtest.h>

namespace syncagent::testsupport {
namespace {

TEST(TreeDiffTest, NamesEachKindOfDifferenceOnItsOwnLine) {
  const Tree base{{"a.txt", {false, "alpha"}}, {"docs", {true, ""}}, {"docs/b.txt", {false, "b"}}};
  struct Case {
    const char* name;
    Tree have;
    std::string diff;
  };
  const Case cases[] = {
      {"equal", base, ""},
      {"missing",
       {{"a.txt", {false, "alpha"}}, {"docs", {true, ""}}},
       "  only in local: docs/b.txt\n"},
      {"extra",
       {{"a.txt", {false, "alpha"}},
        {"docs", {true, ""}},
        {"docs/b.txt", {false, "b"}},
        {"z", {true, ""}}},
       "  only in remote: z\n"},
      {"content",
       {{"a.txt", {false, "alphA"}}, {"docs", {true, ""}}, {"docs/b.txt", {false, "b"}}},
       "  differs: a.txt: local \"alpha\" (5 bytes), remote \"alphA\" (5 bytes)\n"},
      {"folder against file",
       {{"a.txt", {true, ""}}, {"docs", {true, ""}}, {"docs/b.txt", {false, "b"}}},
       "  differs: a.txt: local \"alpha\" (5 bytes), remote a folder\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TreeDiff(base, c.have, "local", "remote"), c.diff) << c.name;
  }
}

}  // namespace
}  // namespace syncagent::testsupport
