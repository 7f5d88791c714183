// Fuzzes the host's handling of a remote notification's payload, which a push service sends
// from outside: the bytes are read as a property list and, when they are a dictionary, handed to
// the application delegate as the notification's user info. Reading the pending-item count under
// "aps" / "TKTCount" must never crash, and the completion handler is called exactly once.
#include <cstdint>
#include <memory>

#include "AppDelegate.h"
#include "FuzzDevice.h"
#include "platform/foundation/PropertyList.h"
#include "platform/uikit/UIApplication.h"

namespace {

struct Harness {
  std::shared_ptr<platform::UIApplication> app;
  std::shared_ptr<hostapp::AppDelegate> delegate;

  Harness() {
    fuzz_support::startFuzzDevice("push-fuzz");
    app = platform::UIApplication::makeApplication<platform::UIApplication>(fuzz_support::kFuzzAppBundleId);
    delegate = std::make_shared<hostapp::AppDelegate>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  auto plist = platform::PropertyListSerialization::propertyListWithData(platform::Data(data, data + size));
  if (!plist || !plist->isDictionary()) return 0;
  h.app->setApplicationIconBadgeNumber(7);
  int calls = 0;
  h.delegate->applicationDidReceiveRemoteNotificationFetchCompletionHandler(
      *h.app, *plist->asDictionary(), [&calls](platform::UIBackgroundFetchResult) { ++calls; });
  if (calls != 1) __builtin_trap();
  platform::RunLoop::main().runUntilIdle();
  platform::SystemLog::clearCapture();
  return 0;
}
