/*
 * Checks which blocks and timers a run loop serves in a given mode, in what order, and when it
 * waits or returns. Tests on the main loop post work first and then drive it from the test's own
 * thread, mostly with runFor() and runUntilIdle(), so what they expect of time is exact. Tests
 * with a second thread let that thread create and run its own loop and, where others post into it,
 * hand it out through a promise; they join the thread before they read its plain variables. Sleeps
 * and runMode() limits are real time even while timers follow the virtual clock.
 */
#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Thread.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::Clock;
using platform::RunLoop;
using platform::Timer;

class RunLoopTest : public testing_support::DeviceTest {};

TEST_F(RunLoopTest, TimersFireInOrderOnTheVirtualClock) {
  std::vector<std::string> fired;
  double start = Clock::monotonicSeconds();
  // The label records the clock as the action sees it. It reads "2.0@2" only if the clock stands
  // at the timer's own date while the action runs; a jump straight to the end of the run would
  // give "2.0@3".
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
  // 0.5 + 2.5 + 5 seconds: runFor() moves the clock by the full time even when no timer is left.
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
  // The clock stands at 3.5, so the next date of the schedule is 4.0; counting the interval from
  // the late firing would give 4.5.
  EXPECT_DOUBLE_EQ(repeating->fireDate() - start, 4.0);
  // Ends exactly at 4.0, so this also checks that a timer due at the very end of the run still
  // fires.
  RunLoop::main().runFor(0.5);
  EXPECT_EQ(ticks, 2);
  EXPECT_DOUBLE_EQ(repeating->fireDate() - start, 5.0);
  repeating->invalidate();
}

TEST_F(RunLoopTest, DelayedCallsCanBeCancelledByOwner) {
  int a = 0, b = 0;
  // Only the addresses serve as owners; the values are never read.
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
  // The first block was posted without a mode, which means the common modes, and tracking is one
  // of them. The other two have to stay queued.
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
  // The blocks hold references to this test's local variables, so all of them must have run before
  // the test returns.
  drain();
  EXPECT_EQ(count.load(), 8);
  EXPECT_TRUE(offMain.load());
}

TEST_F(RunLoopTest, OtherThreadRunsItsOwnLoopInAPrivateMode) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    RunLoop& mine = RunLoop::current();
    EXPECT_NE(&mine, &RunLoop::main());
    // Posting from the loop's own thread only queues the block; it runs inside runMode() below,
    // which is repeated because a run may also end by its time limit.
    mine.perform([&] { done = true; }, "com.example.sync");
    while (!done) mine.runMode("com.example.sync", 1.0);
  });
  worker.join();
  EXPECT_TRUE(done.load());
}

TEST_F(RunLoopTest, WorkSeesTheModeItRunsIn) {
  RunLoop& loop = RunLoop::main();
  const std::string kPrivate = "com.example.private";
  std::vector<std::string> seen;
  EXPECT_EQ(loop.currentMode(), "");
  loop.perform([&] {
    seen.push_back(loop.currentMode());
    // A nested run in a private mode shows that mode, then the outer one again.
    loop.perform([&] { seen.push_back(loop.currentMode()); }, kPrivate);
    // Returns right after the private block, since returnAfterSourceHandled is true by default.
    // The timer added below is not served here: it is registered for the common modes, and a
    // private mode is not one of them.
    loop.runMode(kPrivate, 1.0);
    seen.push_back(loop.currentMode());
  }, RunLoop::kDefaultMode);
  loop.addTimer(Timer::timer(0, false, [&] { seen.push_back("timer:" + loop.currentMode()); }), RunLoop::kCommonModes);
  loop.runUntilIdle(RunLoop::kDefaultMode);
  loop.perform([&] { seen.push_back(loop.currentMode()); }, RunLoop::kCommonModes);
  loop.runMode(RunLoop::kTrackingMode, 1.0);
  // In order: the outer block, the nested block, the outer block again after the nested run, the
  // timer, and last the common block served by the tracking run.
  EXPECT_EQ(seen, (std::vector<std::string>{RunLoop::kDefaultMode, kPrivate, RunLoop::kDefaultMode,
                                            std::string("timer:") + RunLoop::kDefaultMode, RunLoop::kTrackingMode}));
  EXPECT_EQ(loop.currentMode(), "");
}

TEST_F(RunLoopTest, APrivateModeServesOnlyItsOwnWork) {
  RunLoop& loop = RunLoop::main();
  const std::string kPrivate = "com.example.synchronous";
  std::vector<std::string> ran;
  loop.perform([&] { ran.push_back("common"); });
  loop.perform([&] { ran.push_back("default"); }, RunLoop::kDefaultMode);
  loop.addTimer(Timer::timer(0, false, [&] { ran.push_back("default timer"); }), RunLoop::kDefaultMode);
  loop.addTimer(Timer::timer(0, false, [&] { ran.push_back("common timer"); }), RunLoop::kCommonModes);
  loop.perform([&] { ran.push_back("both"); }, std::vector<std::string>{RunLoop::kDefaultMode, kPrivate});
  loop.perform([&] { ran.push_back("private"); }, kPrivate);
  // Both timers are due at once and two blocks were posted earlier, yet only the two blocks that
  // list the private mode may run. Common work does not leak into a private mode.
  loop.runUntilIdle(kPrivate);
  EXPECT_EQ(ran, (std::vector<std::string>{"both", "private"}));
  // A block listed for several modes ran once; the rest waited for the default mode.
  loop.runUntilIdle(RunLoop::kDefaultMode);
  EXPECT_EQ(ran, (std::vector<std::string>{"both", "private", "common", "default", "default timer", "common timer"}));
}

// A thread whose loop first runs mode "A" until an "A" block says stop, then mode "B".
TEST_F(RunLoopTest, WorkPostedForAnotherModeWaitsUntilThatModeRuns) {
  std::promise<std::shared_ptr<RunLoop>> made;
  std::vector<std::string> order;  // written on the loop's thread only
  // A plain bool is enough: the block that sets it and the loop that tests it both run on the
  // loader thread.
  bool doneA = false;
  std::thread loader([&] {
    RunLoop& loop = RunLoop::current();
    // A shared pointer keeps the loop usable for the test thread, whatever becomes of the loader
    // thread that created it.
    made.set_value(loop.shared_from_this());
    while (!doneA) loop.runModeBeforeDate("A", Clock::kDistantFuture);
    loop.runMode("B", 5.0);
  });
  std::shared_ptr<RunLoop> loop = made.get_future().get();
  std::atomic<bool> ranB{false};
  // Posts from a third thread. The join makes sure the block is queued before the sleep starts, so
  // the check after it is about a block that really is waiting.
  std::thread([&] { loop->perform([&] { order.push_back("B"); ranB = true; }, "B"); }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ranB.load()) << "a block for mode B ran while the loop ran mode A";
  loop->perform([&] {
    order.push_back("A");
    doneA = true;
  }, "A");
  loader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
}

TEST_F(RunLoopTest, RunningUntilTheDistantFutureWaitsForWork) {
  std::promise<std::shared_ptr<RunLoop>> made;
  std::atomic<bool> returned{false};
  std::atomic<bool> handled{false};
  std::thread loader([&] {
    RunLoop& loop = RunLoop::current();
    made.set_value(loop.shared_from_this());
    handled = loop.runModeBeforeDate(RunLoop::kDefaultMode, Clock::kDistantFuture);
    returned = true;
  });
  std::shared_ptr<RunLoop> loop = made.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(returned.load()) << "a run until the distant future ended with nothing to do";
  // An empty block is enough: it wakes the waiting loop and counts as handled work, so the run
  // returns true.
  loop->perform([] {}, RunLoop::kDefaultMode);
  loader.join();
  EXPECT_TRUE(handled.load());
}

TEST_F(RunLoopTest, CurrentModeCanBeReadFromAnotherThread) {
  std::promise<std::shared_ptr<RunLoop>> made;
  std::atomic<bool> finished{false};
  std::thread loader([&] {
    RunLoop& loop = RunLoop::current();
    made.set_value(loop.shared_from_this());
    // Each pass enters and leaves a run, so the mode keeps changing between "A", "B" and empty
    // while the test thread reads it.
    for (int i = 0; i < 2000; ++i) {
      const char* mode = (i % 2 == 0) ? "A" : "B";
      loop.perform([] {}, mode);
      loop.runUntilIdle(mode);
    }
    finished = true;
  });
  std::shared_ptr<RunLoop> loop = made.get_future().get();
  std::set<std::string> seen;
  while (!finished.load()) seen.insert(loop->currentMode());
  loader.join();
  // Empty is a valid answer between two runs; any other text would mean a name read while it was
  // being changed.
  for (const auto& m : seen) EXPECT_TRUE(m.empty() || m == "A" || m == "B") << m;
}

TEST_F(RunLoopTest, ARunLoopThreadServesTheDefaultModeOnItsOwnThread) {
  platform::RunLoopThread loader("com.example.loader");
  std::promise<std::string> where;
  loader.runLoop()->perform([&] {
    auto self = platform::Thread::currentThread();
    where.set_value(platform::format("%@|%@|%d", self->name(), RunLoop::current().currentMode(), self->isMain() ? 1 : 0));
  }, RunLoop::kDefaultMode);
  // get() blocks until the loader's loop has run the block. The final 0 says that its thread is
  // not the main one.
  EXPECT_EQ(where.get_future().get(), std::string("com.example.loader|") + RunLoop::kDefaultMode + "|0");
  EXPECT_NE(loader.runLoop().get(), &RunLoop::main());
  loader.stop();
  loader.stop();  // a second stop is harmless
}

TEST_F(RunLoopTest, ThreadsDescribeThemselves) {
  auto main = platform::Thread::currentThread();
  EXPECT_TRUE(main->isMain());
  EXPECT_EQ(main->number(), 1);
  EXPECT_NE(platform::format("%@", main).find("{number = 1, name = main}"), std::string::npos) << main->description();
  std::shared_ptr<platform::Thread> a, b;
  // The shared pointer outlives the thread it describes, so its number and name can still be read
  // after the join.
  std::thread([&] { a = platform::Thread::currentThread(); }).join();
  std::thread([&] {
    b = platform::Thread::currentThread();
    b->setName("worker");
  }).join();
  EXPECT_FALSE(a->isMain());
  EXPECT_GT(a->number(), 1);
  EXPECT_NE(a->number(), b->number());
  EXPECT_NE(a->description().find("name = (null)}"), std::string::npos) << a->description();
  EXPECT_NE(b->description().find("name = worker}"), std::string::npos) << b->description();
}

TEST_F(RunLoopTest, FractionalDelaysNeverStallTheVirtualClock) {
  int fired = 0;
  // In doubles 0.1 + 0.2 is slightly more than 0.3, so two of these dates lie a rounding error
  // apart. Each step of the clock must still reach the next date, or runFor() would not get on.
  for (double d : {0.3, 0.4, 0.1 + 0.2, 1.0 / 3.0}) RunLoop::main().performAfter(d, nullptr, [&] { ++fired; });
  RunLoop::main().runFor(0.5);
  EXPECT_EQ(fired, 4);
}

TEST_F(RunLoopTest, AWaitingLoopWakesForItsNextTimerOnTheRealClock) {
  Clock::useReal();
  std::atomic<bool> fired{false};
  std::chrono::steady_clock::duration took{};
  std::thread worker([&] {
    RunLoop& loop = RunLoop::current();
    loop.addTimer(Timer::timer(0.005, false, [&] { fired = true; }), RunLoop::kDefaultMode);
    auto start = std::chrono::steady_clock::now();
    // The timer is due after 5 ms and the limit is 1 s, so a quick return shows that the fire date
    // ended the wait.
    loop.runMode(RunLoop::kDefaultMode, 1.0, true);
    took = std::chrono::steady_clock::now() - start;
  });
  worker.join();
  EXPECT_TRUE(fired.load());
  // Well short of the loop's 50 ms wait slice: the timer's own fire date ended the wait.
  EXPECT_LT(took, std::chrono::milliseconds(40));
}

TEST_F(RunLoopTest, RunReturnsAfterStop) {
  int ran = 0;
  RunLoop::main().perform([&] { ++ran; });
  // run() has no time limit and occupies this thread, so stop() has to come from inside a block.
  // It is queued after the counting block, which therefore runs first.
  RunLoop::main().perform([&] { RunLoop::main().stop(); });
  RunLoop::main().run();
  EXPECT_EQ(ran, 1);
}

TEST(Semaphore, WaitTimesOutAndSignals) {
  platform::dispatch::Semaphore s;
  EXPECT_FALSE(s.wait(0.01));
  // No thread is waiting at this moment; the signal is remembered, and the next wait() takes it.
  s.signal();
  EXPECT_TRUE(s.wait(0.01));
}

}  // namespace
