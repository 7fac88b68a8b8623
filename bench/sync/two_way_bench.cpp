// Initial two-way sync of many small files against drive-emulator, next to what a user could do
// instead, in the same run:
// - up:   the engine's passes over a local tree and an empty remote folder, against the service
//         client uploading the same files with 8 threads (hashing included), and `rsync -a` of
//         the tree to another local directory;
// - down: the engine's passes over an empty local folder and the uploaded remote tree, against
//         the service client downloading every file with 8 threads;
// - idle: a pass by times and a full walk over the synced folder with nothing changed.
// Every measurement runs under an account of its own, so no upload is settled by content the
// service already holds. Rounds alternate; medians are printed.
//
//   two_way_bench [--files 10000] [--per-dir 100] [--rounds 3] [--dir /tmp]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "fs/hash_tool.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "sync/merge_engine.h"
#include "sync/propagator_impl.h"
#include "unit/sync/doubles.h"

namespace {

using namespace syncagent;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Account {
  std::shared_ptr<sdk::APIv3> api;
  std::shared_ptr<fs::RemoteFs> remote;
  model::RemotePath folder;  // an empty folder of the account's own
};

// A fresh account with an empty folder "bench".
Account newAccount(testsupport::Emulator& emu, const std::string& name) {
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

// The tree: `files` small files, `perDir` to a directory.
std::vector<std::string> makeTree(const stdfs::path& root, int files, int perDir) {
  std::vector<std::string> rel;
  for (int i = 0; i < files; ++i) {
    std::string name = "d" + std::to_string(i / perDir) + "/f" + std::to_string(i) + ".txt";
    stdfs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << "file " << i << " " << std::string(100 + (i * 37) % 3000, 'x');
    rel.push_back(name);
  }
  return rel;
}

// Runs two-way passes the way the folder does until one decides nothing; the number of passes.
class engineRun {
 public:
  engineRun(const stdfs::path& local, const Account& account) {
    auto db = store::NewDb((local / ".sync-u1.db").string());
    if (!db.ok()) die("journal: " + db.error().String());
    journal_ = std::shared_ptr<store::Db>(std::move(*db));
    auto helper = std::make_shared<sync::testing::TestHelper>(model::NewPath(local.string()),
                                                              account.folder, journal_);
    engine_ = sync::NewMergeEngine(helper, fs::NewLocalFs(), account.remote,
                                   std::make_shared<sync::testing::TestAccount>(),
                                   core::NewEventQueue(), sync::NewPropagatorFactory());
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
void parallel(size_t n, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) work(i);
    });
  }
  for (auto& t : threads) t.join();
}

// The service client uploading the tree with 8 threads (folders first, then the files).
void rawUpload(const Account& a, const stdfs::path& local, const std::vector<std::string>& files) {
  std::map<std::string, int64_t> dirs;
  for (const auto& f : files) dirs[stdfs::path(f).parent_path().string()] = 0;
  for (auto& [name, id] : dirs) {
    auto made = a.remote->Mkdir(a.folder, name);
    if (!made.ok()) die("mkdir: " + made.error().String());
    id = made->FileID;
  }
  auto hashTool = fs::NewHashTool(fs::NewLocalFs());
  auto localFs = fs::NewLocalFs();
  parallel(files.size(), [&](size_t i) {
    stdfs::path p = local / files[i];
    auto hash = hashTool->ComputeHash(util::Context::Background(), model::HashMethodSha1,
                                      model::NewPath(p.string()), nullptr);
    auto file = localFs->OpenFile(model::NewPath(p.string()), platform::kOpenReadOnly, 0);
    if (!hash.ok() || !file.ok()) die("read " + p.string());
    struct source : util::SeekableReader {
      platform::File& f;
      explicit source(platform::File& file) : f(file) {}
      util::Result<size_t> Read(char* b, size_t n) override { return f.Read(b, n); }
      util::Error Seek(int64_t o) override {
        auto r = f.Seek(o, platform::Whence::kStart);
        return r.ok() ? util::Error() : r.error();
      }
    } src(*file);
    auto done = a.remote->Upload(
        util::Context::Background(), src, static_cast<int64_t>(stdfs::file_size(p)), *hash,
        model::RemotePath(model::Path(), dirs[stdfs::path(files[i]).parent_path().string()]),
        p.filename().string(), {});
    if (!done.ok()) die("upload: " + done.error().String());
  });
}

// The service client listing and downloading every file of the account's folder with 8 threads.
void rawDownload(const Account& a, const stdfs::path& local) {
  std::vector<std::pair<std::string, model::RemoteFileInfo>> files;
  auto top = a.remote->List(util::Context::Background(), a.folder.FileID, nullptr);
  if (!top.ok()) die("list: " + top.error().String());
  for (const auto& d : *top) {
    stdfs::create_directories(local / d.Filename);
    auto list = a.remote->List(util::Context::Background(), d.FileID, nullptr);
    if (!list.ok()) die("list: " + list.error().String());
    for (const auto& f : *list) files.emplace_back(d.Filename + "/" + f.Filename, f);
  }
  parallel(files.size(), [&](size_t i) {
    const auto& [rel, f] = files[i];
    util::Error err = a.remote->Download(util::Context::Background(),
                                         model::RemotePath(f.Path, f.FileID, f.VersionID), f.Size,
                                         (local / rel).string(), nullptr, {});
    if (!err.ok()) die("download: " + err.String());
  });
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000, perDir = 100, rounds = 3;
  std::string base = stdfs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--files")
      files = std::stoi(v);
    else if (k == "--per-dir")
      perDir = std::stoi(v);
    else if (k == "--rounds")
      rounds = std::stoi(v);
    else if (k == "--dir")
      base = v;
    else
      die("unknown option " + k);
  }
  testsupport::TempDir scratch("two-way-bench");
  stdfs::path work = scratch.Path();
  if (base != stdfs::temp_directory_path().string()) work = stdfs::path(base) / "two-way-bench";
  stdfs::create_directories(work);
  testsupport::Emulator emu({.storage = "local",
                             .args = {"-quota", std::to_string(int64_t{1} << 40)},
                             .testIdentity = false});
  stdfs::path tree = work / "tree";
  std::vector<std::string> rel = makeTree(tree, files, perDir);
  std::printf("%d files, %d to a directory, %d rounds\n", files, perDir, rounds);

  std::vector<double> engineUp, rawUp, rsyncUp, engineDown, rawDown, idleByTime, idleFull;
  for (int r = 0; r < rounds; ++r) {
    std::string tag = std::to_string(r);
    stdfs::path up = work / ("up" + tag), rs = work / ("rsync" + tag), down = work / ("down" + tag),
                raw = work / ("raw" + tag);
    stdfs::copy(tree, up, stdfs::copy_options::recursive);
    Account engineAccount = newAccount(emu, "engine" + tag);
    Account rawAccount = newAccount(emu, "raw" + tag);
    Account downAccount = rawAccount;
    auto engineUpRun = [&] {
      engineRun e(up, engineAccount);
      int passes = 0;
      engineUp.push_back(seconds([&] { passes = e.untilQuiet(); }));
      idleByTime.push_back(seconds([&] { e.pass({}); }));
      idleFull.push_back(seconds([&] { e.pass({model::Path()}); }));
      std::printf("round %d: engine up in %d passes\n", r, passes);
    };
    auto rawUpRun = [&] { rawUp.push_back(seconds([&] { rawUpload(rawAccount, tree, rel); })); };
    if (r % 2 == 0) {
      engineUpRun();
      rawUpRun();
    } else {
      rawUpRun();
      engineUpRun();
    }
    if (!testsupport::FindProgram("rsync").empty())
      rsyncUp.push_back(seconds([&] {
        auto res = testsupport::RunProgram({.program = "rsync",
                                            .args = {"-a", tree.string() + "/", rs.string()},
                                            .stdoutTo = testsupport::Output::kDiscard},
                                           testsupport::Process::kNoLimit);
        if (!res.error.ok() || res.status != 0) die("rsync: " + res.err);
      }));
    stdfs::create_directories(down);
    auto engineDownRun = [&] {
      engineRun e(down, downAccount);
      int passes = 0;
      engineDown.push_back(seconds([&] { passes = e.untilQuiet(); }));
      std::printf("round %d: engine down in %d passes\n", r, passes);
    };
    auto rawDownRun = [&] { rawDown.push_back(seconds([&] { rawDownload(rawAccount, raw); })); };
    if (r % 2 == 0) {
      engineDownRun();
      rawDownRun();
    } else {
      rawDownRun();
      engineDownRun();
    }
    for (const auto& d : {up, rs, down, raw}) stdfs::remove_all(d);
  }
  auto rate = [&](const std::vector<double>& v) { return files / median(v); };
  std::printf("\n%-34s %10s %12s\n", "", "median s", "files/s");
  std::printf("%-34s %10.2f %12.0f\n", "engine, initial sync up", median(engineUp), rate(engineUp));
  std::printf("%-34s %10.2f %12.0f\n", "service client, 8 threads, up", median(rawUp), rate(rawUp));
  if (rsyncUp.empty()) {
    std::printf("%-34s %10s\n", "rsync -a (local copy)", "no rsync");
  } else {
    std::printf("%-34s %10.2f %12.0f\n", "rsync -a (local copy)", median(rsyncUp), rate(rsyncUp));
  }
  std::printf("%-34s %10.2f %12.0f\n", "engine, initial sync down", median(engineDown),
              rate(engineDown));
  std::printf("%-34s %10.2f %12.0f\n", "service client, 8 threads, down", median(rawDown),
              rate(rawDown));
  std::printf("%-34s %10.3f\n", "engine, pass by times, no change", median(idleByTime));
  std::printf("%-34s %10.3f\n", "engine, full walk, no change", median(idleFull));
  std::printf("\nengine / client: up %.2f, down %.2f\n", median(rawUp) / median(engineUp),
              median(rawDown) / median(engineDown));
  if (work != scratch.Path()) stdfs::remove_all(work);
  return 0;
}
