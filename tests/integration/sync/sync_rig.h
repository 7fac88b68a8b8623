// The fixtures of the two-way engine's integration tests; each holds a testsupport::TwoWayRig (a
// drive pair with the engine over it) and forwards to it under the names the test bodies use.
// SyncRig records what the engine decides and carries nothing out; TwoWayRig carries it out with
// the real propagator and checks the scenario (Converge, ExpectInSync, ExpectQuiet).
// Threads: as testsupport::TwoWayRig.
#pragma once

#include <gtest/gtest.h>

#include "support/drive_pair_access.h"
#include "support/two_way_rig.h"

namespace syncagent::sync {

using PassResult = testsupport::PassResult;

template <testsupport::Propagation kPropagation>
class EngineFixture : protected testsupport::RigHolder<testsupport::TwoWayRig>,
                      public ::testing::Test,
                      protected testsupport::DrivePairAccess {
 public:
  using Tree = testsupport::Tree;
  using Entry = testsupport::TreeEntry;

 protected:
  EngineFixture() : DrivePairAccess(rig.drive) {}

  static void TearDownTestSuite() { testsupport::DrivePair::StopSharedEmulator(); }
  void SetUp() override { rig.Open(kPropagation); }
  void TearDown() override { rig.Close(); }

  void openEngine(TwoWayEngineSettings settings = {}) { rig.OpenEngine(settings); }
  void Restart() { rig.Restart(); }
  PropagatorFactory factory() { return rig.Factory(); }
  PassResult Pass(core::ChangedFiles changed = {}) { return rig.Pass(std::move(changed)); }
  PassResult WaitEnd(size_t before) { return rig.WaitEnd(before); }
  std::vector<core::EngineStatus> Statuses() { return rig.Statuses(); }
  static core::ChangedFiles Everything() { return testsupport::TwoWayRig::Everything(); }
  PassResult SyncPass(core::ChangedFiles changed) { return rig.SyncPass(std::move(changed)); }
  int Converge(core::ChangedFiles first, int maxPasses = 6) {
    return rig.Converge(std::move(first), maxPasses);
  }
  std::string History() const { return rig.History(); }
  void ExpectInSync() { rig.ExpectInSync(); }
  void ExpectQuiet() { rig.ExpectQuiet(); }
  void RecordSynced() { rig.RecordSynced(); }
  std::vector<std::string> Blacklisted() { return rig.Blacklisted(); }
  std::vector<std::string> Dirty() { return rig.Dirty(); }
  bool HasError(const util::Error& sentinel) { return rig.HasError(sentinel); }

  std::shared_ptr<testsupport::TestAccount>& account = rig.account;
  std::shared_ptr<core::EventQueue>& events = rig.events;
  std::shared_ptr<store::Db>& journal = rig.journal;
  std::shared_ptr<testsupport::TestHelper>& helper = rig.helper;
  std::shared_ptr<TwoWayEngine>& engine = rig.engine;
  std::shared_ptr<store::CommonDb>& commonDb = rig.commonDb;
  std::mutex& mu_ = rig.mu;
  std::condition_variable& cv_ = rig.cv;
  std::vector<core::EngineStatus>& statuses_ = rig.statuses;
  bool& propagated_ = rig.propagated;
  std::function<void(const util::Context&)>& propagatorHook_ = rig.propagatorHook;
  std::optional<PropagatorSettings>& realPropagator_ = rig.realPropagator;
};

using SyncRig = EngineFixture<testsupport::Propagation::Recorded>;
using TwoWayRig = EngineFixture<testsupport::Propagation::Real>;

}  // namespace syncagent::sync
