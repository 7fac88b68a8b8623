// The copy engine's status machine when its session cannot be prepared: the run ends before the
// failure reaches the folder (which stops the engine from inside that report), so the engine
// settles in "canceled" and a later stop finds nothing to wait for.
#include "copy/copy_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/sync_errors.h"
#include "store/db.h"
#include "support/engine_status.h"
#include "support/temp_dir.h"
#include "unit/sync/doubles.h"

namespace syncagent::copy {
namespace {

TEST(CopyEngineTest, AFailedPreparationEndsTheRunBeforeItStopsTheFolder) {
  testsupport::TempDir tmp("copy-engine");
  auto db = store::NewDb((tmp.Path() / ".sync-u1.db").string());
  ASSERT_TRUE(db.ok()) << db.error().String();
  // A helper without a task database: the session cannot be prepared.
  auto helper = std::make_shared<sync::testing::TestHelper>(
      model::NewPath(tmp.Path().string()), model::RemotePath(model::NewPath("/r"), 5),
      std::shared_ptr<store::Db>(std::move(*db)));
  CopyDeps env;
  env.helper = helper;
  auto engine = NewCopyEngine(env);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<core::EngineStatus> statuses;
  engine->RegisterStatusChangeHandle([&](core::EngineStatus s) {
    std::lock_guard<std::mutex> l(mu);
    statuses.push_back(s);
    cv.notify_all();
  });
  // As the folder does: an error that must stop it stops the engine from inside the report.
  helper->OnError([&](const util::Error& err) {
    if (core::IsMustStopSync(err).stop) engine->Stop();
  });

  engine->StartMerge({});
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] {
    return !statuses.empty() && statuses.back() == core::EngineStatus::Canceled;
  }));
  EXPECT_EQ(statuses,
            (std::vector<core::EngineStatus>{core::EngineStatus::Running, core::EngineStatus::Idle,
                                             core::EngineStatus::Canceled}));
  l.unlock();
  EXPECT_FALSE(engine->IsBusy());
  ASSERT_EQ(helper->Errors().size(), 1u);
  EXPECT_TRUE(core::IsMustStopSync(helper->Errors()[0]).stop);
  EXPECT_EQ(helper->Errors()[0].String(), "copy folder without a task database");

  engine->Stop();  // returns at once: no run to wait for
  l.lock();
  EXPECT_EQ(statuses.back(), core::EngineStatus::Canceled);
}

}  // namespace
}  // namespace syncagent::copy
