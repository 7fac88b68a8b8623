// User-requested transfers through the transfer controller against drive-emulator, next to the
// raw service client doing the same transfers (the remote adapter called directly from as many
// threads as the controller has workers): many small files up and down, and one large file up
// and down. The two alternate over several runs; the medians are printed.
//
//   transfer_bench [small files, default 10000] [large MiB, default 1024] [runs, default 3]
//                  [storage: local | oss, default local]
//
// Every run uploads new content (a flash upload by digest would otherwise skip the transfer).
// Files are made under $TRANSFER_BENCH_DIR (default: the temporary directory).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "common/table.h"
#include "fs/hash_tool.h"
#include "fs/io.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "store/common_db.h"
#include "store/task_repo.h"
#include "support/emulator.h"
#include "support/temp_dir.h"
#include "support/transfer/test_holder.h"
#include "transfer/file_transfer.h"
#include "util/log.h"

using namespace syncagent;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

namespace {

// Worker count of both sides: the constructor stores it as the controller's transfer concurrency,
// and parallel() starts this many threads for the raw client. The two have to stay equal, or the
// ratio would compare different degrees of parallelism.
constexpr unsigned kWorkers = 8;
constexpr size_t kSmallSize = 1024;

// Takes the vector by value because it sorts it. With an even number of values it returns the
// upper of the two middle ones, not their mean: for 1, 2, 3, 4 the index is 4 / 2 = 2, which gives
// 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the whole process, also when a worker thread of parallel() calls it. std::exit does not
// unwind the stack, so the destructors of main's local objects do not run.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "transfer_bench: " << what << "\n";
  std::exit(1);
}

void check(const util::Error& err, const std::string& what) {
  if (!err.ok()) die(what + ": " + err.String());
}

// `n` files of kSmallSize bytes whose content depends on `run`.
void writeSmallFiles(const stdfs::path& dir, int64_t n, int run) {
  stdfs::create_directories(dir);
  std::string buf(kSmallSize, '\0');
  for (int64_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < buf.size(); ++k) buf[k] = static_cast<char>((k * 31 + i + run) & 0xff);
    // The byte pattern depends on i + run, so file 1 of run 0 and file 0 of run 1 start out equal.
    // The text put over the beginning names both numbers and makes the contents differ. snprintf
    // ends it with a NUL byte, which stays in the file.
    std::snprintf(buf.data(), buf.size(), "run %d file %lld ", run, static_cast<long long>(i));
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << buf;
  }
}

// A large file of `mib` MiB, written once; `stamp` rewrites its first bytes for a new digest.
void writeLargeFile(const std::string& path, int64_t mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (int64_t m = 0; m < mib; ++m) {
    // Sets one byte in 64, which is 16384 bytes per MiB; the others stay zero. Adding m shifts the
    // values from block to block: block 0 begins with 0 and 64, block 1 with 1 and 65.
    for (size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(m + k);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}
void stamp(const std::string& path, const std::string& text) {
  // Opened with in and out together, because out alone would truncate the file. The size stays as
  // it was: "stamp c0 " replaces the first 9 bytes.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Holds the emulator, the holder with its account and the controller for the whole program. The
// raw side uses the holder's remote adapter and the controller is built on the same holder, so
// both sides work against one service with one account.
class Bench {
 public:
  Bench(const std::string& storage, const stdfs::path& work)
      : emu_({.storage = storage, .users = {"bench:pw-bench"}, .testIdentity = false}),
        work_(work) {
    stdfs::create_directories(work_ / "data");
    auto h = testsupport::TestHolder::Make(
        {emu_.Base(), "bench", "pw-bench", (work_ / "data").string(), nullptr});
    if (!h.ok()) die("holder: " + h.error().String());
    holder_ = *h;
    remote_ = holder_->RemoteFs();
    auto root = holder_->Api()->FileInfo(0, std::nullopt);
    if (!root.ok()) die("root: " + root.error().String());
    rootId_ = root->Metadata.Id;
    // Stored before the controller is created, so the setting is in the database whenever the
    // controller comes to read it.
    check((*holder_->CommonDb())->SetTransferConcurrent(kWorkers), "concurrency");
    transfer::FileTransferSettings s;
    s.loopDelay = std::chrono::milliseconds(1);
    s.progress = std::make_shared<testsupport::RecordingProgress>();
    auto c = transfer::NewFileTransfer(holder_, s);
    if (!c.ok()) die("controller: " + c.error().String());
    controller_ = *c;
  }

  // Creates a folder directly below the root and returns its id; a failure ends the program. main
  // builds the names from the side and the run number, so none is used twice.
  int64_t mkdir(const std::string& name) {
    auto d = remote_->Mkdir(model::RemotePath(model::NewPath("/"), rootId_), name);
    if (!d.ok()) die("mkdir: " + d.error().String());
    return d->FileID;
  }

  // Runs `req` through the controller to its end; the seconds taken.
  double viaController(const transfer::TransferRequest& req) {
    auto start = Clock::now();
    check(controller_->ProcessTransferRequest(req), "request");
    // Idle is found by polling, so a measured time can exceed the real one by about one interval
    // of 2 ms.
    while (controller_->Status() != transfer::TransferStatusIdle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double s = seconds(start);
    // Being idle does not tell whether the tasks succeeded, so the first log row returned is
    // looked at as well. The clock was read before this query, which therefore does not count.
    auto logs = (*holder_->CommonDb())->GetSyncLogs(0, 1, 5);
    if (logs.ok() && !logs->empty() && !(*logs)[0].EventState)
      die("a task failed: " + (*logs)[0].Msg);
    return s;
  }

  // The controller's own cost per task: `n` rows that need no transfer, run from a fresh start.
  double noopTasks(int64_t n) {
    auto repo = *holder_->GetTransferDb();
    // The parent row is created as already successful, so the rows that wait for work are the n
    // children below it.
    store::Task root{.FileType = model::FileTypeDirectory, .Status = store::TaskStatusSuccess};
    int64_t rootId = repo->CreateTask(root)->Id;
    for (int64_t i = 0; i < n; ++i) {
      store::Task t{.ParentId = rootId,
                    .Path = "/noop/" + std::to_string(i),
                    .Name = std::to_string(i),
                    .Instruction = model::Instruction::UpdateMetadata,
                    .Direction = model::Direction::Down,
                    .Status = store::TaskStatusWait};
      repo->CreateTask(t);
    }
    // The clock starts after the last row is stored, so the result covers the run from Start() to
    // idle and not the inserts.
    auto start = Clock::now();
    controller_->Start();
    while (controller_->Status() != transfer::TransferStatusIdle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return seconds(start);
  }

  // Sends one request whose single item is the folder. Finding the files in it is left to the
  // controller and is part of the measured time, while uploadRaw gets a finished list of paths.
  double uploadController(const stdfs::path& dir, int64_t dest) {
    transfer::TransferRequest r;
    r.Direction = model::Direction::Up;
    r.Dest.FileId = dest;
    r.Items.push_back({.Path = dir.string()});
    return viaController(r);
  }
  double downloadController(int64_t id, const stdfs::path& into) {
    transfer::TransferRequest r;
    r.Direction = model::Direction::Down;
    r.Dest.DirPath = into.string();
    r.Items.push_back({.FileId = id});
    return viaController(r);
  }

  // The raw client: digest and upload each file, kWorkers threads at once.
  double uploadRaw(const std::vector<stdfs::path>& files, int64_t dest) {
    auto start = Clock::now();
    parallel(files.size(), [&](size_t i) {
      // The local adapter, the file handle and the hash tool belong to one call. What the threads
      // share is remote_ and the list of paths, which they only read.
      auto local = fs::NewLocalFs();
      auto src = local->OpenRegularFile(model::NewPath(files[i].string()));
      if (!src.ok()) die("open: " + src.error().String());
      auto digest = fs::NewHashTool(local)->ComputeHashOf(
          util::Context::Background(), remote_->HashMethod(), src->file, src->stat.size);
      if (!digest.ok()) die("digest: " + digest.error().String());
      // The digest was computed through the same handle that is uploaded next, so the position has
      // to go back to the start for the stream to deliver the whole file.
      check(src->file.Seek(0, platform::Whence::kStart).error(), "seek");
      fs::FileStream in(util::Context::Background(), src->file);
      auto up = remote_->Upload(util::Context::Background(), in, src->stat.size,
                                model::Hash(remote_->HashMethod(), digest->Digest()),
                                model::RemotePath(model::NewPath("/"), dest),
                                files[i].filename().string(), {});
      if (!up.ok()) die("upload: " + up.error().String());
    });
    return seconds(start);
  }
  double downloadRaw(int64_t folder, const stdfs::path& into) {
    auto start = Clock::now();
    // Listing the folder is timed too, because the controller also starts from nothing but the
    // folder's id.
    auto list = remote_->List(util::Context::Background(), folder, nullptr);
    if (!list.ok()) die("list: " + list.error().String());
    stdfs::create_directories(into);
    parallel(list->size(), [&](size_t i) {
      const auto& f = (*list)[i];
      check(remote_->Download(util::Context::Background(), model::RemotePath(f.Path, f.FileID),
                              f.Size, (into / f.Filename).string(), nullptr, {}),
            "download");
    });
    return seconds(start);
  }

 private:
  // Calls one(i) once for each i below n. The threads draw indexes from a shared atomic counter,
  // so a thread with quick items takes more of them and no index is given out twice. A thread
  // stops at the first number that reaches n, at once when n is 0. Joining all threads before
  // returning is what allows them to capture the locals by reference.
  void parallel(size_t n, const std::function<void(size_t)>& one) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kWorkers; ++t) {
      threads.emplace_back([&] {
        for (size_t i = next++; i < n; i = next++) one(i);
      });
    }
    for (auto& t : threads) t.join();
  }

  // Members are destroyed in reverse order of declaration: the reference to the controller goes
  // first and the emulator last, so the service still runs while the others are released. Keep the
  // emulator at the top.
  testsupport::Emulator emu_;
  stdfs::path work_;
  std::shared_ptr<testsupport::TestHolder> holder_;
  std::shared_ptr<fs::RemoteFs> remote_;
  int64_t rootId_ = 0;
  std::shared_ptr<transfer::FileTransfer> controller_;
};

void report(const std::string& what, const std::vector<double>& ours,
            const std::vector<double>& raw, double amount, const std::string& unit) {
  // Turns times into rates, so a ratio above 1 means that the controller was faster. For 10000
  // files with medians of 4 s and 5 s, a is 2500, b is 2000 and the ratio 1.25.
  double a = amount / median(ours), b = amount / median(raw);
  std::printf("%-28s controller %10.1f %s   raw client %10.1f %s   ratio %.2f\n", what.c_str(), a,
              unit.c_str(), b, unit.c_str(), a / b);
  // main pads "MiB/s" with two spaces to the width of "files/s" to align the printed lines.
  // Cutting at the first space drops that padding for the table; a unit without a space is kept
  // whole.
  const std::string u = unit.substr(0, unit.find(' '));
  bench::tableRow("transfer controller, " + what, bench::figure(a, u),
                  "client " + bench::figure(b, u), bench::ratioText(a / b));
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t small = argc > 1 ? std::stoll(argv[1]) : 10000;
  const int64_t bigMiB = argc > 2 ? std::stoll(argv[2]) : 1024;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::string storage = argc > 4 ? argv[4] : "local";
  const char* base = std::getenv("TRANSFER_BENCH_DIR");
  testsupport::TempDir work("transfer-bench", base != nullptr ? base : "");
  // Log lines go to a file in the work folder; only errors reach the terminal.
  check(util::logging::SetOption("log_dir", work.String()), "log_dir");
  util::logging::MarkParsed();
  Bench bench(storage, work.Path());

  double noop = bench.noopTasks(small);
  std::printf("%-28s controller %10.1f tasks/s\n", "tasks without transfer",
              static_cast<double>(small) / noop);

  std::vector<double> upOurs, upRaw, downOurs, downRaw;
  for (int run = 0; run < runs; ++run) {
    for (int side = 0; side < 2; ++side) {
      bool ours = (run + side) % 2 == 0;  // alternate which goes first
      std::string tag = (ours ? "c" : "r") + std::to_string(run);
      stdfs::path dir = work.Path() / ("small-" + tag);
      // The number differs for every round: 0 and 1 in run 0, 2 and 3 in run 1. Neither side
      // therefore uploads content that the other has already stored.
      writeSmallFiles(dir, small, run * 2 + side);
      int64_t dest = bench.mkdir("small-" + tag);
      if (ours) {
        upOurs.push_back(bench.uploadController(dir, dest));
      } else {
        std::vector<stdfs::path> files;
        // The paths are collected before uploadRaw starts its clock.
        for (auto& e : stdfs::directory_iterator(dir)) files.push_back(e.path());
        upRaw.push_back(bench.uploadRaw(files, dest));
      }
      stdfs::path into = work.Path() / ("down-" + tag);
      stdfs::create_directories(into);
      if (ours) {
        downOurs.push_back(bench.downloadController(dest, into));
      } else {
        downRaw.push_back(bench.downloadRaw(dest, into / "x"));
      }
      // Removing both folders limits the local copies to those of one round; it happens outside
      // the timed calls.
      stdfs::remove_all(dir);
      stdfs::remove_all(into);
    }
  }
  report(bench::count(small) + " small files up", upOurs, upRaw, static_cast<double>(small),
         "files/s");
  report(bench::count(small) + " small files down", downOurs, downRaw, static_cast<double>(small),
         "files/s");

  if (bigMiB > 0) {
    const std::string big = (work.Path() / "big" / "large.bin").string();
    stdfs::create_directories(work.Path() / "big");
    writeLargeFile(big, bigMiB);
    std::vector<double> bigUpOurs, bigUpRaw, bigDownOurs, bigDownRaw;
    for (int run = 0; run < runs; ++run) {
      for (int side = 0; side < 2; ++side) {
        bool ours = (run + side) % 2 == 0;
        std::string tag = (ours ? "c" : "r") + std::to_string(run);
        stamp(big, "stamp " + tag + " ");
        int64_t dest = bench.mkdir("big-" + tag);
        stdfs::path into = work.Path() / ("bigdown-" + tag);
        stdfs::create_directories(into);
        if (ours) {
          // The controller gets the folder and the raw client the file itself. large.bin is the
          // one file in that folder, so both send the same amount of data.
          bigUpOurs.push_back(bench.uploadController(work.Path() / "big", dest));
          bigDownOurs.push_back(bench.downloadController(dest, into));
        } else {
          bigUpRaw.push_back(bench.uploadRaw({big}, dest));
          bigDownRaw.push_back(bench.downloadRaw(dest, into));
        }
        stdfs::remove_all(into);
      }
    }
    double mib = static_cast<double>(bigMiB);
    report(std::to_string(bigMiB) + " MiB file up", bigUpOurs, bigUpRaw, mib, "MiB/s  ");
    report(std::to_string(bigMiB) + " MiB file down", bigDownOurs, bigDownRaw, mib, "MiB/s  ");
  }
  return 0;
}
