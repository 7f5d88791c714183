// The readiness wait on the core's condition, probing the main thread once per slice.
#include "interception/ZPReadinessWait.h"

#include <atomic>
#include <memory>

#include "ZPLog.h"
#include "Zephra_impl.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Condition.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Thread.h"

namespace zephra {

namespace {
constexpr double kSliceSeconds = 1.0;
}

void waitForZephraReadiness(const char* operation) {
  // The waiter holds the condition it locked for the whole wait: stop empties the core's
  // property while threads still sleep on it.
  std::shared_ptr<platform::Condition> condition;
  if (auto core = Zephra_impl::sharedInstance()) condition = core->zephraisReadyCondition();
  if (condition) condition->lock();
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Waiting for Zephra library to be ready.", operation);

  // Blocks of earlier slices may run after the wait has returned, so the flag they clear is
  // owned by them as much as by the waiter.
  auto probePending = std::make_shared<std::atomic<bool>>(true);
  auto settled = [] {
    auto core = Zephra_impl::sharedInstance();
    return !core || !core->zephraisReadyCondition() || core->isReady();
  };
  while (condition && !settled()) {
    platform::dispatch::mainAsync([probePending] { probePending->store(false); });
    condition->waitUntilDate(platform::Clock::now() + kSliceSeconds);
    // A broadcast of readiness or stop may come before the probe had its turn on the main
    // queue; that is no sign of a stuck main thread.
    if (settled()) break;
    if (probePending->load()) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Main thread appears to be blocked. Unblocking the current thread: %@",
                                operation, *platform::Thread::currentThread());
      break;
    }
    probePending->store(true);
  }

  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Resumed processing the URL request after Zephra became ready.",
                            operation);
  if (condition) condition->unlock();
}

}  // namespace zephra
