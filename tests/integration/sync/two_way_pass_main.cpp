// two_way_pass: runs two-way passes over one folder pair until they decide nothing, the way the
// folder runs them (the dirty paths of a pass go into the next one), printing "pass N" after each.
// The kill tests start it and end it with SIGKILL in the middle of a pass.
//
// Usage: two_way_pass <service address> <user> <password> <remote root id> <remote root path>
//        <local root>
// Exit status: 0 when the passes went quiet, 1 on a bad start, 2 when they never did.
// SYNCAGENT_JOURNAL_BATCH_ROWS and SYNCAGENT_JOURNAL_BATCH_MS, when set, replace the journal's
// batch limits (a test makes them large, so that a kill finds the batch holding rows).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "support/sync_doubles.h"
#include "sync/propagator_impl.h"
#include "sync/two_way_engine.h"

using namespace syncagent;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: two_way_pass address user password root-id root-path local\n");
    return 1;
  }
  sdk::Builder b;
  b.WithEndPointer(argv[1]).WithCredential({argv[2], argv[3]});
  auto api = b.Build();
  if (!api.ok()) {
    std::fprintf(stderr, "log-in: %s\n", api.error().String().c_str());
    return 1;
  }
  std::string local = argv[6];
  store::ConnectionSettings settings;
  if (const char* rows = std::getenv("SYNCAGENT_JOURNAL_BATCH_ROWS")) {
    settings.batchRows = std::atoi(rows);
  }
  if (const char* ms = std::getenv("SYNCAGENT_JOURNAL_BATCH_MS")) settings.batchMs = std::atoi(ms);
  auto db = store::NewDb(local + "/.sync-u1.db", settings);
  if (!db.ok()) {
    std::fprintf(stderr, "journal: %s\n", db.error().String().c_str());
    return 1;
  }
  std::shared_ptr<store::Db> journal(std::move(*db));
  auto helper = std::make_shared<testsupport::TestHelper>(
      model::NewPath(local), model::RemotePath(model::NewPath(argv[5]), std::stoll(argv[4])),
      journal);
  auto engine =
      sync::NewTwoWayEngine(helper, fs::NewLocalFs(), fs::NewRemoteFs(*api, fs::kStorageTypeLocal),
                            std::make_shared<testsupport::TestAccount>(), core::NewEventQueue(),
                            sync::NewPropagatorFactory());
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  engine->RegisterStatusChangeHandle([&](core::EngineStatus s) {
    std::lock_guard<std::mutex> l(mu);
    if (s == core::EngineStatus::Idle || s == core::EngineStatus::Canceled) ended = true;
    cv.notify_all();
  });
  core::ChangedFiles changed{model::Path()};
  for (int pass = 1; pass <= 10; ++pass) {
    auto dirty = journal->GetAllDirtyRecords();
    bool work = pass == 1 || engine->NeedRescan();
    if (dirty.ok()) {
      for (const auto& p : *dirty) {
        changed.insert(p.NewChild(core::FakeFileName));
        (void)journal->MarkDirtyRecordProcessing(p);
        work = true;
      }
    }
    if (!work) return 0;
    {
      std::lock_guard<std::mutex> l(mu);
      ended = false;
    }
    engine->StartMerge(std::move(changed));
    changed.clear();
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ended; });
    l.unlock();
    (void)journal->DelProcessingDirtyRecords();
    std::printf("pass %d\n", pass);
    std::fflush(stdout);
  }
  return 2;
}
