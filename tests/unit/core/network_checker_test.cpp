/*
 * Checks how network failures are weighed, when they add up to a broken network and how probing
 * ends that state. Tests feed errors to AccumulateCheck; once the weights reach 30, a background
 * loop calls a scripted FakeProbe until the service answers. The checker then clears its flag,
 * starts counting from zero and runs the registered callbacks. Other tests cover lifetime: handles
 * unregister when reset or dropped, and Close ends the loop. Because probing runs on its own
 * thread, tests poll with Eventually and sleep briefly to let unwanted extra calls show.
 */
#include "core/network_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/errors.h"
#include "support/eventually.h"

namespace syncagent::core {
namespace {

using namespace std::chrono_literals;

util::Error netErr(int osErrno) {
  return sdk::MakeNetworkError("请求出错", util::Error("transport"), osErrno);
}

using testsupport::Eventually;

// On Linux /proc/self/task holds one entry per thread of the process, so the count shows whether a
// probe thread is still there.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A probe whose answers the test scripts: each call takes the next answer, or repeats the last
// one; calls are counted.
class FakeProbe {
 public:
  explicit FakeProbe(std::vector<util::Error> answers) : answers_(answers.begin(), answers.end()) {}
  // The returned function refers to this object, so the probe must outlive the checker. The tests
  // declare it first, as locals are destroyed in reverse order.
  NetworkProbe Function() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++calls_;
      // Needs at least one scripted answer, since the front is read without a check. The last
      // answer stays queued: {refused, success} gives refused once and success from then on.
      util::Error e = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
      return e;
    };
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<util::Error> answers_;
  int calls_ = 0;
};

// Errors that are no network failure weigh 0, even an HTTP 502, which is itself a reply. For
// network errors the errno decides: none gives 1, a connection or host failure 100, another errno
// 10. Wrapping does not hide the kind, as the last case shows.
TEST(NetworkErrorBadnessTest, WeightsByKind) {
  struct Case {
    const char* name;
    util::Error err;
    int badness;
  };
  const Case cases[] = {
      {"no error", util::Error(), 0},
      {"plain error", util::Error("disk full"), 0},
      {"service refusal", sdk::MakeServiceError(403102, "token"), 0},
      {"http status", sdk::MakeHttpError(502, "502 Bad Gateway"), 0},
      {"cancelled", sdk::MakeCanceledError(util::ErrCanceled), 0},
      {"network, no errno", netErr(0), 1},
      {"network, other errno", netErr(EADDRINUSE), 10},
      {"network, ENOENT", netErr(ENOENT), 10},
      {"ENETDOWN", netErr(ENETDOWN), 100},
      {"ENETUNREACH", netErr(ENETUNREACH), 100},
      {"ENETRESET", netErr(ENETRESET), 100},
      {"ECONNABORTED", netErr(ECONNABORTED), 100},
      {"ECONNRESET", netErr(ECONNRESET), 100},
      {"ETIMEDOUT", netErr(ETIMEDOUT), 100},
      {"ECONNREFUSED", netErr(ECONNREFUSED), 100},
      {"EHOSTDOWN", netErr(EHOSTDOWN), 100},
      {"EHOSTUNREACH", netErr(EHOSTUNREACH), 100},
      {"wrapped network error", util::Error::Wrap("upload", netErr(ECONNRESET)), 100},
  };
  for (const Case& c : cases) EXPECT_EQ(NetworkErrorBadness(c.err), c.badness) << c.name;
}

TEST(NetworkCheckerTest, AccumulateCheckSequences) {
  // Each step is an error and the expected answer; the probe never succeeds and waits an hour
  // between tries, so only the counting is seen.
  struct Step {
    util::Error err;
    bool broken;
  };
  auto repeat = [](std::vector<Step>& steps, int n, const util::Error& e, bool last) {
    for (int i = 0; i < n; ++i) steps.push_back({e, i == n - 1 ? last : false});
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases;
  {
    // Thirty errors of weight 1 reach exactly 30, which is enough; the first 29 must not be.
    Case c{"thirty weak errors in a row", {}};
    repeat(c.steps, 30, netErr(0), true);
    cases.push_back(std::move(c));
  }
  {
    Case c{"a plain error resets the count", {}};
    repeat(c.steps, 29, netErr(0), false);
    // The count stands at 29 here, so without the reset the next weak error would make it 30 and
    // report a broken network.
    c.steps.push_back({util::Error("not a network error"), false});
    c.steps.push_back({netErr(0), false});
    cases.push_back(std::move(c));
  }
  {
    Case c{"a success resets the count", {}};
    repeat(c.steps, 2, netErr(EADDRINUSE), false);
    // The count falls from 20 to 0, so three more errors of weight 10 are needed, not one.
    c.steps.push_back({util::Error(), false});
    repeat(c.steps, 2, netErr(EADDRINUSE), false);
    c.steps.push_back({netErr(EADDRINUSE), true});
    cases.push_back(std::move(c));
  }
  {
    Case c{"a service refusal resets the count", {}};
    repeat(c.steps, 2, netErr(EADDRINUSE), false);
    c.steps.push_back({sdk::MakeServiceError(403102, "token"), false});
    c.steps.push_back({netErr(EADDRINUSE), false});
    cases.push_back(std::move(c));
  }
  cases.push_back(
      {"three other socket errors",
       {{netErr(EADDRINUSE), false}, {netErr(EADDRINUSE), false}, {netErr(EADDRINUSE), true}}});
  // A weight of 100 passes the limit at once. While probing, the answer stays true even for an
  // error of weight 1.
  cases.push_back({"one network-down error, then more while probing",
                   {{netErr(ECONNRESET), true}, {netErr(ECONNRESET), true}, {netErr(0), true}}});
  {
    Case c{"mixed weights reach 30", {}};
    c.steps.push_back({netErr(EADDRINUSE), false});
    c.steps.push_back({netErr(EADDRINUSE), false});
    repeat(c.steps, 10, netErr(0), true);
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    FakeProbe probe({netErr(ECONNREFUSED)});
    auto checker = NewNetworkChecker(probe.Function(), {1h});
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(checker->AccumulateCheck(c.steps[i].err), c.steps[i].broken)
          << c.name << ", step " << i;
    }
    bool broken = c.steps.back().broken;
    EXPECT_EQ(checker->IsChecking(), broken) << c.name;
    if (broken) {
      // One probe loop however many errors came in while probing.
      EXPECT_TRUE(Eventually([&] { return probe.Calls() == 1; })) << c.name;
      // A second probe loop would make its first call right away, so this pause lets it show
      // before the calls are counted.
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(probe.Calls(), broken ? 1 : 0) << c.name;
    checker->Close();
  }
}

// A refusal or an HTTP error status ends probing just as success does, because it shows that the
// service can be reached.
TEST(NetworkCheckerTest, AnyAnswerOfTheServiceEndsProbing) {
  struct Case {
    const char* name;
    util::Error answer;
  };
  const Case cases[] = {
      {"success", util::Error()},
      {"service refusal", sdk::MakeServiceError(403102, "token expired")},
      {"http status", sdk::MakeHttpError(503, "503 Service Unavailable")},
  };
  for (const Case& c : cases) {
    // Two failed probes, then the answer.
    FakeProbe probe({netErr(ECONNREFUSED), netErr(0), c.answer});
    auto checker = NewNetworkChecker(probe.Function(), {5ms});
    std::atomic<int> resumed{0};
    CallbackHandle h = checker->RegisterBrokenCallback([&] { ++resumed; });
    ASSERT_TRUE(checker->AccumulateCheck(netErr(ECONNRESET))) << c.name;
    EXPECT_TRUE(Eventually([&] { return resumed.load() == 1; })) << c.name;
    EXPECT_EQ(probe.Calls(), 3) << c.name;
    EXPECT_FALSE(checker->IsChecking()) << c.name;
    // Counting starts again from zero.
    EXPECT_FALSE(checker->AccumulateCheck(netErr(EADDRINUSE))) << c.name;
    EXPECT_FALSE(checker->AccumulateCheck(netErr(EADDRINUSE))) << c.name;
    EXPECT_EQ(resumed.load(), 1) << c.name;
  }
}

TEST(NetworkCheckerTest, CallbacksRunOnceInOrderAndUnregisteredNever) {
  FakeProbe probe({netErr(ECONNREFUSED), util::Error()});
  auto checker = NewNetworkChecker(probe.Function(), {5ms});
  std::mutex mu;
  std::vector<std::string> calls;
  auto record = [&](std::string name) {
    // The name is copied because the parameter is gone by the time the callback runs; the mutex
    // and the list are held by reference.
    return [&, name] {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(name);
    };
  };
  CallbackHandle a = checker->RegisterBrokenCallback(record("a"));
  CallbackHandle b = checker->RegisterBrokenCallback(record("b"));
  CallbackHandle c = checker->RegisterBrokenCallback(record("c"));
  CallbackHandle d = checker->RegisterBrokenCallback(record("d"));
  b.Reset();
  EXPECT_FALSE(b.IsRegistered());
  {
    CallbackHandle gone = std::move(d);  // moved, then dropped: unregistered
    EXPECT_FALSE(d.IsRegistered());      // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(gone.IsRegistered());
  }
  // The first probe fails and the second succeeds, which must run a and c once, in order of
  // registration.
  ASSERT_TRUE(checker->AccumulateCheck(netErr(ENETDOWN)));
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  std::this_thread::sleep_for(20ms);
  checker->Close();  // joins the probe thread
  EXPECT_FALSE(checker->IsChecking());
  // With the probe thread joined, nothing else touches the list, so it is read without the mutex.
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
}

TEST(NetworkCheckerTest, FlagIsClearedBeforeCallbacksSoAFailureInThemProbesAgain) {
  FakeProbe probe({util::Error()});
  auto checker = NewNetworkChecker(probe.Function(), {5ms});
  std::atomic<int> runs{0};
  // The flags start with the opposite of the expected values, so the checks fail if the callback
  // never wrote them.
  std::atomic<bool> sawChecking{true};
  std::atomic<bool> brokenAgain{false};
  CallbackHandle h = checker->RegisterBrokenCallback([&] {
    // Only the first run reports a failure. As this probe always succeeds, a failure in every run
    // would start probe after probe without end.
    if (++runs == 1) {
      sawChecking = checker->IsChecking();
      brokenAgain = checker->AccumulateCheck(netErr(ECONNRESET));
    }
  });
  ASSERT_TRUE(checker->AccumulateCheck(netErr(ECONNRESET)));
  // The failure during the first resume starts a second probe, which resumes again.
  EXPECT_TRUE(Eventually([&] { return runs.load() == 2; }));
  EXPECT_FALSE(sawChecking.load());
  EXPECT_TRUE(brokenAgain.load());
  EXPECT_EQ(probe.Calls(), 2);
  checker->Close();
}

TEST(NetworkCheckerTest, UnregisteringWaitsForARunInProgress) {
  FakeProbe probe({util::Error()});
  auto checker = NewNetworkChecker(probe.Function(), {5ms});
  std::mutex mu;
  std::condition_variable cond;
  bool entered = false, release = false;
  CallbackHandle h = checker->RegisterBrokenCallback([&] {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cond.notify_all();
    // Waiting gives up the mutex, so the test thread can take it to set release while the callback
    // is still in progress.
    cond.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(checker->AccumulateCheck(netErr(ECONNRESET)));
  {
    std::unique_lock<std::mutex> lock(mu);
    // Reset has to be called while the callback is running, or there would be nothing for it to
    // wait for.
    ASSERT_TRUE(cond.wait_for(lock, 5s, [&] { return entered; }));
  }
  std::atomic<bool> resetDone{false};
  std::thread resetter([&] {
    h.Reset();
    resetDone = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(resetDone.load()) << "Reset returned while its callback was still running";
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cond.notify_all();
  resetter.join();
  EXPECT_TRUE(resetDone.load());
  checker->Close();
}

TEST(NetworkCheckerTest, CallbackMayUnregisterItselfAndDropTheChecker) {
  FakeProbe probe({util::Error()});
  std::shared_ptr<NetworkChecker> owner = NewNetworkChecker(probe.Function(), {5ms});
  std::mutex mu;
  std::condition_variable cond;
  bool testDone = false;
  std::atomic<bool> dropped{false};
  CallbackHandle self;
  // Inside its own run the callback unregisters itself and lets go of the last owner of the
  // checker: neither may wait for the run that is making the call.
  self = owner->RegisterBrokenCallback([&] {
    {
      std::unique_lock<std::mutex> lock(mu);
      // Holds the callback until the test thread has finished with owner; dropping the checker
      // earlier could destroy it during the AccumulateCheck call.
      cond.wait(lock, [&] { return testDone; });
    }
    self.Reset();
    // The last reference goes away inside a callback of the checker, so a destructor that waited
    // for this run to end would wait for itself.
    owner.reset();
    dropped = true;
  });
  ASSERT_TRUE(owner->AccumulateCheck(netErr(ECONNRESET)));
  {
    std::lock_guard<std::mutex> lock(mu);
    testDone = true;
  }
  cond.notify_all();
  EXPECT_TRUE(Eventually([&] { return dropped.load(); }));
  EXPECT_FALSE(self.IsRegistered());
  // A handle that outlives its checker unregisters nothing.
  CallbackHandle orphan;
  {
    auto other = NewNetworkChecker(probe.Function(), {5ms});
    orphan = other->RegisterBrokenCallback([] {});
    EXPECT_TRUE(orphan.IsRegistered());
  }
  // The checker was destroyed at the end of the block, so Reset must not reach for it.
  orphan.Reset();
  EXPECT_FALSE(orphan.IsRegistered());
}

TEST(NetworkCheckerTest, CloseEndsTheProbeLoopPromptlyAndTakesNoNewProbe) {
  // A sanitizer's runtime may start a thread of its own with the process's first other thread:
  // one made and joined first keeps it out of the count.
  std::thread([] {}).join();
  size_t before = threadCount();
  FakeProbe probe({netErr(ECONNREFUSED)});
  // With an hour between tries the loop is waiting after its first failed probe, so Close has to
  // wake it.
  auto checker = NewNetworkChecker(probe.Function(), {1h});
  std::atomic<int> resumed{0};
  CallbackHandle h = checker->RegisterBrokenCallback([&] { ++resumed; });
  ASSERT_TRUE(checker->AccumulateCheck(netErr(ECONNRESET)));
  ASSERT_TRUE(Eventually([&] { return probe.Calls() == 1; }));
  EXPECT_GT(threadCount(), before);
  auto start = std::chrono::steady_clock::now();
  checker->Close();
  // Not the hour of the probe interval.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Being back at the starting count shows that the probe thread has ended by the time Close
  // returns.
  EXPECT_EQ(threadCount(), before);
  // Closing is not recovery: the callback must not run when probing ends without an answer.
  EXPECT_EQ(resumed.load(), 0);
  // On an open checker this weight of 100 would start probing; after Close neither a probe call
  // nor a thread may appear.
  checker->AccumulateCheck(netErr(ECONNRESET));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(probe.Calls(), 1);
  EXPECT_EQ(threadCount(), before);
  checker->Close();  // idempotent
}

}  // namespace
}  // namespace syncagent::core
