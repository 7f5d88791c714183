// Run loops and timers.
#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <chrono>

#include "platform/foundation/Clock.h"

namespace platform {
namespace {

// Static initialisation runs on the process's main thread.
std::thread::id gMainThread = std::this_thread::get_id();
// Guards gMainThread, which bindMainToCurrentThread may change while other threads ask
// isMainThread.
std::mutex gMainMutex;

RunLoop& mainLoop() {
  // Never destroyed: workers may still hold it while the process ends.
  static auto* loop = new std::shared_ptr<RunLoop>(std::make_shared<RunLoop>(gMainThread));
  return **loop;
}

// Waits longer than this are "until work arrives": the steady clock's nanosecond count would
// overflow near three centuries, and nothing here waits for decades on purpose.
constexpr double kLongestTimedWait = 1e9;

}  // namespace

// ---- Timer ----

Timer::Timer(double interval, bool repeats, std::function<void()> fn)
    : fn_(std::move(fn)), interval_(interval < 0 ? 0 : interval), repeats_(repeats),
      fireDate_(Clock::monotonicSeconds() + (interval < 0 ? 0 : interval)) {}

// Makes a timer that no loop knows yet, so it will not fire by itself until addTimer is called.
// scheduledTimer does both, on the calling thread's loop.
std::shared_ptr<Timer> Timer::timer(double interval, bool repeats, std::function<void()> fn) {
  return std::make_shared<Timer>(interval, repeats, std::move(fn));
}

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, std::function<void()> fn) {
  auto t = timer(interval, repeats, std::move(fn));
  RunLoop::current().addTimer(t, RunLoop::kDefaultMode);
  return t;
}

void Timer::invalidate() {
  valid_ = false;
  std::scoped_lock lock(mutex_);
  fn_ = nullptr;  // releases what the action holds, as the platform does
}

double Timer::fireDate() const {
  std::scoped_lock lock(mutex_);
  return fireDate_;
}

void Timer::setFireDate(double monotonicSeconds) {
  std::scoped_lock lock(mutex_);
  fireDate_ = monotonicSeconds;
}

// The action is copied under the lock and run after it is released, so it may itself call
// invalidate or setFireDate on this timer.
void Timer::fire() {
  if (!valid_) return;
  std::function<void()> fn;
  {
    std::scoped_lock lock(mutex_);
    fn = fn_;
    if (repeats_) {
      double now = Clock::monotonicSeconds();
      if (interval_ <= 0) {
        fireDate_ = now;
      } else {
        while (fireDate_ <= now) fireDate_ += interval_;
      }
    }
  }
  // A one-shot timer is already invalid while its action runs. The local copy keeps the action
  // alive after invalidate has dropped the stored one.
  if (!repeats_) invalidate();
  if (fn) fn();
}

// ---- RunLoop ----

RunLoop::RunLoop(std::thread::id owner) : owner_(owner) {}

RunLoop& RunLoop::main() { return mainLoop(); }

RunLoop& RunLoop::current() {
  if (isMainThread()) return main();
  // Each other thread gets its own loop on first use, and the thread's hold on it ends when the
  // thread does.
  thread_local std::shared_ptr<RunLoop> loop;
  if (!loop) loop = std::make_shared<RunLoop>(std::this_thread::get_id());
  return *loop;
}

bool RunLoop::isMainThread() {
  std::scoped_lock lock(gMainMutex);
  return std::this_thread::get_id() == gMainThread;
}

void RunLoop::bindMainToCurrentThread() {
  RunLoop& m = main();
  // Must come before the locks, because clear takes the loop's mutex itself. Work still queued is
  // dropped, not handed to the new main thread.
  m.clear();
  // Taking both mutexes in one scoped_lock avoids a deadlock from differing lock orders.
  std::scoped_lock lock(gMainMutex, m.mutex_);
  gMainThread = std::this_thread::get_id();
  m.owner_ = gMainThread;
  m.stopRequested_ = false;
  m.modeStack_.clear();
}

// The arguments are not interchangeable. An item filed under the common modes runs in the default
// and tracking modes only, so a run in some third mode passes it over.
bool RunLoop::modeMatches(const std::string& itemMode, const std::string& mode) {
  if (itemMode == mode) return true;
  return itemMode == kCommonModes && (mode == kDefaultMode || mode == kTrackingMode);
}

bool RunLoop::blockMatches(const Block& b, const std::string& mode) {
  return std::any_of(b.modes.begin(), b.modes.end(), [&](const std::string& m) { return modeMatches(m, mode); });
}

// Pushes the mode of a run for its length, also when a block throws out of it.
class RunLoop::ModeScope {
 public:
  ModeScope(RunLoop& loop, const std::string& mode) : loop_(loop) {
    std::scoped_lock lock(loop_.mutex_);
    loop_.modeStack_.push_back(mode);
  }
  ~ModeScope() {
    std::scoped_lock lock(loop_.mutex_);
    // The stack may already be empty, since bindMainToCurrentThread clears it even if a run is in
    // progress.
    if (!loop_.modeStack_.empty()) loop_.modeStack_.pop_back();
  }
  ModeScope(const ModeScope&) = delete;
  ModeScope& operator=(const ModeScope&) = delete;

 private:
  RunLoop& loop_;
};

void RunLoop::perform(std::function<void()> fn, std::string mode) {
  perform(std::move(fn), std::vector<std::string>{std::move(mode)});
}

void RunLoop::perform(std::function<void()> fn, std::vector<std::string> modes) {
  {
    std::scoped_lock lock(mutex_);
    blocks_.push_back(Block{std::move(fn), std::move(modes)});
  }
  cv_.notify_all();
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer, std::string mode) {
  if (!timer) return;
  {
    std::scoped_lock lock(mutex_);
    // The null owner marks a plain timer, which cancelPerforms will not touch.
    timers_.push_back(TimerEntry{timer, std::move(mode), nullptr});
  }
  cv_.notify_all();
}

void RunLoop::performAfter(double delay, const void* owner, std::function<void()> fn, std::string mode) {
  auto t = Timer::timer(delay, false, std::move(fn));
  {
    std::scoped_lock lock(mutex_);
    timers_.push_back(TimerEntry{t, std::move(mode), owner});
  }
  cv_.notify_all();
}

// Removes what performAfter queued under this owner. A null owner cancels nothing; otherwise it
// would match each timer added through addTimer.
void RunLoop::cancelPerforms(const void* owner) {
  std::vector<std::shared_ptr<Timer>> cancelled;
  {
    std::scoped_lock lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->owner == owner && owner != nullptr) {
        cancelled.push_back(it->timer);
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Done after the unlock because invalidating destroys the actions, and the destructors of what
  // they captured may call back into this loop.
  for (auto& t : cancelled) t->invalidate();
}

// Runs at most one piece of work and says whether it found any. Blocks go first, in the order they
// were queued; a timer gets its turn only when no block fits the mode. The work runs unlocked, so
// it may add blocks or timers, or start a nested run.
bool RunLoop::step(const std::string& mode) {
  std::function<void()> block;
  std::shared_ptr<Timer> due;
  {
    std::scoped_lock lock(mutex_);
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (blockMatches(*it, mode)) {
        block = std::move(it->fn);
        blocks_.erase(it);
        break;
      }
    }
    if (!block) {
      // Invalidated timers stay in the list until a step gets this far, which is why the other
      // readers of timers_ test isValid themselves.
      std::erase_if(timers_, [](const TimerEntry& e) { return !e.timer->isValid(); });
      double now = Clock::monotonicSeconds();
      double best = 0;
      for (auto& e : timers_) {
        if (!modeMatches(e.mode, mode)) continue;
        double f = e.timer->fireDate();
        // The earliest date wins, and on equal dates the strict comparison keeps the timer that
        // was added first.
        if (f <= now && (!due || f < best)) {
          due = e.timer;
          best = f;
        }
      }
    }
  }
  if (block) {
    block();
    return true;
  }
  if (due) {
    due->fire();
    return true;
  }
  return false;
}

double RunLoop::nextFireDate(const std::string& mode) {
  std::scoped_lock lock(mutex_);
  return nextFireDateLocked(mode);
}

// The caller must hold mutex_. Returns -1 when no valid timer fits the mode.
double RunLoop::nextFireDateLocked(const std::string& mode) const {
  double best = -1;
  for (auto& e : timers_) {
    if (!e.timer->isValid() || !modeMatches(e.mode, mode)) continue;
    double f = e.timer->fireDate();
    if (best < 0 || f < best) best = f;
  }
  return best;
}

// Returns whether any work was done. Ready work comes before both the stop request and the
// deadline, so a run of zero seconds still handles what is ready: one item if
// returnAfterSourceHandled is set, otherwise until nothing is left.
bool RunLoop::runMode(const std::string& mode, double seconds, bool returnAfterSourceHandled) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::time_point::max();
  if (!(seconds > 0)) {
    deadline = clock::now();  // also NaN: look once, never wait
  } else if (seconds < kLongestTimedWait) {
    deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  }
  ModeScope scope(*this, mode);
  bool handled = false;
  for (;;) {
    if (step(mode)) {
      handled = true;
      if (returnAfterSourceHandled) return true;
      continue;
    }
    std::unique_lock lock(mutex_);
    if (stopRequested_) {
      // The run that sees the request uses it up, so a nested run ends alone and the outer one
      // goes on. lastRunStopped_ tells run() that the end was a stop and not a timeout.
      stopRequested_ = false;
      lastRunStopped_ = true;
      return handled;
    }
    auto now = clock::now();
    if (now >= deadline) return handled;
    auto wait = deadline - now;
    // Under the virtual clock time moves only when a test advances it: look again soon.
    auto slice = std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(Clock::isVirtual() ? 2 : 50));
    if (wait > slice) wait = slice;
    if (!Clock::isVirtual()) {
      // Wake for the next timer of the mode, not at the end of the slice after it.
      double next = nextFireDateLocked(mode);
      if (next >= 0) {
        double untilNext = std::max(0.0, next - Clock::monotonicSeconds());
        auto d = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(untilNext));
        if (d < wait) wait = d;
      }
    }
    // A block may have been queued after step released the lock and before it was taken again
    // here. Its notification found nobody waiting, so the queue is checked once more before
    // sleeping.
    bool hasBlock = std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& b) { return blockMatches(b, mode); });
    if (!hasBlock && wait > clock::duration::zero()) cv_.wait_for(lock, wait);
  }
}

// A date already past gives a negative length, which runMode treats as a single look without
// waiting.
bool RunLoop::runModeBeforeDate(const std::string& mode, double wallSeconds) {
  return runMode(mode, wallSeconds - Clock::now(), true);
}

// Neither waits nor looks at the stop request; it ends when no block or due timer is left for the
// mode.
void RunLoop::runUntilIdle(const std::string& mode) {
  ModeScope scope(*this, mode);
  while (step(mode)) {
  }
}

void RunLoop::runFor(double seconds) {
  if (!Clock::isVirtual()) {
    runMode(kDefaultMode, seconds, false);
    return;
  }
  // Virtual time jumps from one timer to the next instead of straight to the target, so each
  // action sees the time it was due. From time 0, a repeating one-second timer in a run of 3 fires
  // at 1, 2 and 3.
  double target = Clock::monotonicSeconds() + seconds;
  for (;;) {
    runUntilIdle(kDefaultMode);
    double next = nextFireDate(kDefaultMode);
    double now = Clock::monotonicSeconds();
    if (next >= 0 && next <= target) {
      if (next > now) Clock::advanceTo(next);
      continue;
    }
    if (target > now) Clock::advanceTo(target);
    runUntilIdle(kDefaultMode);
    return;
  }
}

void RunLoop::run() {
  {
    std::scoped_lock lock(mutex_);
    // A stop requested before the run began is forgotten here, so it cannot end the new run at
    // once.
    stopRequested_ = false;
    lastRunStopped_ = false;
  }
  for (;;) {
    // The hour is only a slice: a run that ends without a stop is started again.
    runMode(kDefaultMode, 3600, false);
    std::scoped_lock lock(mutex_);
    if (lastRunStopped_) {
      lastRunStopped_ = false;
      return;
    }
  }
}

void RunLoop::stop() {
  {
    std::scoped_lock lock(mutex_);
    // The flag stays set until a run consumes it, so a request made while a block is running is
    // honoured once the ready work is done.
    stopRequested_ = true;
  }
  cv_.notify_all();
}

std::string RunLoop::currentMode() const {
  std::scoped_lock lock(mutex_);
  // With nested runs this is the mode of the innermost one; it is empty when the loop is not
  // running.
  return modeStack_.empty() ? std::string() : modeStack_.back();
}

std::size_t RunLoop::pendingBlocks() const {
  std::scoped_lock lock(mutex_);
  return blocks_.size();
}

std::size_t RunLoop::scheduledTimers() const {
  std::scoped_lock lock(mutex_);
  std::size_t n = 0;
  for (auto& e : timers_) n += e.timer->isValid() ? 1 : 0;
  return n;
}

void RunLoop::clear() {
  std::vector<TimerEntry> timers;
  std::deque<Block> blocks;
  {
    std::scoped_lock lock(mutex_);
    // Swapping empties both queues in one step under the lock. The timers are then invalidated and
    // the blocks destroyed without it.
    timers.swap(timers_);
    blocks.swap(blocks_);
  }
  for (auto& e : timers) e.timer->invalidate();
}

}  // namespace platform
