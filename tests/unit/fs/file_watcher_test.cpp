/*
 * Checks a file watcher on a real temporary directory: what it passes on while listening, its
 * silence while paused, and the error for a missing root. Callbacks collect paths in a set under a
 * mutex, and the tests poll that set because notifications arrive some time after the change.
 */
#include "fs/file_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace syncagent::fs {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

class FileWatcherTest : public ::testing::Test {
 protected:
  // A set keeps each path once, so repeated notifications for one file do not change Count().
  FileChangeCallback Callback() {
    return [this](const std::string& p) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.insert(p);
    };
  }
  bool Seen(const std::string& p) {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.count(p) != 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }
  bool WaitSeen(const std::string& p) {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (Seen(p)) return true;
    }
    // One last look, for a path that arrived during the final sleep.
    return Seen(p);
  }

  testsupport::TempDir temp_{"fw"};
  const sfs::path root_ = temp_.Path();
  std::mutex mu_;
  std::set<std::string> seen_;
};

TEST_F(FileWatcherTest, ListeningWatcherPassesAbsolutePaths) {
  auto w = newFileWatcher(model::NewPath(root_.string()), Callback(), kWatcherListening);
  ASSERT_TRUE(w.ok()) << w.error().String();
  sfs::create_directories(root_ / "x/y");
  std::ofstream(root_ / "x/y/z.txt") << "data";
  EXPECT_TRUE(WaitSeen((root_ / "x/y/z.txt").string()));
  // Needs no wait of its own: x was created before the file that has already been seen.
  EXPECT_TRUE(Seen((root_ / "x").string()));
  (*w)->Stop();
  (*w)->Stop();
}

TEST_F(FileWatcherTest, PausedWatcherNeverCallsBack) {
  auto paused = newFileWatcher(model::NewPath(root_.string()), Callback(), kWatcherPaused);
  ASSERT_TRUE(paused.ok());
  // A listening watcher on the same root tells when the changes have surely been delivered.
  std::set<std::string> listened;
  // Declared before the barrier watcher and so destroyed after it, as its callback uses both
  // locals.
  std::mutex mu;
  auto barrier = newFileWatcher(
      model::NewPath(root_.string()),
      [&](const std::string& p) {
        std::lock_guard<std::mutex> lock(mu);
        listened.insert(p);
      },
      kWatcherListening);
  ASSERT_TRUE(barrier.ok());
  std::ofstream(root_ / "a.txt") << "data";
  // Written after a.txt, so once this one is delivered the earlier change has been too.
  std::ofstream(root_ / "last") << "x";
  auto last = (root_ / "last").string();
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    // The lock ends with the loop body, before the sleep, so the callback can get in between two
    // looks.
    std::lock_guard<std::mutex> lock(mu);
    if (listened.count(last)) break;
  }
  (*paused)->Stop();  // joins: whatever the paused watcher received has been handled
  EXPECT_EQ(listened.count(last), 1u);
  EXPECT_EQ(Count(), 0u);
}

TEST_F(FileWatcherTest, MissingRootIsAnError) {
  auto w =
      newFileWatcher(model::NewPath((root_ / "missing").string()), Callback(), kWatcherListening);
  EXPECT_FALSE(w.ok());
}

}  // namespace
}  // namespace syncagent::fs
