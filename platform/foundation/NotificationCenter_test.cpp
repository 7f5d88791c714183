// The notification centre and condition objects.
#include "platform/foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/Condition.h"

namespace platform {
namespace {

// Two observers with different filters share one `got` list, so it records which posts matched and
// also the order of the calls.
TEST(NotificationCenter, DeliversByNameAndSenderUntilRemoved) {
  NotificationCenter center;
  auto sender = std::make_shared<int>(1);
  auto otherSender = std::make_shared<int>(2);
  std::vector<std::string> got;
  auto byName = center.addObserverForName("A", nullptr, [&](const Notification& n) {
    got.push_back("name:" + n.name + ":" + std::any_cast<std::string>(n.userInfo.at("k")));
  });
  // The filter is a raw address, and `sender` stays in scope for the whole test, so no other
  // object can take that address.
  auto bySender = center.addObserverForName(std::nullopt, sender.get(), [&](const Notification& n) {
    got.push_back("sender:" + n.name);
  });
  // The value must be a std::string and not a literal: the callback's any_cast<std::string> would
  // throw on a const char*.
  center.postNotificationName("A", sender, {{"k", std::string("v")}});
  // Reaches nobody: the first observer wants the name "A" and the second wants the other address.
  center.postNotificationName("B", otherSender);
  center.postNotificationName("B", sender);
  // For the "A" post both match, and they run in the order they were added.
  EXPECT_EQ(got, (std::vector<std::string>{"name:A:v", "sender:A", "sender:B"}));

  center.removeObserver(byName);
  center.removeObserver(bySender);
  center.removeObserver(bySender);  // twice is harmless
  got.clear();
  center.postNotificationName("A", sender, {{"k", std::string("v")}});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationCenter, ObserversMayChangeTheListWhilePosting) {
  NotificationCenter center;
  int first = 0, second = 0, added = 0;
  NotificationObserverToken secondToken;
  // The callback holds secondToken by reference, so it sees the token assigned further down,
  // before the post.
  auto firstToken = center.addObserverForName("N", nullptr, [&](const Notification&) {
    ++first;
    // Removing a later observer stops it from getting this very post.
    center.removeObserver(secondToken);
    center.addObserverForName("N", nullptr, [&](const Notification&) { ++added; });
  });
  secondToken = center.addObserverForName("N", nullptr, [&](const Notification&) { ++second; });
  // The post has already copied both observers when the first one runs; the second is skipped by
  // its removed flag, not by its absence from the list.
  center.postNotificationName("N");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(added, 0);  // added during the post: from the next one on
  center.removeObserver(firstToken);
  center.postNotificationName("N");
  EXPECT_EQ(added, 1);
}

TEST(NotificationCenter, SafeFromSeveralThreads) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto tok = center.addObserverForName("X", nullptr, [&](const Notification&) { ++calls; });
        center.postNotificationName("X");
        center.removeObserver(tok);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each of the 4 threads reaches its own observer on each of its 200 posts, so 800 is the least;
  // posts that catch other threads' observers add more.
  EXPECT_GE(calls.load(), 800);
  EXPECT_EQ(center.observerCount(), 0u);
}

TEST(Condition, SignalWakesAWaiterAndTimeoutsReportFalse) {
  Condition c("test");
  EXPECT_EQ(c.name(), "test");
  bool ready = false;
  std::thread t([&] {
    c.lock();
    ready = true;
    c.signal();
    c.unlock();
  });
  // `ready` is read and written under the lock, and the loop tests it before waiting, so a signal
  // sent before this thread gets here is not missed.
  c.lock();
  while (!ready) ASSERT_TRUE(c.waitFor(10));
  c.unlock();
  t.join();

  // Nobody signals any more, so both a short timeout and a negative one must end in false.
  c.lock();
  EXPECT_FALSE(c.waitFor(0.01));
  EXPECT_FALSE(c.waitFor(-1));
  c.unlock();
  c.setName("renamed");
  EXPECT_EQ(c.name(), "renamed");
}

}  // namespace
}  // namespace platform
