#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::Clock;
using platform::RunLoop;
using platform::Timer;

class RunLoopTest : public testing_support::DeviceTest {};

TEST_F(RunLoopTest, TimersFireInOrderOnTheVirtualClock) {
  std::vector<std::string> fired;
  double start = Clock::monotonicSeconds();
  auto late = Timer::scheduledTimer(2.0, false, [&] { fired.push_back("2.0@" + std::to_string(int(Clock::monotonicSeconds() - start))); });
  auto early = Timer::scheduledTimer(1.0, false, [&] { fired.push_back("1.0"); });
  int ticks = 0;
  auto repeating = Timer::scheduledTimer(0.75, true, [&] { ++ticks; });

  RunLoop::main().runFor(0.5);
  EXPECT_TRUE(fired.empty());
  RunLoop::main().runFor(2.5);
  EXPECT_EQ(fired, (std::vector<std::string>{"1.0", "2.0@2"}));
  EXPECT_EQ(ticks, 4);  // 0.75, 1.5, 2.25, 3.0
  EXPECT_FALSE(late->isValid());
  EXPECT_TRUE(repeating->isValid());
  repeating->invalidate();
  RunLoop::main().runFor(5);
  EXPECT_EQ(ticks, 4);
  EXPECT_DOUBLE_EQ(Clock::monotonicSeconds() - start, 8.0);
}

// A repeating timer whose run loop was held up fires once for all the dates it missed, and
// keeps to its own schedule: the next date is the first one of that schedule after now.
TEST_F(RunLoopTest, ARepeatingTimerThatFellBehindFiresOnceAndKeepsItsSchedule) {
  const double start = Clock::monotonicSeconds();
  int ticks = 0;
  auto repeating = Timer::scheduledTimer(1.0, true, [&] { ++ticks; });
  Clock::advance(3.5);  // the loop did not run through 1, 2 and 3
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(ticks, 1);
  EXPECT_DOUBLE_EQ(repeating->fireDate() - start, 4.0);
  RunLoop::main().runFor(0.5);
  EXPECT_EQ(ticks, 2);
  EXPECT_DOUBLE_EQ(repeating->fireDate() - start, 5.0);
  repeating->invalidate();
}

TEST_F(RunLoopTest, DelayedCallsCanBeCancelledByOwner) {
  int a = 0, b = 0;
  int ownerA, ownerB;
  RunLoop::main().performAfter(1.0, &ownerA, [&] { ++a; });
  RunLoop::main().performAfter(1.0, &ownerB, [&] { ++b; });
  RunLoop::main().cancelPerforms(&ownerA);
  RunLoop::main().runFor(2);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

TEST_F(RunLoopTest, ModesSeparateWork) {
  std::vector<std::string> ran;
  RunLoop::main().perform([&] { ran.push_back("common"); });
  RunLoop::main().perform([&] { ran.push_back("private"); }, "com.example.private");
  RunLoop::main().perform([&] { ran.push_back("default"); }, RunLoop::kDefaultMode);
  RunLoop::main().runUntilIdle(RunLoop::kTrackingMode);
  EXPECT_EQ(ran, (std::vector<std::string>{"common"}));
  RunLoop::main().runUntilIdle("com.example.private");
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"common", "private", "default"}));
}

TEST_F(RunLoopTest, MainAsyncFromOtherThreadsAndGlobalQueue) {
  std::atomic<int> count{0};
  std::atomic<bool> offMain{false};
  for (int i = 0; i < 8; ++i) {
    platform::dispatch::globalAsync([&] {
      offMain = offMain || !RunLoop::isMainThread();
      platform::dispatch::mainAsync([&] {
        EXPECT_TRUE(RunLoop::isMainThread());
        ++count;
      });
    });
  }
  drain();
  EXPECT_EQ(count.load(), 8);
  EXPECT_TRUE(offMain.load());
}

TEST_F(RunLoopTest, OtherThreadRunsItsOwnLoopInAPrivateMode) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    RunLoop& mine = RunLoop::current();
    EXPECT_NE(&mine, &RunLoop::main());
    mine.perform([&] { done = true; }, "com.example.sync");
    while (!done) mine.runMode("com.example.sync", 1.0);
  });
  worker.join();
  EXPECT_TRUE(done.load());
}

TEST_F(RunLoopTest, FractionalDelaysNeverStallTheVirtualClock) {
  int fired = 0;
  for (double d : {0.3, 0.4, 0.1 + 0.2, 1.0 / 3.0}) RunLoop::main().performAfter(d, nullptr, [&] { ++fired; });
  RunLoop::main().runFor(0.5);
  EXPECT_EQ(fired, 4);
}

TEST_F(RunLoopTest, RunReturnsAfterStop) {
  int ran = 0;
  RunLoop::main().perform([&] { ++ran; });
  RunLoop::main().perform([&] { RunLoop::main().stop(); });
  RunLoop::main().run();
  EXPECT_EQ(ran, 1);
}

TEST(Semaphore, WaitTimesOutAndSignals) {
  platform::dispatch::Semaphore s;
  EXPECT_FALSE(s.wait(0.01));
  s.signal();
  EXPECT_TRUE(s.wait(0.01));
}

}  // namespace
