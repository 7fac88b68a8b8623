/*
 * Runs UntilSuccessN with a callback that succeeds on one chosen call, and checks both the number
 * of calls and the result.
 */
#include "util/until.h"

#include <gtest/gtest.h>

namespace syncagent::util {
namespace {

TEST(UntilSuccessNTest, CallsUntilSuccessAtMostNTimes) {
  struct Case {
    int n;
    int succeedOnCall;  // 0: never
    int wantCalls;
    bool wantOk;
  };
  for (const Case& c : {Case{5, 0, 5, false}, Case{5, 3, 3, true}, Case{5, 1, 1, true},
                        Case{3, 4, 3, false}, Case{0, 1, 0, false}}) {
    int calls = 0;
    // The count is raised before the comparison, so the first call is 1 and a succeedOnCall of 0
    // can't match.
    bool ok = UntilSuccessN(c.n, [&] { return ++calls == c.succeedOnCall; });
    EXPECT_EQ(calls, c.wantCalls) << "n=" << c.n << " succeed on " << c.succeedOnCall;
    EXPECT_EQ(ok, c.wantOk) << "n=" << c.n << " succeed on " << c.succeedOnCall;
  }
}

}  // namespace
}  // namespace syncagent::util
