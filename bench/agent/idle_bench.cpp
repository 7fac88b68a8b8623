// The cost of an idle agent: the syncagent binary of this build, logged in to drive-emulator,
// with `--folders` two-way folders of `--files` small files each (100 to a directory) that are
// the same on both sides. Once every folder has finished its first pass (which records the pairs
// without moving a byte), nothing changes for `--seconds`: the agent's processor time over that
// time (user and system, as a share of one core) and its resident size at the end are the
// figures, with the peak resident size of the whole run beside them.
//
//   idle_bench [--folders 10] [--files 10000] [--seconds 60]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/bench_util.h"
#include "common/table.h"
#include "support/agent.h"
#include "support/temp_dir.h"

namespace {

using namespace syncagent;
using namespace syncagent::bench;
using Json = nlohmann::json;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
int64_t statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// The value of one series of the metrics text ("name{labels}"), -1 when absent.
double metric(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// Folder `name` below the account's folder, with `files` files in directories of 100, the same on
// disk below `local` and on the service; the remote folder's id.
int64_t makeFolder(testsupport::Emulator& emu, const Account& account, const std::string& name,
                   const stdfs::path& local, int files) {
  auto entry = [&](int64_t parent, const std::string& file, const std::string* content) {
    Json body = {{"ParentId", parent}, {"FileName", file}};
    if (content) {
      body["Content"] = *content;
    } else {
      body["FileType"] = 1;
    }
    auto r = emu.Admin("/_emulator/entry", body);
    if (r.Code() != 200000) die("entry " + file + ": " + r.body);
    return r.Content()["Id"].get<int64_t>();
  };
  const int64_t top = entry(account.folder.FileID, name, nullptr);
  const int dirs = (files + 99) / 100;
  std::vector<int64_t> dirIds(static_cast<size_t>(dirs));
  parallel(static_cast<size_t>(dirs), [&](size_t d) {
    const std::string dir = "d" + std::to_string(d);
    stdfs::create_directories(local / dir);
    dirIds[d] = entry(top, dir, nullptr);
  });
  parallel(static_cast<size_t>(files), [&](size_t i) {
    const std::string file = "f" + std::to_string(i) + ".txt";
    const std::string content = "file " + std::to_string(i) + " of " + name + "\n";
    std::ofstream(local / ("d" + std::to_string(i / 100)) / file) << content;
    entry(dirIds[i / 100], file, &content);
  });
  return top;
}

}  // namespace

int main(int argc, char** argv) {
  int folders = 10, files = 10000, measureSeconds = 60;
  parseOptions(argc, argv,
               {{"--folders", &folders}, {"--files", &files}, {"--seconds", &measureSeconds}});
  testsupport::TempDir work("idle-bench");
  testsupport::Emulator emu({.storage = "local",
                             .args = {"-quota", std::to_string(int64_t{1} << 40)},
                             .testIdentity = false});
  Account account = newAccount(emu, "idle");
  std::printf("%d folders of %d files, %d s idle\n", folders, files, measureSeconds);
  std::vector<int64_t> ids;
  double made = seconds([&] {
    for (int k = 0; k < folders; ++k) {
      ids.push_back(makeFolder(emu, account, "f" + std::to_string(k),
                               work.Path() / ("f" + std::to_string(k)), files));
    }
  });
  std::printf("both sides made in %.1f s\n", made);

  stdfs::create_directories(work.Path() / "data");
  stdfs::create_directories(work.Path() / "run");
  stdfs::permissions(work.Path() / "run", stdfs::perms::owner_all);
  testsupport::Agent agent;
  if (!agent.Start({}, {"XDG_DATA_HOME=" + (work.Path() / "data").string(),
                        "XDG_RUNTIME_DIR=" + (work.Path() / "run").string()}))
    die("agent: " + agent.Proc().Stderr());
  auto post = [&](const std::string& route, const Json& body) {
    return agent.Post(route, body.dump()).Envelope();
  };
  Json in = post("/api/init", {{"Endpoint", emu.Base()},
                               {"Username", "idle"},
                               {"Password", "pw"},
                               {"ClientUUID", "c0ffee00-0000-4000-8000-000000000029"},
                               {"Lang", "en-US"},
                               {"AppVersion", "1.0.0"},
                               {"ProjectName", "syncagent"}});
  if (in["Code"] != 0) die("log-in: " + in.dump());
  for (int k = 0; k < folders; ++k) {
    const std::string name = "f" + std::to_string(k);
    Json made = post("/api/folder/create",
                     {{"SyncMode", 0},
                      {"LocalRootPath", (work.Path() / name).string()},
                      {"RemoteRootPath", account.folder.AsPath().NewChild(name).String()},
                      {"RemoteRootPathID", ids[static_cast<size_t>(k)]},
                      {"ExcludePaths", Json::array()},
                      {"AutoCreatePath", false}});
    if (made["Code"] != 0) die("folder " + name + ": " + made.dump());
  }

  // Every folder past its first pass and none scanning: the agent is idle from now on.
  const auto start = std::chrono::steady_clock::now();
  std::string m;
  for (;;) {
    m = agent.Get("/metrics").body;
    int done = 0;
    for (int k = 1; k <= folders; ++k) {
      const std::string series = "syncagent_last_successful_pass_timestamp_seconds{folder_id=\"" +
                                 std::to_string(k) + "\"}";
      if (metric(m, series) > 0) ++done;
    }
    if (done == folders && metric(m, "syncagent_folders{status=\"scanning\"}") == 0) break;
    if (!agent.Proc().Running()) die("the agent ended: " + agent.Proc().Stderr());
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(30))
      die("the first passes did not end: " + m);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const double firstPasses =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("first passes of all folders done in %.1f s; files moved up %g, down %g\n",
              firstPasses, metric(m, "syncagent_files_synced_total{direction=\"up\"}"),
              metric(m, "syncagent_files_synced_total{direction=\"down\"}"));

  const pid_t pid = agent.Proc().Pid();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last pass's bookkeeping
  // Passes ended, of either result: an idle agent should run next to none.
  auto passes = [&] {
    const std::string text = agent.Get("/metrics").body;
    double n = 0;
    for (const char* r : {"ok", "interrupted"}) {
      n += std::max(0.0, metric(text, "syncagent_passes_total{result=\"" + std::string(r) + "\"}"));
    }
    return n;
  };
  const double passes0 = passes();
  const double cpu0 = processCpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(measureSeconds));
  const double cpu = processCpuSeconds(pid) - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rssMb = static_cast<double>(statusKb(pid, "VmRSS")) / 1024;
  const double peakMb = static_cast<double>(statusKb(pid, "VmHWM")) / 1024;
  const double share = 100 * cpu / wall;
  const double passesIdle = passes() - passes0;
  std::printf(
      "idle for %.1f s: %.3f s processor (%.2f %% of one core), RSS %.1f MB, peak %.1f MB, "
      "%.0f passes of the %d folders\n",
      wall, cpu, share, rssMb, peakMb, passesIdle, folders);
  const std::string what = "idle: " + std::to_string(folders) + " folders of " +
                           bench::count(files) + " files watched, " +
                           std::to_string(measureSeconds) + " s";
  tableRow(what + ", processor", figure(share, "% of a core"), "", "",
           figure(rssMb, "MB RSS") + " (peak " + figure(peakMb, "MB") + ")");
  agent.Proc().Signal(SIGTERM);
  agent.Proc().Wait(std::chrono::seconds(60));
  return 0;
}
