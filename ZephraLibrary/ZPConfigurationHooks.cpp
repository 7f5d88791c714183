// The hooks through which the store and the policy classes reach the facade and the core.
#include "ZPConfigurationHooks.h"

#include <mutex>

#include "ZPAppConfigurations.h"
#include "ZPLog.h"
#include "platform/foundation/Dispatch.h"

namespace zephra {

namespace {

// Keeps one process-wide set of hooks behind a mutex and uses it to carry policy notices to the
// host's delegate. Callers copy the set under the lock and run hooks after releasing it, so a hook
// may itself call current or install without deadlocking. notifyAppOrMarkUnsupported checks the
// delegate on the calling thread to pick a path, and the posted block checks again before sending.
std::mutex& hooksLock() {
  static std::mutex m;
  return m;
}

ZPConfigurationHooks& installedHooks() {
  static ZPConfigurationHooks h;
  return h;
}

}  // namespace

ZPConfigurationHooks ZPConfigurationHooks::current() {
  std::lock_guard<std::mutex> g(hooksLock());
  return installedHooks();
}

void ZPConfigurationHooks::install(ZPConfigurationHooks hooks) {
  std::lock_guard<std::mutex> g(hooksLock());
  // The replaced hooks are destroyed with the lock held, so destructors of what they captured must
  // not call back into these functions.
  installedHooks() = std::move(hooks);
}

void ZPConfigurationHooks::reset() { install(ZPConfigurationHooks{}); }

void postDelegateCallback(std::string_view selector, std::function<void(ZPPolicyDelegate&)> send) {
  // The selector is copied because the caller's view may dangle before the block runs.
  platform::dispatch::mainAsync([sel = std::string(selector), send = std::move(send)] {
    auto hooks = ZPConfigurationHooks::current();
    if (!hooks.currentDelegate) return;
    auto delegate = hooks.currentDelegate();
    if (!delegate || !delegate->respondsToSelector(sel)) return;
    // The local shared_ptr keeps the delegate alive during this call; `send` must not be empty.
    send(*delegate);
  });
}

std::shared_ptr<ZPPolicyDelegate> delegateAnswering(std::string_view selector) {
  auto hooks = ZPConfigurationHooks::current();
  if (!hooks.currentDelegate) return nullptr;
  auto delegate = hooks.currentDelegate();
  if (!delegate || !delegate->respondsToSelector(selector)) return nullptr;
  return delegate;
}

void notifyAppOrMarkUnsupported(int32_t typeId, std::string_view selector, const char* notifying,
                                const char* unsupported, const std::function<void()>& logValue,
                                std::function<void(ZPPolicyDelegate&)> send) {
  if (!delegateAnswering(selector)) {
    ZPLog::zpLogAtLevelMessage(ZPLOG_VERBOSE, unsupported);
    auto hooks = ZPConfigurationHooks::current();
    auto store = hooks.coreConfigurations ? hooks.coreConfigurations() : nullptr;
    // With no core store, the log line is the only effect.
    if (store) store->setStateUnsupportedForConfigurationOfType(typeId);
    return;
  }
  ZPLog::zpLogAtLevelMessage(ZPLOG_VERBOSE, notifying);
  if (logValue) logValue();
  postDelegateCallback(selector, std::move(send));
}

}  // namespace zephra
