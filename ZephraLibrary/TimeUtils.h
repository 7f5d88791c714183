// Converts the platform's monotonic clock ticks into whole seconds, through the platform's
// timebase (numerator over denominator gives nanoseconds per tick).
#pragma once

#include <cstdint>

namespace zephra {

class TimeUtils {
 public:
  // Whole seconds in `ticks` under the platform's timebase, read once per process.
  static uint64_t secondsFromAbsoluteInterval(uint64_t ticks);
  // The same under a given timebase. Large counts are divided before they are multiplied, so
  // that the product cannot overflow; a denominator of 0 gives 0.
  static uint64_t secondsFromAbsoluteIntervalWithTimebase(uint64_t ticks, uint32_t numer, uint32_t denom);

  TimeUtils() = delete;
};

}  // namespace zephra
