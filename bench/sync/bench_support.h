// What the two-way benchmarks add to bench/common: the two-way engine run the way the folder
// runs it.
// Threads: engineRun belongs to one thread; it reads the engine's events on one of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/bench_util.h"
#include "support/sync_doubles.h"
#include "sync/propagator_impl.h"
#include "sync/two_way_engine.h"

namespace syncagent::bench {

// Runs two-way passes the way the folder does until one decides nothing; the number of passes.
class engineRun {
 public:
  engineRun(const stdfs::path& local, const Account& account,
            sync::TwoWayEngineSettings settings = {}) {
    auto db = store::NewDb((local / ".sync-u1.db").string());
    if (!db.ok()) die("journal: " + db.error().String());
    journal_ = std::shared_ptr<store::Db>(std::move(*db));
    auto helper = std::make_shared<testsupport::TestHelper>(model::NewPath(local.string()),
                                                            account.folder, journal_);
    // The events are read as the agent reads them (they would pile up in the queue otherwise,
    // and count as the engine's memory).
    events_ = core::NewEventQueue();
    drain_ = std::thread([this] {
      while (!stopDrain_) events_->ReadFor(std::chrono::milliseconds(50));
    });
    engine_ = sync::NewTwoWayEngine(helper, fs::NewLocalFs(), account.remote,
                                    std::make_shared<testsupport::TestAccount>(), events_,
                                    sync::NewPropagatorFactory(), settings);
    engine_->RegisterStatusChangeHandle([this](core::EngineStatus s) {
      std::lock_guard<std::mutex> l(mu_);
      if (s == core::EngineStatus::Idle || s == core::EngineStatus::Canceled) ended_ = true;
      cv_.notify_all();
    });
  }
  ~engineRun() {
    engine_.reset();
    stopDrain_ = true;
    drain_.join();
  }

  // One pass with `changed` and the dirty paths; whether it left anything dirty.
  bool pass(core::ChangedFiles changed) {
    if (auto dirty = journal_->GetAllDirtyRecords(); dirty.ok()) {
      for (const auto& p : *dirty) {
        changed.insert(p.NewChild(core::FakeFileName));
        (void)journal_->MarkDirtyRecordProcessing(p);
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      ended_ = false;
    }
    engine_->StartMerge(std::move(changed));
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return ended_; });
    l.unlock();
    (void)journal_->DelProcessingDirtyRecords();
    auto left = journal_->GetAllDirtyRecords();
    return left.ok() && !left->empty();
  }
  int untilQuiet() {
    int n = 1;
    for (bool more = pass({model::Path()}); more && n < 10; ++n) more = pass({});
    return n;
  }

 private:
  std::shared_ptr<store::Db> journal_;
  std::shared_ptr<core::EventQueue> events_;
  std::atomic<bool> stopDrain_{false};
  std::thread drain_;
  std::shared_ptr<sync::TwoWayEngine> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

}  // namespace syncagent::bench
