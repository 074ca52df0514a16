#include "kube/watch/delivery_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/wait_until.h"

// The product's names, without their namespaces.
using namespace rebalancer;
using namespace rebalancer::kube;

namespace {

NodeNotification update(const std::string& rv) {
  return {NodeNotification::Kind::Update, {"n", "old"}, {"n", rv}};
}

TEST(DeliveryQueueTest, KeepsTheOldestInOrderAndDropsArrivalsWhenFull) {
  DeliveryQueue q(3);
  std::vector<bool> accepted;
  for (int i = 1; i <= 5; ++i) accepted.push_back(q.push(update(std::to_string(i))));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(q.dropped(), 2u);

  EXPECT_EQ(q.pop()->cur.resourceVersion, "1");
  EXPECT_TRUE(q.push(update("6")));  // room again
  std::vector<std::string> rest;
  for (int i = 0; i < 3; ++i) rest.push_back(q.pop()->cur.resourceVersion);
  EXPECT_EQ(rest, (std::vector<std::string>{"2", "3", "6"}));
  EXPECT_EQ(q.dropped(), 2u);
}

TEST(DeliveryQueueTest, CloseWakesTheConsumerAndDiscardsWhatIsQueued) {
  DeliveryQueue q(4);
  auto waiting = std::async(std::launch::async, [&] { return q.pop(); });
  q.close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  DeliveryQueue full(4);
  full.push(update("1"));
  full.close();
  EXPECT_FALSE(full.pop());
  EXPECT_FALSE(full.push(update("2")));
}

// A consumer far slower than the producer: the producer never waits, the
// buffer never grows past its bound, and what was queued when the last
// change arrived still runs after it.
TEST(DeliveryQueueTest, FloodAgainstAStuckConsumerStaysBoundedAndActsAfterTheLastChange) {
  constexpr size_t kBound = 8;
  constexpr int kFlood = 20000;
  DeliveryQueue q(kBound);
  std::atomic<int> produced{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;

  // Each entry: how many notifications had been produced when a pass started.
  std::vector<int> passStartedAfter;
  std::atomic<size_t> passes{0};
  auto consumer = std::async(std::launch::async, [&] {
    bool first = true;
    while (auto n = q.pop()) {
      passStartedAfter.push_back(produced.load());
      ++passes;
      if (first) {
        first = false;
        busy.set_value();
        if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return;
      }
    }
  });

  q.push(update("first"));
  ASSERT_EQ(busy.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  size_t accepted = 0;
  for (int i = 0; i < kFlood; ++i) {
    accepted += q.push(update(std::to_string(i)));
    produced.store(i + 1);
  }
  EXPECT_FALSE(q.push(update("last")));  // the change made while full
  produced.store(kFlood + 1);
  EXPECT_EQ(accepted, kBound);
  EXPECT_EQ(q.dropped(), static_cast<uint64_t>(kFlood + 1 - kBound));

  release.set_value();
  // Let the consumer drain what was kept, then end it.
  ASSERT_TRUE(testing_support::waitUntil([&] { return passes.load() >= 1 + kBound; }, std::chrono::seconds(20),
                                         std::chrono::milliseconds(1)));
  q.close();
  ASSERT_EQ(consumer.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  ASSERT_EQ(passStartedAfter.size(), 1 + kBound);
  EXPECT_EQ(passStartedAfter.back(), kFlood + 1);  // after the dropped change
}

}  // namespace
