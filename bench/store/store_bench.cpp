// Rows per second of the folder journal and the transfer task repository under the SQLite
// settings we could choose: the library's defaults (rollback journal, synchronous=FULL), a
// rollback journal with synchronous=NORMAL, and write-ahead logging with synchronous=NORMAL or
// FULL; each one row per statement (what the engines do) and many rows in one transaction.
//
// Files are made under $STORE_BENCH_DIR (default: the temporary directory), which should be on
// the disk the agent writes to: the cost being measured is the disk's flush.
//   store_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "store/connection.h"
#include "store/db.h"
#include "store/task_repo.h"
#include "support/temp_dir.h"

namespace syncagent::store {
namespace {

struct Mode {
  const char* name;
  ConnectionSettings settings;
};

const Mode kModes[] = {
    {"default(delete,full)", {.journalMode = "", .synchronous = ""}},
    {"delete,normal", {.journalMode = "DELETE", .synchronous = "NORMAL"}},
    {"wal,full", {.journalMode = "WAL", .synchronous = "FULL"}},
    {"wal,normal", {.journalMode = "WAL", .synchronous = "NORMAL"}},
    {"wal,normal,checkpoint=10000",
     {.journalMode = "WAL", .synchronous = "NORMAL", .walAutoCheckpointPages = 10000}},
};

constexpr int64_t kRows = 100000;
constexpr int64_t kFilesPerDir = 100;

// A fresh directory for one benchmark run (in $STORE_BENCH_DIR when set), removed afterwards.
class Scratch {
 public:
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

 private:
  static std::string parent() {
    const char* base = getenv("STORE_BENCH_DIR");
    return base != nullptr ? base : "";
  }
  testsupport::TempDir dir_{"store-bench", parent()};
};

model::DbFileInfo record(int64_t i) {
  model::DbFileInfo r;
  r.Path = model::NewPath("d" + std::to_string(i / kFilesPerDir) + "/f" + std::to_string(i));
  r.Size = i;
  r.Inode = static_cast<uint64_t>(i) + 1000;
  r.FileID = i + 1;
  r.LocalModTime = r.RemoteModTime = 1700000000 + i;
  r.Hash = model::Hash("sha1", std::string(40, 'a'));
  return r;
}

std::unique_ptr<Db> openJournal(const std::string& file, const ConnectionSettings& o) {
  auto db = NewDb(file, o);
  if (!db.ok()) abort();
  return std::move(*db);
}

// Fills a journal with kRows records in one transaction, through the same statement SetRecord
// uses, so that read benchmarks start from a full table quickly.
void fillJournal(const std::string& file, const ConnectionSettings& o) {
  openJournal(file, o)->CloseDb();
  auto conn = Connection::Open(file, o);
  if (!conn.ok()) abort();
  util::Error err = (*conn)->RunInTransaction([](Sql& sql) {
    for (int64_t i = 0; i < kRows; ++i) {
      model::DbFileInfo r = record(i);
      sql.Exec(
          "INSERT OR REPLACE INTO metadata (path,inode,file_type,size,local_mod_time,file_id,"
          "parent_file_id,remote_mod_time,version,hash,parent_path) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
          r.Path.String(), r.Inode, 0, r.Size, r.LocalModTime, r.FileID, int64_t{0},
          r.RemoteModTime, int64_t{0}, r.Hash.String(), r.Path.Parent().String());
    }
  });
  if (!err.ok()) abort();
}

void BM_SetRecord(benchmark::State& state) {
  const Mode& mode = kModes[state.range(0)];
  Scratch scratch;
  auto db = openJournal(scratch.File(".sync-1.db"), mode.settings);
  int64_t i = 0;
  for (auto _ : state) {
    if (!db->SetRecord(record(i++)).ok()) state.SkipWithError("SetRecord failed");
  }
  state.SetItemsProcessed(i);
  state.SetLabel(mode.name);
  db->CloseDb();
}

// SetRecord's statement, kRows rows in one transaction.
void BM_SetRecordInTransaction(benchmark::State& state) {
  const Mode& mode = kModes[state.range(0)];
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    std::string file = scratch.File(".sync-1.db");
    openJournal(file, mode.settings)->CloseDb();
    state.ResumeTiming();
    fillJournal(file, mode.settings);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(mode.name);
}

double perSecond(int64_t n, std::chrono::steady_clock::duration d) {
  return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

// kRows records through the journal interface: SetRecord of each, then GetRecordByPath of each,
// then GetFileList of every directory. Rates are reported per phase.
void BM_JournalWriteThenRead(benchmark::State& state) {
  const Mode& mode = kModes[state.range(0)];
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    Scratch scratch;
    auto db = openJournal(scratch.File(".sync-1.db"), mode.settings);
    auto t0 = Clock::now();
    for (int64_t i = 0; i < kRows; ++i) {
      if (!db->SetRecord(record(i)).ok()) state.SkipWithError("SetRecord failed");
    }
    auto t1 = Clock::now();
    for (int64_t i = 0; i < kRows; ++i) {
      auto r = db->GetRecordByPath(record(i).Path);
      if (!r.ok() || !r->IsValid()) state.SkipWithError("GetRecordByPath failed");
    }
    auto t2 = Clock::now();
    int64_t listed = 0;
    for (int64_t d = 0; d < kRows / kFilesPerDir; ++d) {
      auto rows = db->GetFileList(model::NewPath("d" + std::to_string(d)));
      listed += rows.ok() ? static_cast<int64_t>(rows->size()) : 0;
    }
    auto t3 = Clock::now();
    if (listed != kRows) state.SkipWithError("GetFileList missed rows");
    state.counters["write_rows/s"] = perSecond(kRows, t1 - t0);
    state.counters["read_rows/s"] = perSecond(kRows, t2 - t1);
    state.counters["list_rows/s"] = perSecond(kRows, t3 - t2);
    db->CloseDb();
  }
  state.SetLabel(mode.name);
}

Task task(int64_t parent, int64_t i) {
  Task t;
  t.ParentId = parent;
  t.Path = "C:/data/d" + std::to_string(i / kFilesPerDir) + "/f" + std::to_string(i);
  t.Name = "f" + std::to_string(i);
  t.Size = i;
  t.Instruction = model::Instruction::New;
  t.Direction = model::Direction::Up;
  t.Status = TaskStatusWait;
  return t;
}

void BM_CreateTask(benchmark::State& state) {
  const Mode& mode = kModes[state.range(0)];
  Scratch scratch;
  auto repo = NewTaskRepo(scratch.File("file_transfer_1.db"), mode.settings);
  if (!repo.ok()) abort();
  int64_t i = 0;
  for (auto _ : state) {
    if (!(*repo)->CreateTask(task(1, i++)).ok()) state.SkipWithError("CreateTask failed");
  }
  state.SetItemsProcessed(i);
  state.SetLabel(mode.name);
  (*repo)->CloseDb();
}

// CreateTask's statement, kRows rows in one transaction.
void BM_CreateTaskInTransaction(benchmark::State& state) {
  const Mode& mode = kModes[state.range(0)];
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    std::string file = scratch.File("file_transfer_1.db");
    (*NewTaskRepo(file, mode.settings))->CloseDb();
    auto conn = Connection::Open(file, mode.settings);
    state.ResumeTiming();
    util::Error err = (*conn)->RunInTransaction([](Sql& sql) {
      for (int64_t i = 0; i < kRows; ++i) {
        Task t = task(1, i);
        sql.Exec(
            "INSERT INTO task (parent_id,session_id,path,name,size,file_type,hash,inode,"
            "local_mod_time,file_id,version_id,remote_mod_time,encrypt,key_id,encryption_key,"
            "instruction,direction,auto_rename,status,msg) VALUES "
            "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            t.ParentId, t.SessionId, t.Path, t.Name, t.Size, 0, t.Hash, t.Inode, t.LocalModTime,
            t.FileID, t.VersionID, t.RemoteModTime, t.Encrypt, t.KeyId, t.EncryptionKey,
            std::string(model::ToString(t.Instruction)), std::string(model::ToString(t.Direction)),
            t.AutoRename, t.Status, t.Msg);
      }
    });
    if (!err.ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(mode.name);
}

// Stores `n` waiting tasks in one transaction: flat under the root, or (tree) in directories of
// kFilesPerDir files each, the directories themselves waiting under the root.
void fillTasks(const std::string& file, const ConnectionSettings& o, int64_t rootId, int64_t n,
               bool tree) {
  auto conn = Connection::Open(file, o);
  if (!conn.ok()) abort();
  util::Error err = (*conn)->RunInTransaction([&](Sql& sql) {
    auto insert = [&](const Task& t) {
      sql.Exec(
          "INSERT INTO task (parent_id,path,name,size,file_type,instruction,direction,status) "
          "VALUES (?,?,?,?,?,?,?,?)",
          t.ParentId, t.Path, t.Name, t.Size, static_cast<int>(t.FileType),
          std::string(model::ToString(t.Instruction)), std::string(model::ToString(t.Direction)),
          t.Status);
      return sql.LastInsertId();
    };
    int64_t parent = rootId;
    for (int64_t i = 0; i < n; ++i) {
      if (tree && i % kFilesPerDir == 0) {
        Task dir = task(rootId, i);
        dir.FileType = model::FileTypeDirectory;
        dir.Path += ".d";
        parent = insert(dir);
      }
      insert(task(parent, i));
    }
  });
  (*conn)->Close();
  if (!err.ok()) abort();
}

// The manual controller's cycle over `n` queued tasks: take one, mark it done, prune. Its cost per
// task must not grow with the queue: compare the items per second at 2,000 and at 100,000.
// Arguments: mode, n, shape (0 flat, 1 directories of kFilesPerDir files).
void BM_TaskCycle(benchmark::State& state) {
  const Mode& mode = kModes[state.range(0)];
  const int64_t n = state.range(1);
  const bool tree = state.range(2) != 0;
  int64_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    std::string file = scratch.File("file_transfer_1.db");
    auto repo = NewTaskRepo(file, mode.settings).value();
    Task root;
    root.FileType = model::FileTypeDirectory;
    root.Status = TaskStatusSuccess;
    int64_t rootId = repo->CreateTask(root)->Id;
    fillTasks(file, mode.settings, rootId, n, tree);
    state.ResumeTiming();
    for (Task t = repo->GetOneTask(); t.IsValid(); t = repo->GetOneTask()) {
      repo->TaskSuccess(t.Id, {.DestFileId = t.Id});
      repo->TryDeleteTask();
      ++done;
    }
    state.PauseTiming();
    if (repo->GetTaskCount() != 0) state.SkipWithError("rows left");
    repo->CloseDb();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(done);
  state.SetLabel(std::string(mode.name) + (tree ? ",tree" : ",flat"));
}

void modeArgs(benchmark::internal::Benchmark* b) {
  for (int m = 0; m < 5; ++m) b->Arg(m);
}

}  // namespace

BENCHMARK(BM_SetRecord)
    ->Apply(modeArgs)
    ->Iterations(1000)
    ->Name("SetRecord/1000rows")
    ->UseRealTime();
BENCHMARK(BM_SetRecord)
    ->Arg(3)
    ->Arg(4)
    ->Iterations(100000)
    ->Name("SetRecord/100000rows")
    ->UseRealTime();
BENCHMARK(BM_SetRecordInTransaction)
    ->Apply(modeArgs)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_JournalWriteThenRead)
    ->Arg(3)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CreateTask)->Apply(modeArgs)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_CreateTaskInTransaction)
    ->Apply(modeArgs)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TaskCycle)
    ->Args({0, 300, 0})
    ->Args({3, 2000, 0})
    ->Args({4, 2000, 0})
    ->Args({3, 20000, 0})
    ->Args({3, 100000, 0})
    ->Args({3, 2000, 1})
    ->Args({3, 100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace syncagent::store

BENCHMARK_MAIN();
