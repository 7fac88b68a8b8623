// The rig of the two-way engine's tests: a drive pair, and over its local root a journal, a folder
// helper double and the engine with a recording propagator, plus what a pass needs to be driven
// and checked.
//
// `Pass` runs one pass and waits for its end; the items are those the propagator was given (none
// when the pass carried nothing out). With `Propagation::Real` the recorded items are carried out
// by the real propagator and the helper logs into a common database, and the scenario checks
// apply, run the way the folder runs passes (the dirty paths of a pass join the next pass's change
// set):
//
//   change one or both sides → Converge (passes until one decides nothing) → ExpectInSync (both
//   trees equal, file contents byte for byte, and the journal describing exactly that state) →
//   ExpectQuiet (a pass driven by times and a full walk both decide nothing).
//
// Threads: the rig belongs to the test's thread; the propagator and status handler run on the
// engine's thread and hand over under `mu`.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/common_db.h"
#include "support/drive_pair.h"
#include "support/engine_status.h"
#include "support/sync_doubles.h"
#include "sync/propagator_impl.h"
#include "sync/two_way_engine.h"
#include "util/format.h"
#include "util/log.h"

namespace syncagent::testsupport {

struct PassResult {
  bool propagated = false;
  model::FileSyncItemSlice items;
  std::optional<core::EngineStatus> end;  // the last status reported, if any

  // The item whose FilePath or final name is `path`, or null.
  const model::FileSyncItem* Find(const std::string& path) const {
    for (const auto& i : items) {
      if (i.FilePath.String() == path || i.GetFinalName().String() == path) return &i;
    }
    return nullptr;
  }
  // Items other than "none", one line each, sorted.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const auto& i : items) {
      if (i.Instruction == model::Instruction::None) continue;
      std::string s = util::Format("%v %v %v", i.Instruction, i.Direction, i.FilePath);
      if (!i.RenameTarget.IsEmpty()) s += " -> " + i.RenameTarget.String();
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  int Count(const model::Instruction& ins) const {
    int n = 0;
    for (const auto& i : items) n += i.Instruction == ins ? 1 : 0;
    return n;
  }
};

enum class Propagation { Recorded, Real };

class TwoWayRig {
 public:
  TwoWayRig() = default;
  TwoWayRig(const TwoWayRig&) = delete;
  TwoWayRig& operator=(const TwoWayRig&) = delete;

  // Opens the drive pair for the running test and the engine over it.
  void Open(Propagation propagation) {
    // SYNCAGENT_TEST_LOG_V=N shows the engine's debug lines (its decisions at 3) while debugging.
    if (const char* v = std::getenv("SYNCAGENT_TEST_LOG_V")) (void)util::logging::SetOption("v", v);
    drive.OpenForTest();
    if (::testing::Test::HasFatalFailure()) return;
    OpenEngine();
    if (propagation == Propagation::Real) {
      realPropagator = sync::PropagatorSettings{};
      attachCommonDb();
    }
  }
  void Close() {
    engine.reset();
    drive.Close();
  }

  // (Re)builds the journal, helper and engine over the local root.
  void OpenEngine(sync::TwoWayEngineSettings settings = {}) {
    engine.reset();
    helper.reset();
    journal.reset();
    auto db = store::NewDb((drive.LocalRoot() / ".sync-u1.db").string());
    ASSERT_TRUE(db.ok()) << db.error().String();
    journal = std::shared_ptr<store::Db>(std::move(*db));
    helper = std::make_shared<TestHelper>(model::NewPath(drive.LocalRoot().string()),
                                          drive.remoteRoot, journal);
    engine = sync::NewTwoWayEngine(helper, drive.faultyLocal, drive.faultyRemote, account, events,
                                   Factory(), settings);
    engine->RegisterStatusChangeHandle([this](core::EngineStatus s) {
      std::lock_guard<std::mutex> l(mu);
      statuses.push_back(s);
      cv.notify_all();
    });
  }
  // A new engine and journal connection over the same folder, as after a process restart.
  void Restart(sync::TwoWayEngineSettings settings = {}) {
    OpenEngine(std::move(settings));
    if (realPropagator) attachCommonDb();
  }

  sync::PropagatorFactory Factory() {
    return [this](model::FileSyncItemSlice items, sync::PropagatorDeps env) {
      return std::make_unique<Recording>(this, std::move(items), std::move(env));
    };
  }

  // Runs one pass with `changed` and waits for its end.
  PassResult Pass(core::ChangedFiles changed = {}) {
    size_t before;
    {
      std::lock_guard<std::mutex> l(mu);
      propagated = false;
      items.clear();
      before = statuses.size();
    }
    engine->StartMerge(std::move(changed));
    return WaitEnd(before);
  }
  // Waits for a status after the first `before` that ends a pass.
  PassResult WaitEnd(size_t before) {
    std::unique_lock<std::mutex> l(mu);
    bool ended = cv.wait_for(l, std::chrono::seconds(60), [&] {
      for (size_t i = before; i < statuses.size(); ++i) {
        if (statuses[i] == core::EngineStatus::Idle ||
            statuses[i] == core::EngineStatus::Canceled) {
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ended) << "the pass did not end";
    PassResult r;
    r.propagated = propagated;
    r.items = items;
    if (!statuses.empty()) r.end = statuses.back();
    return r;
  }
  std::vector<core::EngineStatus> Statuses() {
    std::lock_guard<std::mutex> l(mu);
    return statuses;
  }

  static core::ChangedFiles Everything() { return {model::Path()}; }

  // One pass the way the folder runs it: dirty paths join the change set and are cleared after.
  PassResult SyncPass(core::ChangedFiles changed) {
    auto dirty = journal->GetAllDirtyRecords();
    EXPECT_TRUE(dirty.ok());
    if (dirty.ok()) {
      for (const auto& p : *dirty) {
        changed.insert(p.NewChild(core::FakeFileName));
        EXPECT_TRUE(journal->MarkDirtyRecordProcessing(p).ok());
      }
    }
    PassResult r = Pass(std::move(changed));
    EXPECT_TRUE(journal->DelProcessingDirtyRecords().ok());
    return r;
  }
  // Passes until one decides nothing and leaves nothing dirty (at most `maxPasses` more); the
  // number of passes that were not idle.
  int Converge(core::ChangedFiles first, int maxPasses = 6) {
    int busy = 0;
    PassResult r = SyncPass(std::move(first));
    while ((!r.Changes().empty() || !Dirty().empty()) && busy < maxPasses) {
      ++busy;
      history.push_back(r.Changes());
      r = SyncPass({});
    }
    return busy;
  }
  // What each busy pass of the Converge calls so far decided, for failure messages.
  std::string History() const { return ::testing::PrintToString(history); }

  // Both trees equal and the journal describing exactly them.
  void ExpectInSync() {
    Tree local = drive.LocalTree();
    Tree remote = drive.RemoteTree();
    EXPECT_EQ(TreeDiff(local, remote, "local", "remote"), "") << "history: " << History();
    std::map<std::string, model::DbFileInfo> records;
    journalWalk(model::Path(), records);
    std::vector<std::string> want, have;
    for (const auto& [p, e] : local) want.push_back(p);
    for (const auto& [p, r] : records) have.push_back(p);
    EXPECT_EQ(have, want) << "journal paths";
    for (const auto& [path, e] : local) {
      auto it = records.find(path);
      if (it != records.end()) expectRecord(path, it->second);
    }
  }
  // Nothing left to do: a pass by times and a full walk decide nothing, nothing stays dirty.
  void ExpectQuiet() {
    PassResult byTime = SyncPass({});
    EXPECT_EQ(byTime.Changes(), std::vector<std::string>{}) << "a pass by times";
    PassResult full = SyncPass(Everything());
    EXPECT_EQ(full.Changes(), std::vector<std::string>{}) << "a full walk";
    EXPECT_EQ(Dirty(), std::vector<std::string>{});
  }

  // Records every entry present on both sides as synchronised (what the bookkeeping writes).
  void RecordSynced() {
    for (auto& e : std::filesystem::recursive_directory_iterator(drive.LocalRoot())) {
      std::string rel = e.path().lexically_relative(drive.LocalRoot()).string();
      if (rel.rfind(".sync-", 0) == 0) continue;
      auto local = drive.localFs->GetFileInfo(model::NewPath(e.path().string()));
      auto remote = drive.RemoteInfo(rel);
      if (!local.ok() || !remote.ok()) continue;
      model::DbFileInfo d;
      d.FileType = local->FileType;
      d.Path = model::NewPath(rel);
      d.Filename = d.Path.GetFileName().String();
      d.Size = local->Size;
      d.Hash = remote->Hash;
      d.Inode = local->Inode;
      d.LocalModTime = local->ModTime;
      d.FileID = remote->FileID;
      d.VersionID = remote->VersionID;
      d.RemoteModTime = remote->ModTime;
      d.ParentFileID = remote->ParentFileID;
      ASSERT_TRUE(journal->SetRecord(d).ok());
    }
  }
  std::vector<std::string> Blacklisted() {
    auto page = journal->GetBlackList(0, 1000);
    EXPECT_TRUE(page.ok());
    std::vector<std::string> out;
    if (page.ok()) {
      for (const auto& r : page->Rows) out.push_back(r.Path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Dirty() {
    auto d = journal->GetAllDirtyRecords();
    EXPECT_TRUE(d.ok());
    std::vector<std::string> out;
    if (d.ok()) {
      for (const auto& p : *d) out.push_back(p.String());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  bool HasError(const util::Error& sentinel) {
    for (const auto& e : helper->Errors()) {
      if (e.Is(sentinel)) return true;
    }
    return false;
  }

  DrivePair drive;
  std::shared_ptr<TestAccount> account = std::make_shared<TestAccount>();
  std::shared_ptr<core::EventQueue> events = core::NewEventQueue();
  std::shared_ptr<store::Db> journal;
  std::shared_ptr<TestHelper> helper;
  std::shared_ptr<sync::TwoWayEngine> engine;
  std::shared_ptr<store::CommonDb> commonDb;  // with real propagation

  // Guards what the engine's thread hands over: statuses, propagated, items and the hook.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<core::EngineStatus> statuses;
  bool propagated = false;
  model::FileSyncItemSlice items;
  // Runs in the propagator before the real propagation, if any.
  std::function<void(const util::Context&)> propagatorHook;
  // Set: the items are carried out by the real propagator with these settings.
  std::optional<sync::PropagatorSettings> realPropagator;

 private:
  // Records the items it is given, runs the hook, then the real propagator if one is set.
  class Recording : public sync::Propagator {
   public:
    Recording(TwoWayRig* rig, model::FileSyncItemSlice items, sync::PropagatorDeps env)
        : rig_(rig), items_(std::move(items)), env_(std::move(env)) {}
    void Run(const util::Context& ctx) override {
      std::function<void(const util::Context&)> hook;
      std::optional<sync::PropagatorSettings> real;
      {
        std::lock_guard<std::mutex> l(rig_->mu);
        rig_->propagated = true;
        rig_->items = items_;
        hook = rig_->propagatorHook;
        real = rig_->realPropagator;
      }
      if (hook) hook(ctx);
      if (real) sync::propagatorImpl(items_, env_, *real).Run(ctx);
    }

   private:
    TwoWayRig* rig_;
    model::FileSyncItemSlice items_;
    sync::PropagatorDeps env_;
  };

  void attachCommonDb() {
    if (!commonDb) {
      auto db = store::NewCommonDb((drive.tmp.Path() / "common.db").string());
      ASSERT_TRUE(db.ok()) << db.error().String();
      commonDb = std::shared_ptr<store::CommonDb>(std::move(*db));
    }
    helper->SetCommonDb(commonDb);
  }

  void journalWalk(const model::Path& dir, std::map<std::string, model::DbFileInfo>& out) {
    auto list = journal->GetFileList(dir);
    ASSERT_TRUE(list.ok()) << list.error().String();
    for (const auto& r : *list) {
      out[r.Path.String()] = r;
      if (r.IsDir()) journalWalk(r.Path, out);
    }
  }

  void expectRecord(const std::string& path, const model::DbFileInfo& r) {
    auto local = drive.localFs->GetFileInfo(model::NewPath(drive.LocalPath(path).string()));
    auto remote = drive.RemoteInfo(path);
    ASSERT_TRUE(local.ok() && remote.ok()) << path;
    EXPECT_EQ(r.FileType, local->FileType) << path;
    EXPECT_EQ(r.Inode, local->Inode) << path;
    EXPECT_EQ(r.LocalModTime, local->ModTime) << path;
    EXPECT_EQ(r.FileID, remote->FileID) << path;
    EXPECT_EQ(r.RemoteModTime, remote->ModTime) << path;
    EXPECT_EQ(r.ParentFileID, remote->ParentFileID) << path;
    if (!local->IsDir()) {
      EXPECT_EQ(r.Size, local->Size) << path;
      EXPECT_EQ(r.VersionID, remote->VersionID) << path;
      EXPECT_EQ(r.Hash.Digest(), remote->Hash.Digest()) << path;
    }
  }

  std::vector<std::vector<std::string>> history;
};

}  // namespace syncagent::testsupport
