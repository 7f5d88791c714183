// Real and virtual clocks.
#include "platform/foundation/Clock.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace platform {
namespace {

// Guards gWall and gTicks, so a reader never sees one of them half way through an update. The flag
// is atomic, which lets the real clock be read without locking.
std::mutex gMutex;
std::atomic<bool> gVirtual{false};
double gWall = 0;
std::uint64_t gTicks = 0;

}  // namespace

double Clock::now() {
  if (gVirtual.load()) {
    std::scoped_lock lock(gMutex);
    return gWall;
  }
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(d).count();
}

std::uint64_t Clock::monotonicTicks() {
  if (gVirtual.load()) {
    std::scoped_lock lock(gMutex);
    return gTicks;
  }
  auto d = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

double Clock::monotonicSeconds() { return ticksToSeconds(monotonicTicks()); }

// The flag is set last and under the lock: a reader that sees it waits until both values are in
// place. An uptime of 1000 s becomes 1,000,000,000,000 ticks.
void Clock::useVirtual(double wallStart, double uptime) {
  std::scoped_lock lock(gMutex);
  gWall = wallStart;
  gTicks = secondsToTicks(uptime);
  gVirtual = true;
}

void Clock::useReal() { gVirtual = false; }

bool Clock::isVirtual() { return gVirtual.load(); }

void Clock::advance(double seconds) {
  if (!gVirtual.load() || seconds <= 0) return;
  std::scoped_lock lock(gMutex);
  gWall += seconds;
  gTicks += secondsToTicks(seconds);
}

void Clock::advanceTo(double monotonicSeconds) {
  if (!gVirtual.load()) return;
  std::scoped_lock lock(gMutex);
  std::uint64_t ticks = gTicks;
  std::uint64_t want = secondsToTicks(monotonicSeconds);
  if (want > ticks) ticks = want;
  // Converting back may round below the target: step until the seconds reach it.
  while (ticksToSeconds(ticks) < monotonicSeconds) ++ticks;
  // The wall clock moves by the distance the ticks really moved, rounding steps included, so this
  // must come before gTicks is overwritten. A target already reached gives a distance of zero.
  gWall += ticksToSeconds(ticks) - ticksToSeconds(gTicks);
  gTicks = ticks;
}

void Clock::setWallTime(double wallSeconds) {
  std::scoped_lock lock(gMutex);
  gWall = wallSeconds;
}

// Unlike advanceTo, this may move the ticks backward, and it leaves the wall time alone.
void Clock::setUptime(double seconds) {
  std::scoped_lock lock(gMutex);
  gTicks = secondsToTicks(seconds);
}

}  // namespace platform
