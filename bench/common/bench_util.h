// What the benchmarks against drive-emulator share: the end of a run on a setup failure, timing,
// medians, an account of its own with an empty folder, a tree of small files, work spread over
// 8 threads, and the service client uploading files directly (the figure the engines are
// compared with).
// Threads: `parallel` runs `work` on 8 threads of its own; the rest belongs to the caller's.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/hash_tool.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "support/emulator.h"

namespace syncagent::bench {

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One "--name value" option of a benchmark and the variable it sets.
struct Option {
  std::string name;
  int* number = nullptr;        // set from a decimal value
  std::string* text = nullptr;  // set from the value as it stands
};

// Reads "--name value" pairs into the options' variables; an unknown option or a number that
// does not read ends the benchmark.
inline void parseOptions(int argc, char** argv, const std::vector<Option>& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    auto it =
        std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == k; });
    if (it == options.end()) die("unknown option " + k);
    if (it->text != nullptr) {
      *it->text = v;
      continue;
    }
    try {
      *it->number = std::stoi(v);
    } catch (const std::exception&) {
      die("not a number: " + k + " " + v);
    }
  }
}

// The processor time (user and system) process `pid` has used so far, in seconds.
inline double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));  // after "pid (name) "
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
  std::string name;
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
  Account a{name, *api, fs::NewRemoteFs(*api, fs::kStorageTypeLocal), {}};
  auto top = (*api)->FileInfo(0, std::nullopt);
  if (!top.ok()) die("top folder: " + top.error().String());
  auto dir = a.remote->Mkdir(model::RemotePath(model::NewPath("/"), top->Metadata.Id), "bench");
  if (!dir.ok()) die("folder: " + dir.error().String());
  a.folder = model::RemotePath(dir->Path, dir->FileID);
  return a;
}

// The tree: `files` small files, `perDir` to a directory.
inline std::vector<std::string> makeTree(const stdfs::path& root, int files, int perDir) {
  std::vector<std::string> rel;
  for (int i = 0; i < files; ++i) {
    std::string name = "d" + std::to_string(i / perDir) + "/f" + std::to_string(i) + ".txt";
    stdfs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << "file " << i << " " << std::string(100 + (i * 37) % 3000, 'x');
    rel.push_back(name);
  }
  return rel;
}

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

// The service client uploading the tree with 8 threads (folders first, then the files).
inline void rawUpload(const Account& a, const stdfs::path& local,
                      const std::vector<std::string>& files) {
  std::map<std::string, int64_t> dirs;
  for (const auto& f : files) dirs[stdfs::path(f).parent_path().string()] = 0;
  for (auto& [name, id] : dirs) {
    auto made = a.remote->Mkdir(a.folder, name);
    if (!made.ok()) die("mkdir: " + made.error().String());
    id = made->FileID;
  }
  parallel(files.size(), [&](size_t i) {
    uploadFile(
        a, local / files[i],
        model::RemotePath(model::Path(), dirs[stdfs::path(files[i]).parent_path().string()]));
  });
}

}  // namespace syncagent::bench
