// What the sync benchmarks share: the end of a run on a setup failure, timing, medians, an
// account of its own on drive-emulator with an empty folder, the two-way engine run the way the
// folder runs it, and work spread over 8 threads.
// Threads: engineRun belongs to one thread; parallel runs `work` on 8 threads of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/hash_tool.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "support/emulator.h"
#include "sync/merge_engine.h"
#include "sync/propagator_impl.h"
#include "unit/sync/doubles.h"

namespace syncagent::bench {

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline double seconds(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Account {
  std::shared_ptr<sdk::APIv3> api;
  std::shared_ptr<fs::RemoteFs> remote;
  model::RemotePath folder;  // an empty folder of the account's own
};

// A fresh account with an empty folder "bench".
inline Account newAccount(testsupport::Emulator& emu, const std::string& name) {
  auto made = emu.Admin("/_emulator/user", {{"Name", name}, {"Password", "pw"}});
  if (made.Code() != 200000) die("user: " + made.body);
  auto api = sdk::Builder().WithEndPointer(emu.Base()).WithCredential({name, "pw"}).Build();
  if (!api.ok()) die("log-in: " + api.error().String());
  Account a{*api, fs::NewRemoteFs(*api, fs::kStorageTypeLocal), {}};
  auto top = (*api)->FileInfo(0, std::nullopt);
  if (!top.ok()) die("top folder: " + top.error().String());
  auto dir = a.remote->Mkdir(model::RemotePath(model::NewPath("/"), top->Metadata.Id), "bench");
  if (!dir.ok()) die("folder: " + dir.error().String());
  a.folder = model::RemotePath(dir->Path, dir->FileID);
  return a;
}

// Runs two-way passes the way the folder does until one decides nothing; the number of passes.
class engineRun {
 public:
  engineRun(const stdfs::path& local, const Account& account,
            sync::MergeEngineSettings settings = {}) {
    auto db = store::NewDb((local / ".sync-u1.db").string());
    if (!db.ok()) die("journal: " + db.error().String());
    journal_ = std::shared_ptr<store::Db>(std::move(*db));
    auto helper = std::make_shared<sync::testing::TestHelper>(model::NewPath(local.string()),
                                                              account.folder, journal_);
    engine_ = sync::NewMergeEngine(helper, fs::NewLocalFs(), account.remote,
                                   std::make_shared<sync::testing::TestAccount>(),
                                   core::NewEventQueue(), sync::NewPropagatorFactory(), settings);
    engine_->RegisterStatusChangeHandle([this](const core::MergeEngineStatus& s) {
      std::lock_guard<std::mutex> l(mu_);
      if (s == core::MergeEngineIdle || s == core::MergeEngineCanceled) ended_ = true;
      cv_.notify_all();
    });
  }
  ~engineRun() { engine_.reset(); }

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
  std::shared_ptr<sync::mergeEngineImpl> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// Runs `work(i)` for i in [0, n) on 8 threads.
inline void parallel(size_t n, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) work(i);
    });
  }
  for (auto& t : threads) t.join();
}

// Uploads the local file `path` into the remote folder `parent` under its own name (a new version
// when the name is taken).
inline void uploadFile(const Account& a, const stdfs::path& path, const model::RemotePath& parent) {
  auto localFs = fs::NewLocalFs();
  auto hash = fs::NewHashTool(localFs)->ComputeHash(
      util::Context::Background(), model::HashMethodSha1, model::NewPath(path.string()), nullptr);
  auto file = localFs->OpenFile(model::NewPath(path.string()), platform::kOpenReadOnly, 0);
  if (!hash.ok() || !file.ok()) die("read " + path.string());
  struct source : util::SeekableReader {
    platform::File& f;
    explicit source(platform::File& file) : f(file) {}
    util::Result<size_t> Read(char* b, size_t n) override { return f.Read(b, n); }
    util::Error Seek(int64_t o) override {
      auto r = f.Seek(o, platform::Whence::kStart);
      return r.ok() ? util::Error() : r.error();
    }
  } src(*file);
  auto done = a.remote->Upload(util::Context::Background(), src,
                               static_cast<int64_t>(stdfs::file_size(path)), *hash, parent,
                               path.filename().string(), {});
  if (!done.ok()) die("upload: " + done.error().String());
}

}  // namespace syncagent::bench
