// Named fault points inside multi-step writes (a temporary file written, flushed, renamed; a
// key committed; a folder entry flushed), where a test can make that step fail or end the
// process, to show that data survives a failure or a crash at every step.
//
// Nothing is armed in production: a point then costs one relaxed atomic load.
#pragma once

#include <functional>
#include <string_view>

namespace platform::faultpoint {

// Answers, for each point reached, whether the step there fails. A test may also end the
// process from it (see testing/device/CrashProbe.h).
using Handler = std::function<bool(std::string_view point)>;

// Installs the handler that every point consults; an empty one disarms them all. Tests only.
void setHandlerForTesting(Handler handler);

// True when the armed handler makes the step at `point` fail; errno is then EIO, as after a
// failed write or flush.
bool fails(std::string_view point);

}  // namespace platform::faultpoint
