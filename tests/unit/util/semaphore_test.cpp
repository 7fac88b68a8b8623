/*
 * Tests the semaphore's blocking in both directions: a second thread gets stuck in Acquire or
 * Release, its flag must stay unset, and the opposite call from the main thread lets it finish.
 * The last test counts simultaneous holders under load instead.
 */
#include "util/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace syncagent::util {
namespace {

using namespace std::chrono_literals;

TEST(SemaphoreTest, AcquireWaitsWhileAllPlacesAreTaken) {
  auto sem = NewSemaphore(3);
  sem->Acquire(2);
  std::atomic<bool> got{false};
  std::thread t([&] {
    sem->Acquire(2);  // takes the third place, then waits for a fourth
    got = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  sem->Release(1);
  t.join();
  EXPECT_TRUE(got.load());
  // 2 + 2 - 1 = 3 places are held by now, so this gives back exactly what is taken; Release would
  // wait for more.
  sem->Release(3);
}

TEST(SemaphoreTest, ReleaseWaitsWhileNothingIsHeld) {
  auto sem = NewSemaphore(2);
  std::atomic<bool> released{false};
  std::thread t([&] {
    sem->Release(1);
    released = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(released.load());
  sem->Acquire(1);
  t.join();
  EXPECT_TRUE(released.load());
}

TEST(SemaphoreTest, LimitsHowManyHoldersRunAtOnce) {
  auto sem = NewSemaphore(3);
  std::atomic<int> now{0}, peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; j++) {
        sem->Acquire(1);
        int n = ++now;
        int p = peak.load();
        // A failed exchange reloads p, so the loop ends once n is stored or another thread has
        // recorded a peak at least as high.
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        std::this_thread::yield();
        --now;
        sem->Release(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

}  // namespace
}  // namespace syncagent::util
