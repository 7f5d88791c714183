// The bounded wait for the library's readiness that URL-loading threads run before they decide
// on a request (the tunnelling protocol's decision and start, the alternative stack's decision).
//
// The wait sleeps on the core's readiness condition in slices of one second. Each slice first
// posts a probe block to the main queue; a slice after which the probe has not run means that
// the main thread is stuck (perhaps waiting for this very request), and the wait ends rather
// than hold the loading thread. It also ends within a slice once the library is ready or stops
// (both broadcast the condition), or at once when there is no core or no condition. Whatever
// ends it, the caller goes on with the policy there is.
//
// Never call it on the main thread: the main thread never waits for readiness.
#pragma once

namespace zephra {

// `operation` is the caller's full operation name, for the "(%s)" of the wait's log lines.
void waitForZephraReadiness(const char* operation);

}  // namespace zephra
