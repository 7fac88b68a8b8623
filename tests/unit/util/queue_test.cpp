/*
 * Checks a queue shared between threads: order of values, blocking reads, reads bounded by a
 * timeout or a Context, and delivery under many senders and readers. Blocking reads run on a
 * thread of their own, and their results are looked at after the join. The bounded reads return an
 * optional, which is empty when time runs out or the context ends before a value arrives.
 */
#include "util/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace syncagent::util {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, ValuesComeOutInSendingOrder) {
  auto q = NewQueue<int>();
  for (int i = 0; i < 5; i++) q.Send(i);
  EXPECT_EQ(q.Size(), 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(q.Read(), i);
  EXPECT_EQ(q.Size(), 0);
  EXPECT_FALSE(q.TryRead().has_value());
}

TEST(QueueTest, ReadOnEmptyQueueBlocksUntilSend) {
  auto q = NewQueue<std::string>();
  std::atomic<bool> returned{false};
  std::string got;
  std::thread reader([&] {
    got = q.Read();
    returned = true;
  });
  // Leaves the reader time to reach Read. A reader that starts late cannot fail the check below,
  // since returned is false until then as well.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  q.Send("hello");
  reader.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(got, "hello");
}

TEST(QueueTest, ReadForGivesNothingAfterTimeoutAndValueWhenThere) {
  auto q = NewQueue<int>();
  EXPECT_FALSE(q.ReadFor(5ms).has_value());
  q.Send(7);
  EXPECT_EQ(q.ReadFor(5ms), 7);
}

TEST(QueueTest, ReadWithContextEndsOnCancel) {
  auto q = NewQueue<int>();
  auto ctx = Context::Background().WithCancel();
  // Starts out filled, so an empty value after the join must have come from Read.
  std::optional<int> got = 1;
  std::thread reader([&] { got = q.Read(ctx); });
  std::this_thread::sleep_for(10ms);
  ctx.Cancel();
  reader.join();
  EXPECT_FALSE(got.has_value());
  // A value sent afterwards is still there for the next reader.
  q.Send(3);
  EXPECT_EQ(q.Read(Context::Background().WithCancel()), 3);
  // The queue is empty again and ctx has already ended, so this read returns without blocking.
  EXPECT_FALSE(q.Read(ctx).has_value());
}

TEST(QueueTest, ReadWithContextEndsAtDeadline) {
  auto q = NewQueue<int>();
  auto ctx = Context::Background().WithTimeout(20ms);
  EXPECT_FALSE(q.Read(ctx).has_value());
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
}

TEST(QueueTest, ManySendersAndReadersLoseNothing) {
  auto q = NewQueue<int>();
  constexpr int kSenders = 4, kPerSender = 2000, kReaders = 3;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&] {
      while (true) {
        int v = q.Read();
        // A negative value is the end mark; a reader takes one and leaves, so the marks are
        // neither counted nor summed.
        if (v < 0) return;
        sum += v;
        count++;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&] {
      for (int i = 1; i <= kPerSender; i++) q.Send(i);
    });
  }
  for (auto& t : senders) t.join();
  // Sent after all senders have been joined, so each real value is ahead of the marks, and one
  // mark per reader lets every reader end.
  for (int r = 0; r < kReaders; r++) q.Send(-1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(count.load(), kSenders * kPerSender);
  // The count shows lost or repeated values, the sum altered ones: 4 * 2000 * 2001 / 2 = 8004000.
  EXPECT_EQ(sum.load(), long{kSenders} * kPerSender * (kPerSender + 1) / 2);
}

}  // namespace
}  // namespace syncagent::util
