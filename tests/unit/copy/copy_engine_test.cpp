// The copy engine's status machine when its session cannot be prepared: the run ends before the
// failure reaches the folder (which stops the engine from inside that report), so the engine
// settles in "canceled" and a later stop finds nothing to wait for.
#include "copy/copy_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "core/sync_errors.h"
#include "store/db.h"
#include "support/engine_status.h"
#include "support/sync_doubles.h"
#include "support/temp_dir.h"

namespace syncagent::copy {
namespace {

TEST(CopyEngineTest, AFailedPreparationEndsTheRunBeforeItStopsTheFolder) {
  testsupport::TempDir tmp("copy-engine");
  auto db = store::NewDb((tmp.Path() / ".sync-u1.db").string());
  ASSERT_TRUE(db.ok()) << db.error().String();
  // A helper without a task database: the session cannot be prepared.
  auto helper = std::make_shared<testsupport::TestHelper>(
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

// With two folders at work at once, every line an engine writes names the folder it works for.
TEST(CopyEngineTest, EveryEngineLineNamesItsFolder) {
  std::mutex sinkMu;
  std::string written;
  util::logging::ResetForTest();
  util::logging::SetStderrSinkForTest([&](std::string_view s) {
    std::lock_guard<std::mutex> l(sinkMu);
    written += s;
  });

  struct Folder {
    testsupport::TempDir dir{"copy-engine-log"};
    std::shared_ptr<testsupport::TestHelper> helper;
    std::shared_ptr<core::FolderEngine> engine;
  };
  Folder folders[2];
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  for (Folder& f : folders) {
    auto db = store::NewDb((f.dir.Path() / ".sync-u1.db").string());
    ASSERT_TRUE(db.ok()) << db.error().String();
    // No task database: each pass fails to prepare its session and logs why.
    f.helper = std::make_shared<testsupport::TestHelper>(
        model::NewPath(f.dir.Path().string()), model::RemotePath(model::NewPath("/r"), 5),
        std::shared_ptr<store::Db>(std::move(*db)));
    CopyDeps deps;
    deps.helper = f.helper;
    f.engine = NewCopyEngine(deps);
    f.engine->RegisterStatusChangeHandle([&](core::EngineStatus s) {
      std::lock_guard<std::mutex> l(mu);
      if (s == core::EngineStatus::Idle) ++ended;
      cv.notify_all();
    });
  }
  for (Folder& f : folders) f.engine->StartMerge({});
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return ended == 2; }));
  }
  for (Folder& f : folders) f.engine.reset();  // joins the runs
  util::logging::SetStderrSinkForTest(nullptr);

  std::map<std::string, int> failuresByFolder;
  std::stringstream lines(written);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("CopyerMergeEngine -- ");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + std::string("CopyerMergeEngine -- ").size());
    ASSERT_TRUE(rest.starts_with("[")) << line;
    std::string scope = rest.substr(1, rest.find("] ") - 1);
    if (rest.find("failed to create session") != std::string::npos) ++failuresByFolder[scope];
  }
  EXPECT_EQ(failuresByFolder, (std::map<std::string, int>{{folders[0].dir.Path().string(), 1},
                                                          {folders[1].dir.Path().string(), 1}}));
}

}  // namespace
}  // namespace syncagent::copy
