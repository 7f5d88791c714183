// Run loops and timers: one run loop per thread, with named modes.
//
// Blocks and timers are registered for one mode, a list of modes, or the common modes (which
// run in the default mode and in the tracking mode). A run in mode M serves only what was
// registered for M, so a private mode serves only its own sources; work for other modes waits
// until one of them runs. While a run in mode M is under way, currentMode() is M, also inside
// the blocks and timers it runs (nested runs stack their modes).
//
// Any thread may post into any run loop (perform) and wakes it. Run loops are shared objects:
// a worker that delivers into another thread's loop keeps a std::shared_ptr (current() and
// main() are owned by one, so shared_from_this() works on them), and a loop whose thread has
// ended simply never runs what is posted to it later.
//
// Timers follow the monotonic clock, so under the virtual clock a test drives the main run
// loop with runUntilIdle() and runFor(). How long runMode() waits is real time.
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

class RunLoop : public std::enable_shared_from_this<RunLoop> {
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

  // Queues a block for one mode and wakes the loop; any thread may call it.
  void perform(std::function<void()> fn, std::string mode = kCommonModes);
  // Queues a block that runs once, in whichever of `modes` runs first.
  void perform(std::function<void()> fn, std::vector<std::string> modes);
  // Schedules a timer on this run loop in `mode`.
  void addTimer(const std::shared_ptr<Timer>& timer, std::string mode = kDefaultMode);
  // A delayed call that cancelPerforms(owner) can cancel before it runs.
  void performAfter(double delay, const void* owner, std::function<void()> fn,
                    std::string mode = kDefaultMode);
  void cancelPerforms(const void* owner);

  // Runs the loop in `mode` for at most `seconds` of real time; returns true when it handled a
  // block or a timer (and, with returnAfterSourceHandled, returns right after the first one).
  // A wait longer than a few decades (the distant future) waits until work arrives or stop().
  // Must be called on the loop's own thread.
  bool runMode(const std::string& mode, double seconds, bool returnAfterSourceHandled = true);
  // One pass in `mode`: returns after the first block or timer, or at `wallSeconds` (a date
  // read from platform::Clock; Clock::kDistantFuture waits until work arrives or stop()).
  bool runModeBeforeDate(const std::string& mode, double wallSeconds);
  // Runs every queued block and every due timer of `mode` until none is left. Never waits.
  void runUntilIdle(const std::string& mode = kDefaultMode);
  // Under the virtual clock: moves the clock forward timer by timer for `seconds`, running
  // what falls due on the way. Under the real clock: runs the loop for that long.
  void runFor(double seconds);
  // Runs until stop() is called.
  void run();
  void stop();

  // The mode of the innermost run under way, or empty when the loop is not running. Any thread
  // may ask.
  std::string currentMode() const;
  // Whether work registered for `itemMode` runs in a run in `mode` (the same mode, or the
  // common modes in the default or the tracking mode).
  static bool modeMatches(const std::string& itemMode, const std::string& mode);
  std::size_t pendingBlocks() const;
  std::size_t scheduledTimers() const;
  // Drops every queued block and invalidates every timer.
  void clear();

  // A loop for the thread `owner`; current() makes these. Own it by a std::shared_ptr.
  explicit RunLoop(std::thread::id owner);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

 private:
  struct Block {
    std::function<void()> fn;
    std::vector<std::string> modes;
  };
  struct TimerEntry {
    std::shared_ptr<Timer> timer;
    std::string mode;
    const void* owner = nullptr;
  };
  class ModeScope;

  static bool blockMatches(const Block& b, const std::string& mode);
  bool step(const std::string& mode);
  // Earliest fire date (monotonic seconds) of a valid timer that runs in `mode`, or < 0.
  double nextFireDate(const std::string& mode);
  double nextFireDateLocked(const std::string& mode) const;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Block> blocks_;
  std::vector<TimerEntry> timers_;
  std::vector<std::string> modeStack_;  // guarded by mutex_: other threads read currentMode()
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
