// Listings fetched ahead of the walk: they run at once on the prefetcher's threads, each walker
// gets exactly the listing (or error) fetched for its folder, nothing is fetched beyond the window
// or twice, a listing not started yet is left to the walker, and destruction cancels what runs.
#include "sync/remote_prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <thread>

namespace syncagent::sync {
namespace {

using namespace std::chrono_literals;

model::RemoteFileInfo entry(int64_t id) {
  model::RemoteFileInfo e;
  e.FileID = id;
  return e;
}

// A lister whose calls wait until released (or cancelled), counting them.
class gate {
 public:
  RemoteListPrefetch::Lister Lister() {
    return [this](const util::Context& ctx, int64_t id, int64_t org) -> RemoteListPrefetch::Listing {
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++running_;
        calls_.insert(id);
        orgs_[id] = org;
        cv_.notify_all();
        while (!open_ && !ctx.Done()) cv_.wait_for(lock, 5ms);
        --running_;
      }
      if (ctx.Done()) return util::Error("cancelled");
      if (id == 13) return util::Error("listing 13 failed");
      return std::vector<model::RemoteFileInfo>{entry(id * 10), entry(id * 10 + 1)};
    };
  }
  bool WaitRunning(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return running_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::set<int64_t> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int64_t OrgOf(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    return orgs_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool open_ = false;
  std::set<int64_t> calls_;
  std::map<int64_t, int64_t> orgs_;
};

TEST(RemoteListPrefetchTest, ListingsRunAtOnceAndEachWalkerGetsItsOwn) {
  gate g;
  RemoteListPrefetch p(util::Context::Background(), g.Lister(), 4, 4);
  for (int64_t id : {11, 12, 13, 14, 15, 11}) p.Want(id, 7);
  ASSERT_TRUE(g.WaitRunning(4)) << "the listings run side by side";
  g.Open();

  auto a = p.Take(12);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->ok());
  ASSERT_EQ(a->value().size(), 2u);
  EXPECT_EQ(a->value()[0].FileID, 120);
  auto failed = p.Take(13);
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error().String(), "listing 13 failed");
  EXPECT_TRUE(p.Take(11).has_value());
  EXPECT_TRUE(p.Take(14).has_value());

  EXPECT_FALSE(p.Take(15).has_value()) << "beyond the window of four: the walker lists itself";
  EXPECT_FALSE(p.Take(12).has_value()) << "taken once";
  EXPECT_EQ(g.Calls(), (std::set<int64_t>{11, 12, 13, 14})) << "11 was asked for twice, fetched once";
  EXPECT_EQ(g.OrgOf(14), 7);
}

TEST(RemoteListPrefetchTest, AListingNotStartedIsLeftToTheWalker) {
  gate g;
  RemoteListPrefetch p(util::Context::Background(), g.Lister(), 1, 4);
  p.Want(1, 0);
  p.Want(2, 0);
  ASSERT_TRUE(g.WaitRunning(1));
  EXPECT_FALSE(p.Take(2).has_value()) << "its only thread is busy with 1";
  g.Open();
  EXPECT_TRUE(p.Take(1).has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g.Calls(), (std::set<int64_t>{1}));
}

TEST(RemoteListPrefetchTest, DestructionCancelsRunningListingsAndJoins) {
  gate g;
  util::Context pass = util::Context::Background().WithCancel();
  {
    RemoteListPrefetch p(pass, g.Lister(), 2, 4);
    p.Want(1, 0);
    p.Want(2, 0);
    ASSERT_TRUE(g.WaitRunning(2));
  }  // never opened: only the cancellation ends the listings (else this scope never ends)
  EXPECT_FALSE(pass.Done()) << "the pass itself goes on";
}

}  // namespace
}  // namespace syncagent::sync
