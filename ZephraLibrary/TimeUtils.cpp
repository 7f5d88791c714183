// Monotonic tick conversion.
#include "TimeUtils.h"

namespace zephra {

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000ull;
// From here on a tick count is divided first: numer * ticks could overflow 64 bits.
constexpr uint64_t kDivideFirstThreshold = 1000000000000001ull;

struct Timebase {
  uint32_t numer;
  uint32_t denom;
};

// The platform's monotonic ticks are nanoseconds, so its timebase is one to one.
Timebase platformTimebase() { return Timebase{1, 1}; }

}  // namespace

uint64_t TimeUtils::secondsFromAbsoluteIntervalWithTimebase(uint64_t ticks, uint32_t numer, uint32_t denom) {
  if (denom == 0) return 0;
  if (ticks >= kDivideFirstThreshold) return numer * (ticks / kNanosecondsPerSecond) / denom;
  return numer * ticks / denom / kNanosecondsPerSecond;
}

uint64_t TimeUtils::secondsFromAbsoluteInterval(uint64_t ticks) {
  static const Timebase timebase = platformTimebase();
  return secondsFromAbsoluteIntervalWithTimebase(ticks, timebase.numer, timebase.denom);
}

}  // namespace zephra
