// Wall-clock and monotonic time, with a virtual clock that tests advance by hand.
//
// The wall clock counts seconds since 1970; the monotonic clock counts nanosecond ticks since
// an arbitrary start (the device's boot). Timers on run loops follow the monotonic clock, so
// under the virtual clock a 300 s interval is tested without sleeping.
#pragma once

#include <cstdint>

namespace platform {

class Clock {
 public:
  // Wall seconds since 1970 of the platform's distant future (4001-01-01): a deadline that
  // never comes. Waits until then are waits without a time-out.
  static constexpr double kDistantFuture = 64092211200.0;

  static double now();                     // wall seconds since 1970
  static std::uint64_t monotonicTicks();   // nanoseconds
  static double monotonicSeconds();        // monotonicTicks() in seconds

  static double ticksToSeconds(std::uint64_t ticks) { return static_cast<double>(ticks) / 1e9; }
  static std::uint64_t secondsToTicks(double s) { return s <= 0 ? 0 : static_cast<std::uint64_t>(s * 1e9); }

  // Switches to a virtual clock that only moves through advance(); the wall clock starts at
  // `wallStart` and the monotonic clock at `uptime` seconds.
  static void useVirtual(double wallStart = 1767225600.0, double uptime = 1000.0);
  static void useReal();
  static bool isVirtual();

  // Virtual clock only: moves both clocks forward.
  static void advance(double seconds);
  // Virtual clock only: moves both clocks forward so that monotonicSeconds() is at least
  // `monotonicSeconds` (never backward).
  static void advanceTo(double monotonicSeconds);
  // Virtual clock only: sets the wall clock alone (a user changing the date) or the
  // monotonic clock alone (a reboot starts it again near zero).
  static void setWallTime(double wallSeconds);
  static void setUptime(double seconds);
};

}  // namespace platform
