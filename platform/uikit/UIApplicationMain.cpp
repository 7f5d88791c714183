// The application main.
#include "platform/uikit/UIApplicationMain.h"

#include <algorithm>
#include <memory>

#include "platform/device/Device.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/Runtime.h"
#include "platform/uikit/UIApplication.h"

namespace platform {

// Merges the URL schemes declared by the main bundle into the device's record of the app, then
// builds the application and its delegate by class name and drives the main run loop. The schemes
// go in first, then the application is made and registered, the delegate attached and the
// terminate observer added, and launching comes last. The loop is left through either of two
// signals: a flag set by the observer's queued block, or the app's own terminated state.
void registerMainBundleURLSchemes() {
  auto& device = device::Device::current();
  const std::string bundleId = device.mainBundleIdentifier();
  // Starts from the device's existing record, so that installing it again carries the earlier
  // schemes along; an app the device does not know gets a new record with none.
  auto info = device.app(bundleId).value_or(device::AppInfo{bundleId, "", {}});
  bool added = false;
  auto types = Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleURLTypes");
  const PropertyList::Array* entries = types ? types->asArray() : nullptr;
  // Without the key, or when its value is no array, this walks an empty array and nothing is
  // registered.
  for (const PropertyList& entry : entries ? *entries : PropertyList::Array{}) {
    const PropertyList* schemes = entry.isDictionary() ? entry.find("CFBundleURLSchemes") : nullptr;
    const PropertyList::Array* list = schemes ? schemes->asArray() : nullptr;
    if (!list) continue;
    for (const PropertyList& scheme : *list) {
      const std::string* text = scheme.asString();
      if (!text || text->empty()) continue;
      // Skips schemes already known as well as repeats in the plist: with "a" on the device and
      // "a", "b", "b" declared, "b" is added once.
      if (std::find(info.urlSchemes.begin(), info.urlSchemes.end(), *text) != info.urlSchemes.end()) continue;
      info.urlSchemes.push_back(*text);
      added = true;
    }
  }
  if (added) device.installApp(info);
}

int UIApplicationMain(int argc, char* argv[], const std::optional<std::string>& principalClassName,
                      const std::optional<std::string>& delegateClassName) {
  registerMainBundleURLSchemes();
  const auto& base = UIApplication::runtimeClass();
  const std::string principal = principalClassName.value_or("UIApplication");
  auto cls = runtime::Class::named(principal);
  std::shared_ptr<UIApplication> app;
  // An unknown name, a class outside the UIApplication family and an instantiation that yields
  // null all leave app empty and end in the one exception below.
  if (cls && cls->isSubclassOfClass(*base)) app = cls->instantiate<UIApplication>();
  if (!app) {
    throw Exception("NSInternalInconsistencyException",
                    "Unable to instantiate the UIApplication subclass instance. No class named " + principal +
                        " is loaded.");
  }
  UIApplication::registerApplication(app);

  std::shared_ptr<UIApplicationDelegate> delegate;
  if (delegateClassName) {
    auto dcls = runtime::Class::named(*delegateClassName);
    if (dcls) delegate = dcls->instantiate<UIApplicationDelegate>();
    if (!delegate) {
      throw Exception("NSInternalInconsistencyException",
                      "Unable to instantiate the UIApplication delegate instance. No class named " +
                          *delegateClassName + " is loaded.");
    }
    app->setDelegate(delegate);
  }

  RunLoop& loop = RunLoop::main();
  bool terminated = false;
  auto token = app->notificationCenter().addObserverForName(
      UIApplicationWillTerminateNotification, app.get(),
      // The terminate notification comes before the app has finished ending; stop afterwards.
      [&loop, &terminated](const Notification&) {
        loop.perform([&loop, &terminated] {
          terminated = true;
          loop.stop();
        });
      });

  app->launchWithOptions({});
  // Each turn runs until stopped (or an hour passes); only the app's end leaves the loop.
  while (!terminated && !app->isTerminated()) loop.runMode(RunLoop::kDefaultMode, 3600, false);
  // The observer's handler refers to locals of this function, so it is removed before they go out
  // of scope.
  app->notificationCenter().removeObserver(token);
  return 0;
}

}  // namespace platform
