#include "platform/dir_watcher.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace syncagent::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for an expected event before it fails.
constexpr auto kEventDeadline = 5s;

// Collects events from the watcher's thread and lets the test wait for the ones it expects.
class Recorder {
 public:
  WatchSink Sink() {
    return [this](const WatchEvent& ev) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(ev);
    };
  }

  bool Has(WatchOp op, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& ev : events_) {
      if (ev.op == op && ev.path == path) return true;
    }
    return false;
  }

  // Waits until `op` on `path` has been seen, or the deadline passes.
  bool WaitFor(WatchOp op, const std::string& path) {
    auto until = std::chrono::steady_clock::now() + kEventDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (Has(op, path)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return Has(op, path);
  }

  // Waits until any event on `path` has been seen. A file made in a directory just before the
  // directory's watch is in place is reported as created by the listing, not as written.
  bool WaitForPath(const std::string& path) {
    auto until = std::chrono::steady_clock::now() + kEventDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (Paths().count(path) != 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return Paths().count(path) != 0;
  }

  std::set<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::string> out;
    for (const auto& ev : events_) out.insert(ev.path);
    return out;
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }

  std::string Dump() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& ev : events_) out += ev.String() + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<WatchEvent> events_;
};

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* de = ::readdir(d)) n += de->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

void writeFile(const fs::path& p, const std::string& data) { std::ofstream(p) << data; }

class DirWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (base_ / "root").string();
    outside_ = (base_ / "outside").string();
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    if (watcher_) watcher_->Stop();
  }

  void Watch() {
    auto w = NewDirWatcher(root_, rec_.Sink());
    ASSERT_TRUE(w.ok()) << w.error().String();
    watcher_ = std::move(w).value();
  }
  std::string In(const std::string& rel) { return root_ + "/" + rel; }

  testsupport::TempDir temp_{"watch"};
  const fs::path base_ = temp_.Path();
  std::string root_, outside_;
  Recorder rec_;
  std::unique_ptr<DirWatcher> watcher_;
};

TEST_F(DirWatcherTest, ReportsCreateWriteRemoveAndRenames) {
  fs::create_directories(In("sub"));
  Watch();

  writeFile(In("a.txt"), "one");
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kCreate, In("a.txt")));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kWrite, In("a.txt")));

  writeFile(In("sub/b.txt"), "two");  // a directory that existed before watching
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kWrite, In("sub/b.txt")));

  fs::rename(In("a.txt"), In("c.txt"));  // within one directory
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRename, In("a.txt")));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRename, In("c.txt")));

  fs::rename(In("c.txt"), In("sub/d.txt"));  // across directories
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRename, In("c.txt")));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRename, In("sub/d.txt")));

  fs::remove(In("sub/d.txt"));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRemove, In("sub/d.txt"))) << rec_.Dump();
}

TEST_F(DirWatcherTest, DeepTreeMadeInOneBurstIsWatchedAndFullyReported) {
  Watch();
  // mkdir -p followed at once by writes inside: the deep directories exist before the watcher
  // can see the first creation, so their contents must come from listing them.
  std::vector<std::string> files;
  fs::create_directories(In("a/b/c/d/e"));
  for (const char* dir : {"a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e"}) {
    for (int i = 0; i < 3; ++i) {
      files.push_back(In(std::string(dir) + "/f" + std::to_string(i)));
      writeFile(files.back(), "x");
    }
  }
  for (const auto& f : files) EXPECT_TRUE(rec_.WaitFor(WatchOp::kCreate, f)) << f;
  for (const char* dir : {"a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e"}) {
    EXPECT_TRUE(rec_.WaitFor(WatchOp::kCreate, In(dir))) << dir;
  }
  // The new directories are watched: later changes deep inside arrive as events.
  writeFile(In("a/b/c/d/e/later"), "y");
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kWrite, In("a/b/c/d/e/later"))) << rec_.Dump();
}

TEST_F(DirWatcherTest, DirectoryMovedInIsReportedAndWatched) {
  fs::create_directories(outside_ + "/tree/inner");
  writeFile(outside_ + "/tree/inner/old.txt", "x");
  Watch();

  fs::rename(outside_ + "/tree", In("tree"));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRename, In("tree")));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kCreate, In("tree/inner")));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kCreate, In("tree/inner/old.txt")));

  writeFile(In("tree/inner/new.txt"), "y");
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kWrite, In("tree/inner/new.txt"))) << rec_.Dump();
}

TEST_F(DirWatcherTest, DirectoryRenamedWithinTreeIsWatchedUnderItsNewPath) {
  fs::create_directories(In("old/deep"));
  Watch();

  fs::rename(In("old"), In("new"));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRename, In("new")));
  writeFile(In("new/deep/f.txt"), "x");
  EXPECT_TRUE(rec_.WaitForPath(In("new/deep/f.txt"))) << rec_.Dump();
  EXPECT_FALSE(rec_.Has(WatchOp::kWrite, In("old/deep/f.txt")));
}

TEST_F(DirWatcherTest, MovedOutAndReplacedDirectories) {
  fs::create_directories(In("gone/x"));
  fs::create_directories(In("swap"));
  Watch();

  // Moved out: reported once, then its changes no longer reach us.
  fs::rename(In("gone"), outside_ + "/gone");
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRename, In("gone")));
  // Replaced: deleted and made again under the same name, then written into.
  fs::remove(In("swap"));
  fs::create_directory(In("swap"));
  writeFile(In("swap/f.txt"), "x");
  EXPECT_TRUE(rec_.WaitForPath(In("swap/f.txt"))) << rec_.Dump();
  // Replaced by a rename over it.
  fs::create_directory(outside_ + "/other");
  fs::remove(In("swap/f.txt"));
  fs::rename(outside_ + "/other", In("swap"));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRename, In("swap")));
  writeFile(In("swap/g.txt"), "y");
  EXPECT_TRUE(rec_.WaitForPath(In("swap/g.txt"))) << rec_.Dump();

  writeFile(outside_ + "/gone/x/after.txt", "z");
  // The write above is outside the root; the barrier file proves later events were processed.
  writeFile(In("barrier"), "b");
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kWrite, In("barrier")));
  for (const auto& p : rec_.Paths()) EXPECT_EQ(p.rfind(root_, 0), 0u) << p;
}

TEST_F(DirWatcherTest, RemovedDirectoryTreeIsReported) {
  fs::create_directories(In("d/e"));
  writeFile(In("d/e/f"), "x");
  Watch();
  fs::remove_all(In("d"));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRemove, In("d/e/f")));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRemove, In("d/e")));
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kRemove, In("d")));
}

TEST_F(DirWatcherTest, StopReturnsPromptlyAndEndsTheThread) {
  size_t before = threadCount();
  Watch();
  EXPECT_EQ(threadCount(), before + 1);
  auto start = std::chrono::steady_clock::now();
  watcher_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(threadCount(), before);
  watcher_->Stop();  // idempotent

  size_t seen = rec_.Count();
  writeFile(In("after-stop"), "x");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec_.Count(), seen);
}

TEST_F(DirWatcherTest, QueueOverflowReportsTheRoot) {
  // The sink holds the watcher's thread until released, so the kernel queue fills up.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  fs::create_directory(In("many"));
  auto inner = rec_.Sink();
  auto w = NewDirWatcher(root_, [&](const WatchEvent& ev) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return released; });
    inner(ev);
  });
  ASSERT_TRUE(w.ok()) << w.error().String();
  watcher_ = std::move(w).value();
  auto release = [&] {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  };
  // Each file makes two events (create, write); the kernel queue holds max_queued_events of them
  // beside the batch the watcher read before its sink blocked.
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  for (int i = 0; i < queued; ++i) writeFile(In("many/f" + std::to_string(i)), "");
  release();
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kWrite, root_));
}

TEST_F(DirWatcherTest, RootMayBeASymbolicLinkButLinksBelowAreNotFollowed) {
  fs::create_directories(In("real/sub"));
  fs::create_directory_symlink(In("real"), base_ / "link");
  fs::create_directory_symlink(outside_, In("real/out-link"));
  const std::string link = (base_ / "link").string();
  auto w = NewDirWatcher(link, rec_.Sink());
  ASSERT_TRUE(w.ok()) << w.error().String();
  watcher_ = std::move(w).value();
  writeFile(outside_ + "/not-below", "x");
  writeFile(In("real/sub/f"), "x");
  EXPECT_TRUE(rec_.WaitFor(WatchOp::kWrite, link + "/sub/f")) << rec_.Dump();
  EXPECT_EQ(rec_.Paths(), std::set<std::string>{link + "/sub/f"});
}

TEST_F(DirWatcherTest, MissingRootIsAnError) {
  auto w = NewDirWatcher(root_ + "/missing", rec_.Sink());
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().String().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace syncagent::platform
