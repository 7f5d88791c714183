// Run loops and timers: one run loop per thread, with named modes.
//
// Blocks and timers are registered for one mode, or for the common modes (which run in the
// default mode and in the tracking mode). Timers follow the monotonic clock, so under the
// virtual clock a test drives the main run loop with runUntilIdle() and runFor().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class Timer;

class RunLoop {
 public:
  static constexpr const char* kDefaultMode = "kCFRunLoopDefaultMode";
  static constexpr const char* kCommonModes = "kCFRunLoopCommonModes";
  static constexpr const char* kTrackingMode = "UITrackingRunLoopMode";

  static RunLoop& main();
  static RunLoop& current();
  static bool isMainThread();
  // Tests: makes the calling thread the main thread and drops all pending work of the main
  // run loop.
  static void bindMainToCurrentThread();

  // Queues a block; any thread may call it.
  void perform(std::function<void()> fn, std::string mode = kCommonModes);
  // Schedules a timer on this run loop in `mode`.
  void addTimer(const std::shared_ptr<Timer>& timer, std::string mode = kDefaultMode);
  // A delayed call that cancelPerforms(owner) can cancel before it runs.
  void performAfter(double delay, const void* owner, std::function<void()> fn,
                    std::string mode = kDefaultMode);
  void cancelPerforms(const void* owner);

  // Runs the loop in `mode` for at most `seconds` of real time; returns true when it handled a
  // block or a timer (and, with returnAfterSourceHandled, returns right after the first one).
  bool runMode(const std::string& mode, double seconds, bool returnAfterSourceHandled = true);
  // Runs every queued block and every due timer of `mode` until none is left. Never waits.
  void runUntilIdle(const std::string& mode = kDefaultMode);
  // Under the virtual clock: moves the clock forward timer by timer for `seconds`, running
  // what falls due on the way. Under the real clock: runs the loop for that long.
  void runFor(double seconds);
  // Runs until stop() is called.
  void run();
  void stop();

  // The mode the loop is running in now, or empty when it is not running.
  std::string currentMode() const;
  std::size_t pendingBlocks() const;
  std::size_t scheduledTimers() const;
  // Drops every queued block and invalidates every timer.
  void clear();

  explicit RunLoop(std::thread::id owner);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

 private:
  struct Block {
    std::function<void()> fn;
    std::string mode;
  };
  struct TimerEntry {
    std::shared_ptr<Timer> timer;
    std::string mode;
    const void* owner = nullptr;
  };

  static bool modeMatches(const std::string& itemMode, const std::string& mode);
  bool step(const std::string& mode);
  // Earliest fire date (monotonic seconds) of a valid timer that runs in `mode`, or < 0.
  double nextFireDate(const std::string& mode);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Block> blocks_;
  std::vector<TimerEntry> timers_;
  std::vector<std::string> modeStack_;
  std::thread::id owner_;
  bool stopRequested_ = false;
  bool lastRunStopped_ = false;  // the last runMode() ended because of stop()
};

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  // A timer scheduled on the current thread's run loop in the default mode.
  static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, std::function<void()> fn);
  // A timer that is not scheduled yet (RunLoop::addTimer schedules it).
  static std::shared_ptr<Timer> timer(double interval, bool repeats, std::function<void()> fn);

  void invalidate();
  bool isValid() const { return valid_.load(); }
  double timeInterval() const { return interval_; }
  bool repeats() const { return repeats_; }
  // Monotonic seconds at which the timer fires next.
  double fireDate() const;
  void setFireDate(double monotonicSeconds);
  // Runs the action now; a one-shot timer is invalidated first, as the platform does.
  void fire();

  Timer(double interval, bool repeats, std::function<void()> fn);

 private:
  friend class RunLoop;
  mutable std::mutex mutex_;
  std::function<void()> fn_;
  double interval_;
  bool repeats_;
  std::atomic<bool> valid_{true};
  double fireDate_;
};

}  // namespace platform
