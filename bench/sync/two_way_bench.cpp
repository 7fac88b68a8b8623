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

#include "bench_support.h"
#include "common/table.h"
#include "fs/hash_tool.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace syncagent;
using namespace syncagent::bench;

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
  parseOptions(argc, argv,
               {{"--files", &files},
                {"--per-dir", &perDir},
                {"--rounds", &rounds},
                {"--dir", nullptr, &base}});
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
  const std::string n = bench::count(files);
  tableRow("initial two-way sync, " + n + " small files, up", figure(rate(engineUp), "files/s"),
           "client " + figure(rate(rawUp), "files/s"), ratioText(median(rawUp) / median(engineUp)));
  tableRow("initial two-way sync, " + n + " small files, down", figure(rate(engineDown), "files/s"),
           "client " + figure(rate(rawDown), "files/s"),
           ratioText(median(rawDown) / median(engineDown)));
  if (work != scratch.Path()) stdfs::remove_all(work);
  return 0;
}
