// A mode-1 copy folder (local → service) over many small files against drive-emulator, next to
// what a user could do instead, in the same run:
// - first run: the folder's first run over the tree and an empty remote folder (walk, task rows,
//   uploads, journal and sync log), against the service client uploading the same files with
//   8 threads (hashing included);
// - unchanged run: the folder's next run with nothing changed.
// The run times are those of the engine (from "scanning" to "listening"), without the timer's
// delays. Every measurement runs under an account of its own, so no upload is settled by content
// the service already holds. Rounds alternate; medians are printed.
//
//   copy_bench [--files 10000] [--per-dir 100] [--rounds 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/holder.h"
#include "folder/folder.h"
#include "fs/hash_tool.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "support/emulator.h"
#include "support/temp_dir.h"
#include "util/uuid.h"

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
  std::string name;
  std::shared_ptr<sdk::APIv3> api;
  std::shared_ptr<fs::RemoteFs> remote;
  model::RemotePath folder;  // an empty folder of the account's own
};

Account newAccount(testsupport::Emulator& emu, const std::string& name) {
  auto made = emu.Admin("/_emulator/user", {{"Name", name}, {"Password", "pw"}});
  if (made.Code() != 200000) die("user: " + made.body);
  auto api = sdk::Builder().WithEndPointer(emu.Base()).WithCredential({name, "pw"}).Build();
  if (!api.ok()) die("log-in: " + api.error().String());
  Account a{name, *api, fs::NewRemoteFs(*api, fs::kStorageTypeLocal), {}};
  auto top = (*api)->FileInfo(0, std::nullopt);
  if (!top.ok()) die("top folder: " + top.error().String());
  auto dir = a.remote->Mkdir(model::RemotePath(model::NewPath("/"), top->Metadata.Id), "bench");
  if (!dir.ok()) die("folder: " + dir.error().String());
  a.folder = model::RemotePath(dir->Path, dir->FileID);
  return a;
}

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

std::chrono::system_clock::time_point noonToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A mode-1 folder over `local`, logged in as the account; runs are timed from "scanning" to
// "listening".
class copyFolder {
 public:
  copyFolder(testsupport::Emulator& emu, const stdfs::path& data, const stdfs::path& local,
             const Account& a) {
    core::HolderConfig c;
    c.Endpoint = emu.Base();
    c.ClientUUID = util::NewUuid();
    c.Username = a.name;
    c.Password = "pw";
    c.AppVersion = "1.0.0";
    c.ProjectName = "copy-bench";
    core::HolderOptions o;
    o.dataDir = data.string();
    o.events = core::NewEventQueue();
    o.deviceName = "bench-host";
    auto h = core::NewHolder(c, o);
    if (!h.ok()) die("holder: " + h.error().String());
    holder_ = *h;
    if (util::Error err = holder_->Account()->Init(); !err.ok()) die("account: " + err.String());
    model::SyncConfig config;
    config.SyncMode = model::SyncModeUp;
    config.LocalPath = model::NewPath(local.string());
    config.RemotePath = a.folder;
    config.Scheduler = "@scheduler 00:00-00:00 1h";
    config.FolderId = 1;
    folder::FolderOptions options;
    options.startDelay = std::chrono::milliseconds(10);
    options.scheduler.now = noonToday;
    options.scheduler.soonDelay = std::chrono::milliseconds(10);
    folder::FolderCallbacks cbs;
    cbs.statusHandler = [this](const folder::FolderMsg& m) {
      std::lock_guard<std::mutex> l(mu_);
      if (m.status == "scanning") began_ = Clock::now();
      if (m.status == "listening" && began_ != Clock::time_point{}) {
        took_.push_back(std::chrono::duration<double>(Clock::now() - began_).count());
        began_ = {};
        cv_.notify_all();
      }
    };
    auto f = folder::NewFolder(config, holder_, cbs, options);
    if (!f.ok()) die("folder: " + f.error().String());
    folder_ = *f;
  }
  ~copyFolder() {
    folder_.reset();
    holder_->Close();
  }
  // Starts a run and waits for its end; its time.
  double run() {
    std::unique_lock<std::mutex> l(mu_);
    size_t before = took_.size();
    l.unlock();
    folder_->Start(false);
    l.lock();
    cv_.wait(l, [&] { return took_.size() > before; });
    return took_.back();
  }

 private:
  std::shared_ptr<core::Holder> holder_;
  std::shared_ptr<folder::Folder> folder_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point began_{};
  std::vector<double> took_;
};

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

}  // namespace

int main(int argc, char** argv) {
  int files = 10000, perDir = 100, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--files")
      files = std::stoi(v);
    else if (k == "--per-dir")
      perDir = std::stoi(v);
    else if (k == "--rounds")
      rounds = std::stoi(v);
    else
      die("unknown option " + k);
  }
  testsupport::TempDir scratch("copy-bench");
  stdfs::path work = scratch.Path();
  testsupport::Emulator emu({.storage = "local",
                             .args = {"-quota", std::to_string(int64_t{1} << 40)},
                             .testIdentity = false});
  stdfs::path tree = work / "tree";
  std::vector<std::string> rel = makeTree(tree, files, perDir);
  std::printf("%d files, %d to a directory, %d rounds\n", files, perDir, rounds);

  std::vector<double> first, unchanged, raw;
  for (int r = 0; r < rounds; ++r) {
    std::string tag = std::to_string(r);
    stdfs::path up = work / ("up" + tag);
    stdfs::copy(tree, up, stdfs::copy_options::recursive);
    Account copyAccount = newAccount(emu, "copy" + tag);
    Account rawAccount = newAccount(emu, "raw" + tag);
    auto copyRun = [&] {
      copyFolder f(emu, work / ("data" + tag), up, copyAccount);
      first.push_back(f.run());
      unchanged.push_back(f.run());
    };
    auto rawRun = [&] { raw.push_back(seconds([&] { rawUpload(rawAccount, tree, rel); })); };
    if (r % 2 == 0) {
      copyRun();
      rawRun();
    } else {
      rawRun();
      copyRun();
    }
    std::printf("round %d: first %.2f s, unchanged %.3f s, client %.2f s\n", r, first.back(),
                unchanged.back(), raw.back());
    stdfs::remove_all(up);
  }
  auto rate = [&](const std::vector<double>& v) { return files / median(v); };
  std::printf("\n%-36s %10s %12s\n", "", "median s", "files/s");
  std::printf("%-36s %10.2f %12.0f\n", "copy folder, first run (mode 1)", median(first),
              rate(first));
  std::printf("%-36s %10.3f\n", "copy folder, unchanged run", median(unchanged));
  std::printf("%-36s %10.2f %12.0f\n", "service client, 8 threads, up", median(raw), rate(raw));
  std::printf("\ncopy folder / client: %.2f\n", median(raw) / median(first));
  return 0;
}
