// Two-way passes over a large folder that is already synchronised, next to `find -printf` over
// the same tree in the same run:
// - local: one file deep in the tree edited, the pass given its path (what the watcher hands
//   over); the pass includes the one upload; five such passes a round;
// - full:  a pass that walks everything with nothing changed (the hourly check's cost);
// - remote: one file deep in the tree given a new version on the service, the pass by times
//   (the folder's timer); the pass includes the one download;
// - find:  `find <tree> -printf '%p %s %T@ %i\n'`, the cheapest full look at the same tree.
// The folder is made on both sides with equal contents (the emulator's admin route for the
// service side) and a first pass records every pair in the journal without any transfer. Peak
// memory is the growth of this process's peak resident size over each pass (reset between them
// through /proc/self/clear_refs), per journalled file; processor time is this process's own (the
// emulator, which answers the listings, runs in another).
//
//   discovery_bench [--files 100000] [--per-dir 100] [--rounds 3] [--dir /tmp]
//                   [--list-delay-ms 0] [--prefetch-threads <default>] [--first-only 0]
// --list-delay-ms makes the emulator answer every folder listing that much later during the
// measured passes (a service farther away than loopback); --prefetch-threads sets how many
// threads fetch listings ahead of the walk (0: none); --first-only 1 ends the run after the first
// pass (to profile it: the line "first pass starts" comes just before it).
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "bench_support.h"
#include "common/table.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/context.h"

namespace {

using namespace syncagent;
using namespace syncagent::bench;

// Resident and peak resident size of this process, in KiB.
int64_t statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// The processor time this process has used (user and system), in seconds.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// One measured run of `f`: wall-clock seconds, processor seconds of this process (the engine's
// own work; the emulator is another process), the emulator's processor seconds over the same
// time, and how far the peak resident size rose above the size before it, in KiB.
struct Sample {
  double wall = 0, cpu = 0, peakKb = 0, emulatorCpu = 0;
};
pid_t emulatorPid = -1;
Sample measure(const std::function<void()>& f) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
  const int64_t before = statusKb("VmRSS");
  const double cpu = cpuSeconds();
  const double emulatorCpu = processCpuSeconds(emulatorPid);
  Sample s;
  s.wall = seconds(f);
  s.cpu = cpuSeconds() - cpu;
  s.emulatorCpu = processCpuSeconds(emulatorPid) - emulatorCpu;
  s.peakKb = static_cast<double>(statusKb("VmHWM") - before);
  return s;
}

std::string content(int i) { return "file " + std::to_string(i) + " of the discovery benchmark\n"; }

// a<i>/b<j>/c<k>/f<n>.txt: three levels of folders, `perDir` files in each folder of the last.
std::string relOf(int i, int perDir) {
  int leaf = i / perDir;
  return "a" + std::to_string(leaf / 100) + "/b" + std::to_string(leaf / 10 % 10) + "/c" +
         std::to_string(leaf % 10) + "/f" + std::to_string(i) + ".txt";
}

// The same tree on disk and in the account's folder.
void makeBothSides(testsupport::Emulator& emu, const Account& account, const stdfs::path& root,
                   int files, int perDir) {
  std::map<std::string, int64_t> dirs{{"", account.folder.FileID}};
  auto remoteDir = [&](const std::string& rel) {
    std::string parent = stdfs::path(rel).parent_path().string();
    auto r = emu.Admin("/_emulator/entry", {{"ParentId", dirs.at(parent)},
                                            {"FileName", stdfs::path(rel).filename().string()},
                                            {"FileType", 1}});
    if (r.Code() != 200000) die("remote folder: " + r.body);
    dirs[rel] = r.Content()["Id"].get<int64_t>();
  };
  for (int i = 0; i < files; i += perDir) {
    stdfs::path leaf = stdfs::path(relOf(i, perDir)).parent_path();
    stdfs::create_directories(root / leaf);
    stdfs::path prefix;
    for (const auto& part : leaf) {
      prefix /= part;
      if (!dirs.count(prefix.string())) remoteDir(prefix.string());
    }
  }
  parallel(static_cast<size_t>(files), [&](size_t i) {
    std::string rel = relOf(static_cast<int>(i), perDir);
    std::ofstream(root / rel) << content(static_cast<int>(i));
    auto r = emu.Admin("/_emulator/entry",
                       {{"ParentId", dirs.at(stdfs::path(rel).parent_path().string())},
                        {"FileName", stdfs::path(rel).filename().string()},
                        {"Content", content(static_cast<int>(i))}});
    if (r.Code() != 200000) die("remote file: " + r.body);
  });
}

// A new version of the remote file `rel` with `text` (written through `scratch`).
void putRemote(const Account& account, const std::string& rel, const std::string& text,
               const stdfs::path& scratch) {
  model::RemotePath at = account.folder;
  for (const auto& part : stdfs::path(rel).parent_path()) {
    auto list = account.remote->List(util::Context::Background(), at.FileID, nullptr);
    if (!list.ok()) die("list: " + list.error().String());
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const model::RemoteFileInfo& e) { return e.Filename == part; });
    if (it == list->end()) die("no remote folder " + part.string());
    at = model::RemotePath(it->Path, it->FileID);
  }
  stdfs::create_directories(scratch);
  stdfs::path file = scratch / stdfs::path(rel).filename();
  std::ofstream(file, std::ios::binary) << text;
  uploadFile(account, file, at);
}

std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000, perDir = 100, rounds = 3, listDelayMs = 0, prefetchThreads = -1,
      firstOnly = 0;
  std::string base;
  parseOptions(argc, argv,
               {{"--files", &files},
                {"--per-dir", &perDir},
                {"--rounds", &rounds},
                {"--list-delay-ms", &listDelayMs},
                {"--prefetch-threads", &prefetchThreads},
                {"--first-only", &firstOnly},
                {"--dir", nullptr, &base}});
  testsupport::TempDir scratch("discovery-bench");
  stdfs::path work = base.empty() ? scratch.Path() : stdfs::path(base) / "discovery-bench";
  stdfs::create_directories(work);
  testsupport::Emulator emu({.storage = "local",
                             .args = {"-quota", std::to_string(int64_t{1} << 40)},
                             .testIdentity = false});
  emulatorPid = emu.Pid();
  Account account = newAccount(emu, "discovery");
  stdfs::path tree = work / "tree";
  std::printf("%d files, %d to a folder, 3 levels of folders, %d rounds\n", files, perDir, rounds);
  double made = seconds([&] { makeBothSides(emu, account, tree, files, perDir); });
  std::printf("both sides made in %.1f s\n", made);

  sync::TwoWayEngineSettings settings;
  if (prefetchThreads >= 0) settings.walk.listingPrefetchThreads = prefetchThreads;
  std::printf("listings fetched ahead on %d threads\n", settings.walk.listingPrefetchThreads);
  engineRun engine(tree, account, settings);
  int firstPasses = 0;
  std::printf("first pass starts\n");
  std::fflush(stdout);
  Sample first = measure([&] { firstPasses = engine.untilQuiet(); });
  std::printf(
      "first pass (pairs recorded, no transfer): %.1f s (%.1f s processor) in %d passes, "
      "peak +%.0f KiB (%.0f B/file)\n",
      first.wall, first.cpu, firstPasses, first.peakKb, first.peakKb * 1024 / files);
  std::fflush(stdout);
  if (firstOnly != 0) {
    if (work != scratch.Path()) stdfs::remove_all(work);
    return 0;
  }

  if (listDelayMs > 0) {
    // The service's latency: every folder listing from now on is answered this much later.
    testsupport::FaultRule slow;
    slow.method = "GET";
    slow.path = "/file/list";
    slow.delayMs = listDelayMs;
    slow.count = 1000000000;
    if (!emu.AddFault(slow).ok()) die("fault rule");
    std::printf("folder listings answered %d ms late\n", listDelayMs);
  }
  // The first pass's peer: listing the tree and reading every file's digest (cache warm).
  std::vector<double> digestTimes;
  for (int r = 0; r < 3; ++r) {
    digestTimes.push_back(seconds([&] {
      auto res = testsupport::RunProgram(
          {.program = "sh",
           .args = {"-c", "find \"$0\" -type f -print0 | xargs -0 md5sum", tree.string()},
           .stdoutTo = testsupport::Output::kDiscard},
          testsupport::Process::kNoLimit);
      if (!res.error.ok() || res.status != 0) die("find | md5sum: " + res.err);
    }));
  }
  std::vector<double> findTimes;
  std::vector<Sample> local, full, remote;
  for (int r = 0; r < rounds; ++r) {
    findTimes.push_back(seconds([&] {
      auto res = testsupport::RunProgram({.program = "find",
                                          .args = {tree.string(), "-printf", "%p %s %T@ %i\n"},
                                          .stdoutTo = testsupport::Output::kDiscard},
                                         testsupport::Process::kNoLimit);
      if (!res.error.ok() || res.status != 0) die("find: " + res.err);
    }));

    // Five single changes a round, each its own pass: one-off costs (a journal checkpoint after
    // the big first pass, say) do not decide the median.
    const int deep = (r * 7919 + 12345) % files;
    for (int k = 0; k < 5; ++k) {
      const std::string rel = relOf((deep + k * 997) % files, perDir);
      std::ofstream(tree / rel, std::ios::app) << "edited locally in round " << r << "\n";
      local.push_back(measure([&] { engine.pass({model::NewPath(rel)}); }));
    }

    full.push_back(measure([&] { engine.pass({model::Path()}); }));

    const std::string remoteRel = relOf((deep + files / 2) % files, perDir);
    const std::string remoteText = "edited on the service in round " + std::to_string(r) + "\n";
    putRemote(account, remoteRel, remoteText, work / "edits");
    remote.push_back(measure([&] { engine.pass({}); }));
    if (readFile(tree / remoteRel) != remoteText)
      die("the remote edit did not arrive: " + remoteRel);
  }

  const double find = median(findTimes);
  std::printf("\n%-42s %9s %8s %12s %8s %11s\n", "", "median s", "÷ find", "processor s", "÷ find",
              "peak B/file");
  std::printf("%-42s %9.3f %8.2f\n", "find -printf over the tree", find, 1.0);
  auto row = [&](const char* name, const std::vector<Sample>& samples) {
    std::vector<double> wall, cpu, peak;
    for (const auto& s : samples) {
      wall.push_back(s.wall);
      cpu.push_back(s.cpu);
      peak.push_back(s.peakKb);
    }
    std::printf("%-42s %9.3f %8.2f %12.3f %8.2f %11.0f\n", name, median(wall), median(wall) / find,
                median(cpu), median(cpu) / find, median(peak) * 1024 / files);
  };
  row("pass, one local change deep in the tree", local);
  row("pass, full walk, nothing changed", full);
  row("pass by times, one remote change deep", remote);
  std::printf("first pass: %.3f s; find | md5sum over the tree: %.3f s (÷ %.2f)\n", first.wall,
              median(digestTimes), first.wall / median(digestTimes));

  const std::string n = bench::count(files);
  auto fields = [&](const std::vector<Sample>& samples, double Sample::*f) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.*f);
    return median(v);
  };
  auto perFile = [&](double kb) { return figure(kb * 1024 / files, "B/file peak"); };
  tableRow("full walk, " + n + " unchanged files, wall", figure(fields(full, &Sample::wall), "s"),
           "find " + figure(find, "s"), ratioText(fields(full, &Sample::wall) / find),
           perFile(fields(full, &Sample::peakKb)));
  tableRow("full walk, " + n + " unchanged files, agent processor",
           figure(fields(full, &Sample::cpu), "s"), "find " + figure(find, "s"),
           ratioText(fields(full, &Sample::cpu) / find));
  const int leaves = (files + perDir - 1) / perDir;
  const int folders = 1 + leaves + (leaves + 9) / 10 + (leaves + 99) / 100;
  tableRow("drive-emulator, the full walk's " + std::to_string(folders) + " listings, processor",
           figure(fields(full, &Sample::emulatorCpu), "s"), "", "");
  tableRow("first pass, " + n + " existing identical pairs", figure(first.wall, "s"),
           "find+md5sum " + figure(median(digestTimes), "s"),
           ratioText(first.wall / median(digestTimes)), perFile(first.peakKb));
  tableRow("one local change deep in " + n, figure(fields(local, &Sample::wall), "s"),
           "find " + figure(find, "s"), ratioText(fields(local, &Sample::wall) / find),
           perFile(fields(local, &Sample::peakKb)));
  tableRow("one remote change deep in " + n + " (pass by times)",
           figure(fields(remote, &Sample::wall), "s"), "find " + figure(find, "s"),
           ratioText(fields(remote, &Sample::wall) / find),
           perFile(fields(remote, &Sample::peakKb)));
  std::printf("\njournal: %.1f MiB (%.0f B/file)\n",
              static_cast<double>(stdfs::file_size(tree / ".sync-u1.db")) / (1 << 20),
              static_cast<double>(stdfs::file_size(tree / ".sync-u1.db")) / files);
  if (work != scratch.Path()) stdfs::remove_all(work);
  return 0;
}
