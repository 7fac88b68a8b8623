// The two-way engine's pass life: status reports in order, Stop in every state, a second start
// while busy, cancellation during discovery and during propagation, a folder that stops the
// engine from inside its error sink, and the self-touched window.
#include <thread>

#include "core/sync_errors.h"
#include "integration/sync/sync_rig.h"

namespace syncagent::sync {
namespace {

using StatusList = std::vector<core::EngineStatus>;
using enum core::EngineStatus;

// Tests run the engine through the rig and judge it by the list of statuses it reported, which
// must match in content and order.
class EngineTest : public SyncRig {
 protected:
  // Waits until the statuses reported so far reach `n`.
  bool waitStatuses(size_t n) {
    // The predicate reads statuses_ under mu_ and counts entries without looking at them: n = 3 is
    // met once running, canceling and canceled have arrived. False after 30 s.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return statuses_.size() >= n; });
  }
};

TEST_F(EngineTest, StopWhileIdleThenAPass) {
  engine->Stop();
  EXPECT_EQ(Statuses(), StatusList{Canceled});
  EXPECT_FALSE(engine->IsBusy());
  engine->Stop();  // reported again
  PutRemote("a.txt", "A");
  PassResult r = Pass();
  EXPECT_TRUE(r.propagated);
  EXPECT_EQ(Statuses(), (StatusList{Canceled, Canceled, Running, Idle}));
  EXPECT_FALSE(engine->IsBusy());
}

TEST_F(EngineTest, StopDuringPropagationEndsCanceledAfterThePropagatorNoticed) {
  PutRemote("a.txt", "A");
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> inPropagator{false};
  propagatorHook_ = [&](const util::Context& ctx) {
    inPropagator = true;
    sawCancel = ctx.WaitFor(std::chrono::seconds(30));
  };
  engine->StartMerge({});
  for (int i = 0; i < 3000 && !inPropagator; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(inPropagator);
  EXPECT_TRUE(engine->IsBusy());
  engine->StartMerge({});  // busy: ignored
  engine->Stop();
  ASSERT_TRUE(waitStatuses(3));
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(Statuses(), (StatusList{Running, Canceling, Canceled}));
  EXPECT_FALSE(engine->IsBusy());
}

TEST_F(EngineTest, StopDuringDiscoveryCarriesNothingOutAndRemembersTheChanges) {
  WriteLocal("docs/a.txt", "A");
  faultyRemote->HoldLists(true);
  engine->StartMerge({model::NewPath("docs/a.txt")});
  ASSERT_TRUE(waitStatuses(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engine->Stop();
  ASSERT_TRUE(waitStatuses(3));
  EXPECT_EQ(Statuses(), (StatusList{Running, Canceling, Canceled}));
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_FALSE(propagated_);
  }
  EXPECT_EQ(Dirty(), std::vector<std::string>{"docs/a.txt"});
  faultyRemote->HoldLists(false);
  EXPECT_TRUE(Pass().propagated) << "a canceled engine starts again";
}

TEST_F(EngineTest, AFolderStoppingTheEngineFromItsErrorSinkDoesNotDeadlock) {
  helper->OnError([this](const util::Error& err) {
    if (core::IsMustStopSync(err).stop) engine->Stop();
  });
  ASSERT_TRUE(remoteFs->Remove(remoteRoot).ok());
  PassResult r = Pass();
  EXPECT_FALSE(r.propagated);
  EXPECT_EQ(r.end, Canceled);
  EXPECT_EQ(Statuses(), (StatusList{Running, Canceling, Canceled}));
}

TEST_F(EngineTest, NeedRescanIsClearedByTheNextPass) {
  engine->MarkNeedRescan();
  EXPECT_TRUE(engine->NeedRescan());
  Pass();
  EXPECT_FALSE(engine->NeedRescan());
}

TEST_F(EngineTest, SelfTouchedFilesCountForTheirWindowOnly) {
  TwoWayEngineSettings s;
  s.selfTouchedWindow = std::chrono::milliseconds(200);
  s.selfTouchedPurge = std::chrono::milliseconds(400);
  openEngine(s);
  model::Path p = model::NewPath("a/b.txt");
  EXPECT_FALSE(engine->IsSelfTouchedFile(p));
  engine->AddSelfTouchedFile(p);
  EXPECT_TRUE(engine->IsSelfTouchedFile(p));
  EXPECT_FALSE(engine->IsSelfTouchedFile(model::NewPath("a")));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(engine->IsSelfTouchedFile(p));
  engine->AddSelfTouchedFile(p);
  EXPECT_TRUE(engine->IsSelfTouchedFile(p)) << "touched again";
}

}  // namespace
}  // namespace syncagent::sync
