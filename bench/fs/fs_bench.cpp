// Local walk and hashing speed next to the tools a user would use instead, in the same run:
// - walk: list and stat every entry of a tree (LocalFs::List, directory by directory) against
//   `find <tree> -printf '%i %s %T@ %y %p\n'`;
// - hash: HashTool MD5 / SHA-1 of one large file against `md5sum` / `sha1sum`;
// - ignore: the ignore rules over as many names, against trying their expressions one by one.
// Each pair runs alternately several times and the medians are printed with their ratio. Files
// are made under --dir (default: the temporary directory) and removed at the end. Both sides read
// from the page cache after the first round, so the numbers compare CPU and system-call cost.
//
//   fs_bench [--files 100000] [--hash-mib 1024] [--rounds 5] [--dir /tmp]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/table.h"
#include "fs/hash_tool.h"
#include "fs/ignore.h"
#include "fs/local_fs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace syncagent;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a tool to its end, its output discarded; a failure ends the benchmark.
void runTool(const std::string& program, const std::vector<std::string>& args) {
  testsupport::RunResult r = testsupport::RunProgram(
      {.program = program, .args = args, .stdoutTo = testsupport::Output::kDiscard},
      testsupport::Process::kNoLimit);
  if (!r.error.ok() || r.status != 0) {
    std::fprintf(stderr, "%s failed: %s %s\n", program.c_str(), r.error.String().c_str(),
                 r.err.c_str());
    std::exit(1);
  }
}

// Lists `dir` and every directory below it; returns the number of entries seen.
size_t walk(fs::LocalFs& local, const model::Path& dir) {
  auto list = local.List(util::Context::Background(), dir, nullptr);
  if (!list.ok()) {
    std::fprintf(stderr, "list %s: %s\n", dir.String().c_str(), list.error().String().c_str());
    std::exit(1);
  }
  size_t n = list->size();
  for (const auto& e : *list) {
    if (e.IsDir()) n += walk(local, e.Path);
  }
  return n;
}

void makeTree(const std::filesystem::path& root, int files) {
  const int perDir = 1000;
  for (int i = 0; i < files; ++i) {
    auto dir = root / ("d" + std::to_string(i / perDir));
    if (i % perDir == 0) std::filesystem::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i))) << i;
  }
}

void makeBigFile(const std::filesystem::path& file, long mib) {
  std::string block(1 << 20, '\0');
  std::mt19937_64 gen(42);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t x = gen();
    std::memcpy(&block[i], &x, 8);
  }
  std::ofstream out(file, std::ios::binary);
  for (long i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& tool,
            const char* toolName, double unitsPerRun, const char* unit) {
  double a = median(ours), b = median(tool);
  std::printf("%-10s ours %8.3f s (%10.0f %s/s)   %-10s %8.3f s (%10.0f %s/s)   ours/tool %.2f\n",
              what, a, unitsPerRun / a, unit, toolName, b, unitsPerRun / b, unit, a / b);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int files = 100000;
  long hashMib = 1024;
  int rounds = 5;
  std::string base;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--files") files = std::atoi(argv[i + 1]);
    if (opt == "--hash-mib") hashMib = std::atol(argv[i + 1]);
    if (opt == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (opt == "--dir") base = argv[i + 1];
  }
  const testsupport::TempDir scratchDir("fs-bench", base);
  const std::filesystem::path& scratch = scratchDir.Path();
  auto local = fs::NewLocalFs();
  auto hasher = fs::NewHashTool(local);

  const auto tree = scratch / "tree";
  makeTree(tree, files);
  const model::Path treePath = model::NewPath(tree.string());
  std::vector<double> ours, tool;
  size_t seen = 0;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(seconds([&] { seen = walk(*local, treePath); }));
    tool.push_back(seconds([&] {
      runTool("find", {tree.string(), "-printf", "%i %s %T@ %y %p\\n"});
    }));
  }
  std::printf("walk: %zu entries, %d rounds\n", seen, rounds);
  report("walk", ours, tool, "find", static_cast<double>(seen), "entries");

  // Every walked name meets the ignore rules: the judge (one automaton for every expression)
  // beside trying the expressions one at a time, over the same names.
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back("report-" + std::to_string(i) + (i % 3 == 0 ? ".docx" : ".txt"));
  }
  std::vector<std::unique_ptr<re2::RE2>> oneByOne;
  for (std::string_view p : fs::ignoreFileJudeImpl::Patterns()) {
    oneByOne.push_back(std::make_unique<re2::RE2>(p));
  }
  const auto& judge = fs::DefaultIgnoreFileJudge();
  ours.clear();
  tool.clear();
  size_t ignoredA = 0, ignoredB = 0;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(seconds([&] {
      ignoredA = 0;
      for (const auto& n : names) ignoredA += judge.IsIgnored(n) ? 1 : 0;
    }));
    tool.push_back(seconds([&] {
      ignoredB = 0;
      for (const auto& n : names) {
        for (const auto& re : oneByOne) {
          if (re2::RE2::FullMatch(n, *re)) {
            ++ignoredB;
            break;
          }
        }
      }
    }));
  }
  if (ignoredA != ignoredB) {
    std::fprintf(stderr, "ignore rules disagree: %zu against %zu\n", ignoredA, ignoredB);
    return 1;
  }
  std::printf("ignore rules: %zu names, %d rounds\n", names.size(), rounds);
  report("ignore", ours, tool, "1-by-1", static_cast<double>(names.size()), "names");

  const auto big = scratch / "big.bin";
  makeBigFile(big, hashMib);
  const model::Path bigPath = model::NewPath(big.string());
  int hashRounds = std::max(1, rounds / 2 + 1);
  for (const auto& [method, cmd] :
       {std::pair<std::string, std::string>{"md5", "md5sum"}, {"sha1", "sha1sum"}}) {
    ours.clear();
    tool.clear();
    for (int r = 0; r < hashRounds; ++r) {
      ours.push_back(seconds([&] {
        if (!hasher->ComputeHash(util::Context::Background(), method, bigPath).ok()) std::exit(1);
      }));
      tool.push_back(seconds([&] { runTool(cmd, {big.string()}); }));
    }
    std::printf("hash %s: %ld MiB, %d rounds\n", method.c_str(), hashMib, hashRounds);
    report(method.c_str(), ours, tool, cmd.c_str(), static_cast<double>(hashMib), "MiB");
    const double rateOurs = static_cast<double>(hashMib) / median(ours),
                 rateTool = static_cast<double>(hashMib) / median(tool);
    bench::tableRow(method + " of " + std::to_string(hashMib) + " MiB",
                    bench::figure(rateOurs, "MiB/s"), cmd + " " + bench::figure(rateTool, "MiB/s"),
                    bench::ratioText(rateOurs / rateTool));
  }
  return 0;
}
