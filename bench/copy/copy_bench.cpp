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

#include "common/bench_util.h"
#include "common/table.h"
#include "core/holder.h"
#include "folder/folder.h"
#include "fs/hash_tool.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "support/emulator.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "util/uuid.h"

namespace {

using namespace syncagent;
using namespace syncagent::bench;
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
    core::HolderSettings o;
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
    folder::FolderSettings options;
    options.startDelay = std::chrono::milliseconds(10);
    options.scheduler.clock = testsupport::FakeClock(noonToday()).Shared();
    options.scheduler.soonDelay = std::chrono::milliseconds(10);
    folder::FolderCallbacks cbs;
    cbs.statusHandler = [this](const folder::FolderMsg& m) {
      std::lock_guard<std::mutex> l(mu_);
      if (m.status == core::FolderStatus::Scanning) began_ = Clock::now();
      if (m.status == core::FolderStatus::Listening && began_ != Clock::time_point{}) {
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

}  // namespace

int main(int argc, char** argv) {
  int files = 10000, perDir = 100, rounds = 3;
  parseOptions(argc, argv, {{"--files", &files}, {"--per-dir", &perDir}, {"--rounds", &rounds}});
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
  tableRow("copy folder, " + bench::count(files) + " small files, first run",
           figure(rate(first), "files/s"), "client " + figure(rate(raw), "files/s"),
           ratioText(median(raw) / median(first)));
  return 0;
}
