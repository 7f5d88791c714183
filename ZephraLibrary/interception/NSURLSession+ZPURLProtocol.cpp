// The session-factory hook and the core's hooks for both session exchanges.
#include <mutex>

#include "NSObject+NVZPSwizzle.h"
#include "ZPCoreSeams.h"
#include "ZPLog.h"
#include "interception/NSURLSession+ZPURLProtocol.h"
#include "interception/NSURLSessionConfiguration+ZPTunneling.h"
#include "interception/ZPURLSessionDataDelegateProxy.h"
#include "platform/foundation/Exception.h"

namespace zephra {

namespace {

// Gives sessions made through the platform's factory a delegate proxy. NSURLSessionInit registers
// the replacement under a selector of its own, then exchanges the two selectors' implementations,
// so a host call to kFactory runs the replacement, which wraps the delegate and goes on to the
// platform's code through kNvzpFactory. The core reaches NSURLSessionInit through the hook that
// installSessionHooksCoreSeams sets.
constexpr const char* kFactory = "sessionWithConfiguration:delegate:delegateQueue:";
constexpr const char* kNvzpFactory = "nvzpSessionWithConfiguration:delegate:delegateQueue:";

void addReplacement() {
  static std::once_flag once;
  // NSURLSessionInit runs again to undo the exchange, when kNvzpFactory already exists and holds
  // the platform's code, so the replacement is registered once per process.
  std::call_once(once, [] {
    platform::URLSession::runtimeClass()->metaclass()->addMethod<platform::URLSession::FactorySig>(
        kNvzpFactory, [](const std::shared_ptr<platform::URLSessionConfiguration>& configuration,
                         const std::shared_ptr<platform::URLSessionDelegate>& delegate,
                         const std::shared_ptr<platform::OperationQueue>& delegateQueue) {
          return nvzpSessionWithConfigurationDelegateDelegateQueue(configuration, delegate, delegateQueue);
        });
  });
}

}  // namespace

void NSURLSessionInit() {
  ZPLog::zpLogAtLevelFormat(ZPLOG_INFO, "swizzling sessionWithConfiguration selector of NSURLSession");
  addReplacement();
  try {
    nvzpsw_swizzleClassMethodWithClassMethod(platform::URLSession::runtimeClass(), kFactory, kNvzpFactory);
    // The data-task factories are exchanged only on the 8.x line, which no supported system is on
    // (ZPURLSessionDataDelegateProxy::shouldIOS8BugWorkaroundBeActive).
  } catch (const platform::Exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "%s: Caught %@: %@", "NSURLSessionInit", e.name(), e.reason());
  }
}

std::shared_ptr<platform::URLSession> nvzpSessionWithConfigurationDelegateDelegateQueue(
    const std::shared_ptr<platform::URLSessionConfiguration>& configuration,
    const std::shared_ptr<platform::URLSessionDelegate>& delegate,
    const std::shared_ptr<platform::OperationQueue>& delegateQueue) {
  std::shared_ptr<platform::URLSessionDelegate> proxy = ZPURLSessionDataDelegateProxy::initWithDelegate(delegate);
  // While the exchange is in force this selector holds the platform's factory. Calling kFactory
  // here would enter this function again and never end, and so would this call without the
  // exchange.
  return platform::runtime::invoke<platform::URLSession::FactorySig>(*platform::URLSession::runtimeClass()->metaclass(),
                                                                     kNvzpFactory, configuration, proxy, delegateQueue);
}

void installSessionHooksCoreSeams() {
  // Only stores function pointers; nothing is exchanged until they are called.
  ZPCoreSeams::update([](ZPCoreSeams& seams) {
    seams.sessionConfigurationInit = &NSURLSessionConfigurationInit;
    seams.sessionInit = &NSURLSessionInit;
  });
}

}  // namespace zephra
