/*
 * Checks that timed waits on a Condition last for real time even while the platform clock is
 * virtual. Deadlines are computed from Clock::now(), while the elapsed time is measured with the
 * steady clock, which the virtual clock does not touch. Two tests use a second thread that changes
 * a flag under the condition's lock and then wakes the waiter.
 */
#include "platform/foundation/Condition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::Clock;
using platform::Condition;
using steady = std::chrono::steady_clock;

double secondsSince(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

class ConditionTest : public testing_support::DeviceTest {};

// The fixture runs the virtual clock: a deadline read from it still means real seconds, while a
// timer on the run loop keeps following the virtual clock in the same test.
TEST_F(ConditionTest, ATimedWaitSleepsRealTimeUnderTheVirtualClock) {
  ASSERT_TRUE(Clock::isVirtual());
  const double virtualStart = Clock::now();
  bool timerFired = false;
  platform::RunLoop::main().performAfter(1.0, nullptr, [&] { timerFired = true; });

  Condition c("test");
  c.lock();
  auto t0 = steady::now();
  // The virtual clock stands still, so subtracting it from the deadline leaves 1.0 s, which is
  // then slept for real.
  EXPECT_FALSE(c.waitUntilDate(Clock::now() + 1.0));
  double slept = secondsSince(t0);
  c.unlock();
  EXPECT_GE(slept, 0.95);
  EXPECT_LT(slept, 3.0);
  EXPECT_EQ(Clock::now(), virtualStart) << "the wait must not move the virtual clock";

  EXPECT_FALSE(timerFired) << "a second of real time is no second of virtual time";
  platform::RunLoop::main().runFor(1.0);
  EXPECT_TRUE(timerFired);
}

TEST_F(ConditionTest, ASignalEndsATimedWaitEarly) {
  Condition c;
  bool ready = false;
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.lock();
    ready = true;
    c.broadcast();
    c.unlock();
  });
  c.lock();
  auto t0 = steady::now();
  // The flag is checked with the lock held, so a broadcast sent before the wait begins is not
  // missed.
  while (!ready && c.waitUntilDate(Clock::now() + 5.0)) {
  }
  c.unlock();
  signaller.join();
  EXPECT_TRUE(ready);
  EXPECT_LT(secondsSince(t0), 2.0);
}

TEST_F(ConditionTest, DeadlinesInThePastAndTheDistantFutureDoNotMisbehave) {
  Condition c;
  c.lock();
  auto t0 = steady::now();
  // The remaining time is -10 s, so the call returns false without waiting.
  EXPECT_FALSE(c.waitUntilDate(Clock::now() - 10));
  EXPECT_LT(secondsSince(t0), 0.5);
  c.unlock();

  bool ready = false;
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.lock();
    ready = true;
    c.signal();
    c.unlock();
  });
  // The distant deadline leaves far more than 1e9 seconds, which waitFor caps before converting to
  // nanoseconds.
  c.lock();
  while (!ready) c.waitUntilDate(platform::Clock::kDistantFuture);
  c.unlock();
  signaller.join();
  EXPECT_TRUE(ready);
}

}  // namespace
