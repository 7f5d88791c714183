// Crash probes: an operation runs in a forked child process that ends on the spot (_exit: no
// destructors, no clean-up, no flushing) the moment it reaches a named fault point. Whatever the
// child left on disk and in the keychain is then what a relaunch after a crash at that step
// finds, and the test examines it from the parent.
//
// The child only runs library code on the test's thread; it must start no thread of its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/foundation/FaultPoint.h"

namespace testing_support {

enum class CrashProbeOutcome {
  CrashedAtPoint,        // the child reached the point and died there
  FinishedBeforePoint,   // the operation ended without reaching the point (the child then died)
  ProbeFailed,           // fork failed, the child hung or died some other way
};

// Runs `operation` in a child that dies when it reaches `point` for the `occurrence`-th time.
inline CrashProbeOutcome crashAt(std::string_view point, const std::function<void()>& operation,
                                 int occurrence = 1) {
  constexpr int kCrashed = 71;
  constexpr int kFinished = 72;
  const std::string target(point);
  const pid_t child = ::fork();
  if (child < 0) return CrashProbeOutcome::ProbeFailed;
  if (child == 0) {
    int seen = 0;
    platform::faultpoint::setHandlerForTesting([&](std::string_view reached) {
      if (reached == target && ++seen == occurrence) ::_exit(kCrashed);
      return false;
    });
    operation();
    ::_exit(kFinished);
  }
  // A child stuck on a lock that another thread of the parent held at the fork is killed
  // rather than left to hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return CrashProbeOutcome::ProbeFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status)) return CrashProbeOutcome::ProbeFailed;
  if (WEXITSTATUS(status) == kCrashed) return CrashProbeOutcome::CrashedAtPoint;
  if (WEXITSTATUS(status) == kFinished) return CrashProbeOutcome::FinishedBeforePoint;
  return CrashProbeOutcome::ProbeFailed;
}

// Makes every step at `point` fail (the operation sees the failure and goes on) until the
// returned guard goes.
class FailingPoint {
 public:
  explicit FailingPoint(std::string point) {
    platform::faultpoint::setHandlerForTesting([point = std::move(point)](std::string_view reached) {
      return reached == point;
    });
  }
  ~FailingPoint() { platform::faultpoint::setHandlerForTesting(nullptr); }
  FailingPoint(const FailingPoint&) = delete;
  FailingPoint& operator=(const FailingPoint&) = delete;
};

}  // namespace testing_support
